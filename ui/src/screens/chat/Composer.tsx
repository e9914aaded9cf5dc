// The bottom of the conversation pane: the files staged for the conversation
// and the form that sends a text or the staged files, with an optional
// lifetime for disappearing messages.
//
// Enter hands the text to a queue and empties the field at once: what the
// user types while earlier texts are still being sent belongs to the next
// message, whole. The queue sends one text after the other, in order; a
// failure puts the texts not sent back in front of the field's text.

import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { Check, Paperclip, Send, Timer, X } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ChatMessage, ConversationSummary, FilePolicy, StagedFile } from '../../backend/types';
import { Button, joinClasses, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { isPhone } from '../../i18n/i18n';
import { ProgressBar } from './FileCard';
import { focusFirstEntry, onMenuKeyDown } from './menuKeys';
import { ephemeralLabel, formatFileSize, LIFETIMES, pastedFileName } from './format';
import type { TypedAhead } from './NewConversationDialog';

export type StagedUpdate = (update: (list: StagedFile[]) => StagedFile[]) => void;

interface Outgoing {
  conversation: string;
  body: string;
  lifetime: number | null;
}

export function Composer({
  conv,
  allowEphemeral,
  policy,
  staged,
  setStaged,
  progress,
  onSent,
  typedAhead = null,
  onTypedAheadTaken,
}: {
  conv: ConversationSummary;
  allowEphemeral: boolean;
  policy: FilePolicy;
  staged: StagedFile[];
  setStaged: StagedUpdate;
  progress: Record<string, number>;
  onSent: (m: ChatMessage) => void;
  /** Text typed before the composer was there: put in the field, and sent once the conversation is ready when Enter followed it. */
  typedAhead?: TypedAhead | null;
  onTypedAheadTaken?: () => void;
}) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [lifetime, setLifetime] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const fileInputRef = useRef<HTMLInputElement>(null);
  const sendingRef = useRef(false);
  const queue = useRef<Outgoing[]>([]);
  // Enter was pressed before the conversation took messages: what the field
  // holds goes once it does.
  const sendTyped = useRef(false);
  const draining = useRef(false);
  const convRef = useRef(conv.id);
  convRef.current = conv.id;
  const onSentRef = useRef(onSent);
  onSentRef.current = onSent;
  const lifeMenuRef = useRef<HTMLDivElement>(null);
  const lifeButtonRef = useRef<HTMLDivElement>(null);

  // Another conversation: the lifetime goes back to off; the text stays.
  useEffect(() => {
    setLifetime(null);
    setMenuOpen(false);
    sendTyped.current = false;  // words meant for the other conversation never go here unasked
  }, [conv.id]);

  useEffect(() => {
    if (menuOpen) focusFirstEntry(lifeMenuRef.current);
  }, [menuOpen]);

  const ready = conv.ready;
  const effective = allowEphemeral ? lifetime : null;
  const limit = policy.max_upload_mb * 1024 * 1024;
  const trimmed = text.trim();
  const fail = (e: unknown) => toast('danger', error_text(t, errorString(e)));

  const stage = async (files: File[], nameOf: (f: File) => string) => {
    for (const f of files) {
      try {
        const s = await UiBackend.stageClipboard(f, nameOf(f));
        setStaged((list) => [...list, s]);
      } catch (e) {
        fail(e);
      }
    }
  };

  const attach = async () => {
    if (isPhone) {
      fileInputRef.current?.click();
      return;
    }
    try {
      const picked = await UiBackend.pickFiles();
      if (Array.isArray(picked) && picked.length > 0) setStaged((list) => [...list, ...picked]);
    } catch (e) {
      fail(e);
    }
  };

  // The focus goes on to the composer's field, not to the page.
  const remove = (id: string) => {
    void UiBackend.unstage(id);
    areaRef.current?.focus();
    setStaged((list) => list.filter((s) => s.id !== id));
  };

  // Sends the queued texts one after the other; on a failure the texts not
  // sent go back into the field when it still shows their conversation.
  const drain = async () => {
    if (draining.current) return;
    draining.current = true;
    while (queue.current.length > 0) {
      const next = queue.current[0];
      try {
        const sent = await UiBackend.send(next.conversation, next.body, next.lifetime);
        queue.current.shift();
        onSentRef.current(sent);
      } catch (e) {
        fail(e);
        const unsent = queue.current.splice(0).filter((o) => o.conversation === convRef.current);
        if (unsent.length > 0) {
          setText((typed) => [...unsent.map((o) => o.body), typed].filter((x) => x !== '').join('\n'));
        }
      }
    }
    draining.current = false;
  };

  const sendFiles = async () => {
    const tooBig = staged.find((s) => s.size > limit);
    if (tooBig) {
      toast('danger', t('chat.fileTooLarge', { name: tooBig.name, max: policy.max_upload_mb }));
      return;
    }
    sendingRef.current = true;
    setSending(true);
    const conversation = conv.id;
    let caption = trimmed;
    setText('');
    try {
      for (const file of staged) {
        const sent = await UiBackend.sendFile(conversation, file.id, caption, effective);
        onSentRef.current(sent);
        caption = '';
        setStaged((list) => list.filter((s) => s.id !== file.id));
      }
    } catch (e) {
      fail(e);
      if (caption !== '') setText((typed) => (typed === '' ? caption : `${caption}\n${typed}`));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const send = () => {
    if ((trimmed === '' && staged.length === 0) || sendingRef.current) return;
    // The field takes words while the conversation is being set up; they
    // stay in it and go as soon as it is ready.
    if (!ready) {
      sendTyped.current = true;
      return;
    }
    if (staged.length > 0) {
      void sendFiles();
      return;
    }
    queue.current.push({ conversation: conv.id, body: trimmed, lifetime: effective });
    setText('');
    void drain();
  };

  // The words typed while the conversation was being made go into the
  // field; when Enter followed them they are sent as soon as the
  // conversation takes messages (until then they stay in the field).
  const takenAhead = useRef<TypedAhead | null>(null);
  useEffect(() => {
    if (!typedAhead || typedAhead === takenAhead.current) return;
    takenAhead.current = typedAhead;  // once, whatever renders come before the parent lets it go
    setText((now) => (now === '' ? typedAhead.text : `${now}${typedAhead.text}`));
    sendTyped.current = typedAhead.send;
    onTypedAheadTaken?.();
  }, [typedAhead, onTypedAheadTaken]);
  useEffect(() => {
    if (!sendTyped.current || !ready || trimmed === '') return;
    sendTyped.current = false;
    send();
  });

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0 || !ready) return;
    e.preventDefault();
    const now = new Date();
    void stage(files, (f) => pastedFileName(t, f.name, f.type, now));
  };

  const placeholder =
    effective !== null
      ? t('eph.placeholder', { time: ephemeralLabel(t, effective) })
      : conv.kind === 'channel'
        ? t('chat.placeholderChannel', { name: conv.title })
        : t('chat.placeholder', { name: conv.title });

  return (
    <>
      {staged.length > 0 && (
        <ul className="cl-staged" aria-label={t('chat.attach')}>
          {staged.map((s) => {
            const p = progress[s.id];
            return (
              <li key={s.id} className={joinClasses('cl-staged-file', s.size > limit && 'too-big')}>
                <Paperclip size={14} aria-hidden="true" />
                <span className="cl-staged-name" title={s.name}>
                  {s.name}
                </span>
                <span className="kv-hint">{formatFileSize(s.size, lang)}</span>
                {sending && p !== undefined ? (
                  <ProgressBar value={p} />
                ) : (
                  <button
                    type="button"
                    className="cl-staged-remove"
                    aria-label={t('chat.removeFile', { name: s.name })}
                    disabled={sending}
                    onClick={() => remove(s.id)}
                  >
                    <X size={14} aria-hidden="true" />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <form
        className="cl-composer"
        onSubmit={(e) => {
          e.preventDefault();
          // the button empties with the field: the focus stays where the user writes
          areaRef.current?.focus();
          send();
        }}
      >
        <Button
          variant="ghost"
          icon={<Paperclip />}
          aria-label={t('chat.attach')}
          title={t('chat.attach')}
          disabled={!ready || sending}
          onClick={() => void attach()}
        />
        {isPhone && (
          <input
            ref={fileInputRef}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const input = e.currentTarget;
              const files = Array.from(input.files ?? []);
              void stage(files, (f) => f.name || 'file').finally(() => {
                input.value = '';
              });
            }}
          />
        )}
        {allowEphemeral && (
          <div className="cl-life-wrap" ref={lifeButtonRef}>
            <Button
              variant="ghost"
              className={joinClasses('cl-life', effective !== null && 'cl-life-on')}
              icon={<Timer />}
              aria-label={t('eph.choose')}
              aria-expanded={menuOpen}
              title={effective !== null ? t('eph.active', { time: ephemeralLabel(t, effective) }) : t('eph.choose')}
              onClick={() => setMenuOpen((o) => !o)}
            />
            {menuOpen && (
              <div
                ref={lifeMenuRef}
                className="cl-menu cl-life-menu"
                role="menu"
                aria-label={t('eph.choose')}
                onKeyDown={(e) => {
                  onMenuKeyDown(e);
                  if (e.key === 'Escape') {
                    e.stopPropagation();
                    setMenuOpen(false);
                    lifeButtonRef.current?.querySelector('button')?.focus();
                  }
                }}
              >
                {LIFETIMES.map((s) => (
                  <button
                    key={String(s)}
                    type="button"
                    role="menuitemradio"
                    aria-checked={lifetime === s}
                    onClick={() => {
                      setLifetime(s);
                      setMenuOpen(false);
                      lifeButtonRef.current?.querySelector('button')?.focus();
                    }}
                  >
                    <span>{s === null ? t('eph.off') : ephemeralLabel(t, s)}</span>
                    {lifetime === s && <Check size={14} aria-hidden="true" />}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
        {/* the field grows with its text through its hidden copy, without measuring it */}
        <div className="cl-composer-grow" data-text={`${text}\n`}>
          <textarea
            ref={areaRef}
            className="cl-composer-area"
            data-focus-home="1"
            dir="auto"
            rows={1}
            aria-label={t('chat.message')}
            placeholder={placeholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKey}
            onPaste={onPaste}
          />
        </div>
        <Button
          type="submit"
          variant="primary"
          icon={<Send />}
          aria-label={t('chat.send')}
          title={t('chat.send')}
          loading={sending}
          disabled={(trimmed === '' && staged.length === 0) || !ready}
        />
      </form>
      <div className="cl-composer-hint">{ready ? t('chat.enterHint') : t('chat.preparing')}</div>
    </>
  );
}
