// The message list of the open conversation: day separators, grouped rows,
// call records, reactions, the in-place editor, read receipts and file cards.
//
// Long histories: only the newest rows are mounted at first; older rows are
// mounted in batches as the reader scrolls towards the top (keeping the view
// where it was), and a search hit mounts everything down from its message.
// Rows are memoised, so typing in the composer or a transfer event redraws
// nothing else.

import {
  createContext,
  memo,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
} from 'react';
import { Check, CheckCheck, Info, Pencil, Phone, PhoneMissed, ShieldAlert, ShieldCheck, Smile, Timer, Trash2 } from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ChatMessage, ConversationSummary, Member } from '../../backend/types';
import { Button, joinClasses, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { UserAvatar } from './Avatars';
import { FileCard } from './FileCard';
import { callLogText, expiryText, hasActions, isMissedCall, readReceipt, REACTIONS, rowLayout, systemText } from './format';

export const FIRST_ROWS = 50;
export const MORE_ROWS = 100;
const AROUND_HIT = 40;
const LOAD_MARGIN_PX = 900;
const BOTTOM_TOLERANCE_PX = 40;
const FLASH_MS = 2000;

interface RowEnv {
  conversation: string;
  channel: boolean;
  members: Member[];
  me: string | undefined;
  allowSave: boolean;
  timeOf: (ms: number) => string;
  dayOf: (ms: number) => string;
  setEditing: (id: string | null) => void;
  askDelete: (m: ChatMessage) => void;
  react: (m: ChatMessage, emoji: string, on: boolean) => void;
  imageLoaded: () => void;
}

const RowContext = createContext<RowEnv | null>(null);

function useRowEnv(): RowEnv {
  const env = useContext(RowContext);
  if (!env) throw new Error('message row outside its list');
  return env;
}

const formats = new Map<string, { time: Intl.DateTimeFormat; day: Intl.DateTimeFormat }>();
function formatsOf(lang: string) {
  let f = formats.get(lang);
  if (!f) {
    f = {
      time: new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' }),
      day: new Intl.DateTimeFormat(lang, { weekday: 'long', day: 'numeric', month: 'long' }),
    };
    formats.set(lang, f);
  }
  return f;
}

// ---------------------------------------------------------------------------
// Pieces of a row

function ReadReceipt({ seq }: { seq: number }) {
  const { t } = useI18n();
  const env = useRowEnv();
  const r = readReceipt(env.members, env.me, seq);
  const label = env.channel
    ? t('chat.readBy', { count: r.readers, total: r.others })
    : r.read
      ? t('chat.read')
      : t('chat.sent');
  return (
    <span className={joinClasses('cl-receipt', r.read && 'read')} title={label} aria-label={label} role="img">
      {r.read ? <CheckCheck size={14} aria-hidden="true" /> : <Check size={14} aria-hidden="true" />}
    </span>
  );
}

function ExpiryCountdown({ at }: { at: number }) {
  const { t } = useI18n();
  const text = expiryText(t, at, Date.now());
  return (
    <span className="cl-expiry" title={text}>
      <Timer size={12} aria-hidden="true" />
      {text}
    </span>
  );
}

function UnverifiedMark() {
  const { t } = useI18n();
  return (
    <span className="cl-unverified" title={t('chat.unverified')} aria-label={t('chat.unverified')} role="img">
      <ShieldAlert size={14} aria-hidden="true" />
    </span>
  );
}

function ReactionRow({ m }: { m: ChatMessage }) {
  const env = useRowEnv();
  if (!m.reactions || m.reactions.length === 0) return null;
  const nameOf = (user: string) => env.members.find((x) => x.user_id === user)?.display_name ?? '?';
  return (
    <div className="cl-reactions">
      {m.reactions.map((r) => {
        const mine = !!env.me && r.users.includes(env.me);
        return (
          <button
            key={r.emoji}
            type="button"
            className={joinClasses('cl-reaction', mine && 'mine')}
            aria-pressed={mine}
            title={r.users.map(nameOf).join(', ')}
            onClick={() => env.react(m, r.emoji, !mine)}
          >
            <span aria-hidden="true">{r.emoji}</span>
            <span>{r.users.length}</span>
          </button>
        );
      })}
    </div>
  );
}

function MessageActions({ m }: { m: ChatMessage }) {
  const { t } = useI18n();
  const env = useRowEnv();
  const [picking, setPicking] = useState(false);
  const barRef = useRef<HTMLDivElement>(null);
  const reactRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!picking) return;
    const onDown = (e: MouseEvent) => {
      if (barRef.current && !barRef.current.contains(e.target as Node)) setPicking(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [picking]);

  const pick = (emoji: string, fromKeyboard: boolean) => {
    setPicking(false);
    if (fromKeyboard) reactRef.current?.focus();
    const existing = m.reactions?.find((r) => r.emoji === emoji);
    const already = !!env.me && !!existing && existing.users.includes(env.me);
    env.react(m, emoji, !already);
  };

  return (
    <div
      ref={barRef}
      className={joinClasses('cl-msg-actions', picking && 'open')}
      role="toolbar"
      onKeyDown={(e) => {
        if (e.key === 'Escape' && picking) {
          e.stopPropagation();
          setPicking(false);
          reactRef.current?.focus();
        }
      }}
    >
      <button
        ref={reactRef}
        type="button"
        className={joinClasses(picking && 'open')}
        aria-label={t('msg.react')}
        title={t('msg.react')}
        aria-expanded={picking}
        onClick={() => setPicking((p) => !p)}
      >
        <Smile size={16} aria-hidden="true" />
      </button>
      {picking && (
        <div className="cl-emoji-pick">
          {REACTIONS.map((emoji) => (
            <button key={emoji} type="button" onClick={(e) => pick(emoji, e.detail === 0)}>
              {emoji}
            </button>
          ))}
        </div>
      )}
      {m.mine && m.kind === 'text' && (
        <button type="button" aria-label={t('msg.edit')} title={t('msg.edit')} onClick={() => env.setEditing(m.id)}>
          <Pencil size={15} aria-hidden="true" />
        </button>
      )}
      {m.mine && (
        <button type="button" aria-label={t('msg.delete')} title={t('msg.delete')} onClick={() => env.askDelete(m)}>
          <Trash2 size={15} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

function MessageEditor({ m }: { m: ChatMessage }) {
  const { t } = useI18n();
  const env = useRowEnv();
  const toast = useToast();
  const [text, setText] = useState(m.body);
  const [saving, setSaving] = useState(false);
  const areaRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, []);

  const save = async () => {
    if (saving) return;
    const body = text.trim();
    if (body === '' || body === m.body) {
      env.setEditing(null);
      return;
    }
    setSaving(true);
    try {
      await UiBackend.editMessage(env.conversation, m.id, body);
      env.setEditing(null);
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setSaving(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      env.setEditing(null);
    }
  };

  return (
    <div className="cl-edit">
      <textarea
        ref={areaRef}
        className="kv-input kv-textarea cl-edit-area"
        aria-label={t('msg.edit')}
        rows={Math.min(8, text.split('\n').length + 1)}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="cl-edit-actions">
        <span className="kv-hint">{t('msg.editHint')}</span>
        <Button size="sm" variant="ghost" disabled={saving} onClick={() => env.setEditing(null)}>
          {t('action.cancel')}
        </Button>
        <Button size="sm" variant="primary" loading={saving} onClick={() => void save()}>
          {t('action.save')}
        </Button>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Rows

interface RowProps {
  m: ChatMessage;
  newDay: boolean;
  grouped: boolean;
  editing: boolean;
  progress: number | undefined;
}

const MessageRow = memo(function MessageRow({ m, newDay, grouped, editing, progress }: RowProps) {
  const { t } = useI18n();
  const env = useRowEnv();
  const elementId = `msg-${m.id}`;
  const day = newDay && <div className="cl-day">{env.dayOf(m.sent_at)}</div>;

  if (m.kind === 'call' && m.call) {
    const missed = isMissedCall(m);
    return (
      <>
        {day}
        <div id={elementId} className={joinClasses('cl-call-line', missed && 'missed')}>
          {m.call.answered ? <Phone size={14} aria-hidden="true" /> : <PhoneMissed size={14} aria-hidden="true" />}
          <span>{callLogText(t, m.call, m.mine)}</span>
          <time>{env.timeOf(m.sent_at)}</time>
        </div>
      </>
    );
  }

  if (m.kind === 'system') {
    const warning = m.body === 'key_changed' || m.body === 'security_changed';
    return (
      <>
        {day}
        <div id={elementId} className={joinClasses('cl-call-line cl-system-line', warning && 'warning')} role="note">
          {warning ? <ShieldAlert size={14} aria-hidden="true" /> : <Info size={14} aria-hidden="true" />}
          <span>{systemText(t, m)}</span>
          <time>{env.timeOf(m.sent_at)}</time>
        </div>
      </>
    );
  }

  const unverified = !m.verified && (m.kind === 'text' || m.kind === 'file');
  const member = env.members.find((x) => x.user_id === m.sender_user);
  let content: React.ReactNode;
  if (m.deleted) {
    content = <div className="cl-msg-text cl-deleted">{t('msg.deleted')}</div>;
  } else if (editing) {
    content = <MessageEditor m={m} />;
  } else if (m.kind === 'undecryptable') {
    content = <div className="cl-msg-text cl-undecryptable">{t('chat.undecryptable')}</div>;
  } else if (m.kind === 'file' && m.file) {
    content = (
      <>
        <FileCard
          conversation={env.conversation}
          message={m.id}
          file={m.file}
          allowSave={env.allowSave}
          progress={progress}
          onLoad={env.imageLoaded}
        />
        {m.body !== '' && <div className="cl-msg-text">{m.body}</div>}
      </>
    );
  } else {
    content = (
      <div className="cl-msg-text">
        {m.body}
        {grouped && m.edited && <span className="cl-edited"> {t('msg.edited')}</span>}
      </div>
    );
  }

  return (
    <>
      {day}
      <div id={elementId} className={joinClasses('cl-msg', grouped && 'grouped', m.mine && 'mine')}>
        <div className="cl-msg-avatar">
          {!grouped && (
            <UserAvatar user={m.sender_user} at={member?.avatar_at ?? null} name={m.sender_name || '?'} size={34} />
          )}
        </div>
        <div className="cl-msg-body">
          {!grouped && (
            <div className="cl-msg-head">
              <span className="cl-msg-name">{m.sender_name}</span>
              <time className="cl-msg-time">{env.timeOf(m.sent_at)}</time>
              {m.edited && !m.deleted && <span className="cl-edited">{t('msg.edited')}</span>}
              {m.expires_at !== undefined && m.expires_at !== null && <ExpiryCountdown at={m.expires_at} />}
              {unverified && <UnverifiedMark />}
            </div>
          )}
          {content}
          {grouped && unverified && <UnverifiedMark />}
          {!m.deleted && <ReactionRow m={m} />}
        </div>
        {m.mine && <ReadReceipt seq={m.seq} />}
        {hasActions(m, editing) && <MessageActions m={m} />}
      </div>
    </>
  );
});

// ---------------------------------------------------------------------------
// The list

export interface MessageListProps {
  conv: ConversationSummary;
  me: string | undefined;
  messages: ChatMessage[];
  allowCopy: boolean;
  allowSave: boolean;
  progress: Record<string, number>;
  editing: string | null;
  setEditing: (id: string | null) => void;
  askDelete: (m: ChatMessage) => void;
  highlight: string | null;
  onHighlighted: () => void;
}

const keyOf = (m: ChatMessage) => `${m.seq}:${m.id}`;

interface RowWindow {
  conv: string;
  /** First mounted row; null: the newest FIRST_ROWS rows. */
  start: number | null;
  /** Row after the last mounted one; null: down to the newest. */
  end: number | null;
}

function tailWindow(conv: string): RowWindow {
  return { conv, start: null, end: null };
}

export function MessageList({
  conv,
  me,
  messages,
  allowCopy,
  allowSave,
  progress,
  editing,
  setEditing,
  askDelete,
  highlight,
  onHighlighted,
}: MessageListProps) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const keepView = useRef<{ height: number; top: number } | null>(null);
  // The mounted rows are messages[start, end); end null means "down to the newest".
  const [win, setWin] = useState<RowWindow>(() => tailWindow(conv.id));
  const current = win.conv === conv.id ? win : tailWindow(conv.id);
  if (current !== win) setWin(current);
  const end = current.end === null ? messages.length : Math.min(current.end, messages.length);
  const start = Math.min(current.start ?? Math.max(0, messages.length - FIRST_ROWS), end);

  const scrollToEnd = useCallback(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  const react = useCallback(
    (m: ChatMessage, emoji: string, on: boolean) => {
      UiBackend.react(conv.id, m.id, emoji, on).catch((e) => toast('danger', error_text(t, errorString(e))));
    },
    [conv.id, toast, t],
  );

  const atTail = useRef(true);
  atTail.current = current.end === null;
  const imageLoaded = useCallback(() => {
    if (stick.current && atTail.current) scrollToEnd();
  }, [scrollToEnd]);

  const env = useMemo<RowEnv>(() => {
    const f = formatsOf(lang);
    return {
      conversation: conv.id,
      channel: conv.kind === 'channel',
      members: conv.members,
      me,
      allowSave,
      timeOf: (ms) => f.time.format(ms),
      dayOf: (ms) => f.day.format(ms),
      setEditing,
      askDelete,
      react,
      imageLoaded,
    };
  }, [conv.id, conv.kind, conv.members, me, allowSave, lang, setEditing, askDelete, react, imageLoaded]);

  // A new message or another conversation: back to the newest rows, at the end.
  const last = messages.length > 0 ? keyOf(messages[messages.length - 1]) : '';
  useLayoutEffect(() => {
    stick.current = true;
    setWin((w) => (w.end === null && w.start === null ? w : tailWindow(conv.id)));
    scrollToEnd();
  }, [messages.length, conv.id, last, scrollToEnd]);

  // Near the top of the mounted rows with older ones left: mount a batch more,
  // remembering the view so that the rows in sight stay where they are.
  const loadOlder = useCallback(() => {
    const el = listRef.current;
    if (!el || start === 0 || keepView.current || el.scrollTop >= LOAD_MARGIN_PX) return;
    keepView.current = { height: el.scrollHeight, top: el.scrollTop };
    setWin({ conv: conv.id, start: Math.max(0, start - MORE_ROWS), end: current.end });
  }, [start, conv.id, current.end]);

  // Older rows were mounted above: keep the rows in view where they were;
  // rows that do not fill the list yet call for more at once.
  useLayoutEffect(() => {
    const el = listRef.current;
    const before = keepView.current;
    if (el && before) {
      keepView.current = null;
      el.scrollTop = el.scrollHeight - before.height + before.top;
    }
    if (el && el.scrollHeight <= el.clientHeight) loadOlder();
  }, [start, messages.length, loadOlder]);

  // A search hit: mount the rows around it, bring it to the middle and flash it.
  const onHighlightedRef = useRef(onHighlighted);
  onHighlightedRef.current = onHighlighted;
  useLayoutEffect(() => {
    if (!highlight) return;
    const index = messages.findIndex((m) => m.id === highlight);
    if (index < 0) return;
    if (index < start || index >= end) {
      const from = Math.max(0, index - AROUND_HIT);
      const to = index + AROUND_HIT >= messages.length ? null : index + AROUND_HIT;
      setWin({ conv: conv.id, start: from, end: to });
      return;
    }
    const row = document.getElementById(`msg-${highlight}`);
    if (!row) return;
    row.scrollIntoView({ block: 'center' });
    row.classList.add('flash');
    setTimeout(() => row.classList.remove('flash'), FLASH_MS);
    stick.current = false;
    onHighlightedRef.current();
  }, [highlight, messages, start, end, conv.id]);

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_TOLERANCE_PX;
    if (start > 0 && el.scrollTop < LOAD_MARGIN_PX) {
      loadOlder();
    } else if (current.end !== null && el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MARGIN_PX) {
      const to = end + MORE_ROWS;
      setWin({ conv: conv.id, start, end: to >= messages.length ? null : to });
    }
  };

  const rows: React.ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const m = messages[i];
    const { newDay, grouped } = rowLayout(messages, i);
    rows.push(
      <MessageRow
        key={keyOf(m)}
        m={m}
        newDay={newDay}
        grouped={grouped}
        editing={editing !== null && editing === m.id}
        progress={progress[m.id]}
      />,
    );
  }

  const blockCopy = (e: React.ClipboardEvent | React.DragEvent, tell: boolean) => {
    if (allowCopy) return;
    e.preventDefault();
    if (tell) toast('info', t('chat.copyBlocked'));
  };

  return (
    <div
      ref={listRef}
      className={joinClasses('cl-messages', !allowCopy && 'no-copy')}
      role="log"
      aria-live="polite"
      aria-label={conv.title}
      tabIndex={0}
      onScroll={onScroll}
      onCopy={(e) => blockCopy(e, true)}
      onCut={(e) => blockCopy(e, false)}
      onDragStart={(e) => blockCopy(e, false)}
    >
      {start === 0 && (
        <div className="cl-conv-start">
          <ShieldCheck size={20} aria-hidden="true" />
          <div>
            <strong>{t('chat.startTitle')}</strong>
            <div className="kv-hint">{t('chat.startHint')}</div>
          </div>
        </div>
      )}
      <RowContext.Provider value={env}>{rows}</RowContext.Provider>
      <div className="cl-end" aria-hidden="true" />
    </div>
  );
}
