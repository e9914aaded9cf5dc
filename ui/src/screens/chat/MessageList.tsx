// The message list of the open conversation: day separators, grouped rows,
// call records, reactions, the in-place editor, read receipts and file cards.
//
// Long histories: the list is virtualised, so only the rows in sight (and a
// few around them) are mounted, whatever the length of the conversation, and
// it holds only the newest part of it: when the reader reaches the top, older
// messages are asked for.
// Rows added above or below keep the reader's row where it is; at the newest
// message a new one is followed. Rows are memoised, so typing in the
// composer or a transfer event redraws nothing else.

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
  type MutableRefObject,
  type ReactNode,
} from 'react';
import {
  defaultRangeExtractor,
  elementScroll,
  measureElement,
  useVirtualizer,
  type Range,
  type Virtualizer,
} from '@tanstack/react-virtual';
import {
  Check,
  CheckCheck,
  Clock,
  Info,
  MessageSquare,
  Pencil,
  Phone,
  PhoneMissed,
  ShieldAlert,
  ShieldCheck,
  Smile,
  Timer,
  Trash2,
} from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { ChatMessage, ConversationSummary, Member } from '../../backend/types';
import { Button, joinClasses, useAnnounce, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { UserAvatar } from './Avatars';
import { onGroupKeyDown } from './menuKeys';
import { FileCard } from './FileCard';
import {
  callLogText,
  expiryText,
  hasActions,
  isMissedCall,
  messageKey,
  messageTimeFormats,
  readReceipt,
  REACTIONS,
  rowLayout,
  systemText,
} from './format';
import { useKeepReadingPlace } from './keepReadingPlace';
import { arrivalAnnouncements, hitAnnouncement } from './arrivals';

const OVERSCAN_ROWS = 6;
const PADDING_TOP_PX = 16;
const PADDING_BOTTOM_PX = 8;
const BOTTOM_TOLERANCE_PX = 40;
const FLASH_MS = 2000;
const START_KEY = 'start';
// first guesses of row heights, before a row is measured
const START_ROW_PX = 92;
const HEAD_ROW_PX = 59;
const GROUPED_ROW_PX = 31;
const CALL_ROW_PX = 52;
const FILE_CARD_PX = 70;
const REACTIONS_PX = 28;
const DAY_PX = 36;

interface RowEnv {
  conversation: string;
  channel: boolean;
  members: Member[];
  me: string | undefined;
  allowSave: boolean;
  timeOf: (ms: number) => string;
  dayOf: (ms: number) => string;
  setEditing: (id: string | null) => void;
  /** Puts the focus on the edit button of a message once it is drawn again. */
  focusEdit: (id: string) => void;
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

// ---------------------------------------------------------------------------
// Pieces of a row

function ReadReceipt({ seq }: { seq: number }) {
  const { t } = useI18n();
  const env = useRowEnv();
  const r = readReceipt(env.members, env.me, seq);
  const label = !r.sent
    ? t('chat.notSentYet')
    : env.channel
      ? t('chat.readBy', { count: r.readers, total: r.others })
      : r.read
        ? t('chat.read')
        : t('chat.sent');
  const icon = !r.sent ? (
    <Clock size={14} aria-hidden="true" />
  ) : r.read ? (
    <CheckCheck size={14} aria-hidden="true" />
  ) : (
    <Check size={14} aria-hidden="true" />
  );
  return (
    <span className={joinClasses('cl-receipt', r.read && 'read')} title={label} aria-label={label} role="img">
      {icon}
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
  const { t } = useI18n();
  const env = useRowEnv();
  if (!m.reactions || m.reactions.length === 0) return null;
  const nameOf = (user: string) => env.members.find((x) => x.user_id === user)?.display_name ?? '?';
  return (
    <div className="cl-reactions">
      {m.reactions.map((r) => {
        const mine = !!env.me && r.users.includes(env.me);
        const names = r.users.map(nameOf).join(', ');
        return (
          <button
            key={r.emoji}
            type="button"
            className={joinClasses('cl-reaction', mine && 'mine')}
            aria-pressed={mine}
            aria-label={t('msg.reaction', { emoji: r.emoji, count: r.users.length, names })}
            title={names}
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

const TOOL_BUTTONS = ':scope > button';
const EMOJI_BUTTONS = 'button';

/** The toolbar of a message: one Tab stop, the arrow keys move along it. */
function MessageActions({ m }: { m: ChatMessage }) {
  const { t } = useI18n();
  const env = useRowEnv();
  const [picking, setPicking] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const barRef = useRef<HTMLDivElement>(null);
  const reactRef = useRef<HTMLButtonElement>(null);
  const pickRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!picking) return;
    // the picker takes the focus when it opens
    pickRef.current?.querySelector<HTMLElement>(EMOJI_BUTTONS)?.focus();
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
      aria-label={t('msg.actions')}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && picking) {
          e.stopPropagation();
          setPicking(false);
          reactRef.current?.focus();
        } else if ((e.target as HTMLElement).parentElement === barRef.current) {
          onGroupKeyDown(e, TOOL_BUTTONS, true);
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
        <div
          ref={pickRef}
          className="cl-emoji-pick"
          role="group"
          aria-label={t('msg.react')}
          onKeyDown={(e) => onGroupKeyDown(e, EMOJI_BUTTONS, true)}
        >
          {REACTIONS.map((emoji, i) => (
            <button key={emoji} type="button" tabIndex={i === 0 ? 0 : -1} onClick={(e) => pick(emoji, e.detail === 0)}>
              {emoji}
            </button>
          ))}
        </div>
      )}
      {m.mine && m.kind === 'text' && (
        <button
          type="button"
          tabIndex={-1}
          data-action="edit"
          aria-label={t('msg.edit')}
          title={t('msg.edit')}
          onClick={() => env.setEditing(m.id)}
        >
          <Pencil size={15} aria-hidden="true" />
        </button>
      )}
      {m.mine && (
        <button
          type="button"
          tabIndex={-1}
          aria-label={t('msg.delete')}
          // no tooltip while its confirmation is open: it would stay over the dialog
          title={confirming ? undefined : t('msg.delete')}
          onMouseEnter={() => setConfirming(false)}
          onFocus={() => setConfirming(false)}
          onClick={() => {
            setConfirming(true);
            env.askDelete(m);
          }}
        >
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

  // Done or cancelled, the focus goes back to the message's edit button.
  const finish = () => {
    env.setEditing(null);
    env.focusEdit(m.id);
  };

  const save = async () => {
    if (saving) return;
    const body = text.trim();
    if (body === '' || body === m.body) {
      finish();
      return;
    }
    setSaving(true);
    try {
      await UiBackend.editMessage(env.conversation, m.id, body);
      finish();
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
      finish();
    }
  };

  return (
    <div className="cl-edit">
      <textarea
        ref={areaRef}
        className="kv-input kv-textarea cl-edit-area"
        dir="auto"
        aria-label={t('msg.edit')}
        rows={Math.min(8, text.split('\n').length + 1)}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="cl-edit-actions">
        <span className="kv-hint">{t('msg.editHint')}</span>
        <Button size="sm" variant="ghost" disabled={saving} onClick={finish}>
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
  flash: boolean;
  progress: number | undefined;
}

const MessageRow = memo(function MessageRow({ m, newDay, grouped, editing, flash, progress }: RowProps) {
  const { t } = useI18n();
  const env = useRowEnv();
  const elementId = `msg-${m.id}`;
  const day = newDay && <div className="cl-day">{env.dayOf(m.sent_at)}</div>;

  if (m.kind === 'call' && m.call) {
    const missed = isMissedCall(m);
    return (
      <>
        {day}
        <div id={elementId} className={joinClasses('cl-call-line', missed && 'missed', flash && 'flash')}>
          {m.call.answered ? <Phone size={14} aria-hidden="true" /> : <PhoneMissed size={14} aria-hidden="true" />}
          <span>{callLogText(t, m.call, m.mine)}</span>
          <time>{env.timeOf(m.sent_at)}</time>
        </div>
      </>
    );
  }

  if (m.kind === 'system') {
    const warning =
      m.body === 'key_changed' ||
      m.body === 'security_changed' ||
      m.body === 'device_added' ||
      m.body === 'own_device_added' ||
      m.body === 'unlisted_device' ||
      m.body === 'pair_change_refused' ||
      m.body === 'change_refused' ||
      m.body === 'change_refused_by';
    return (
      <>
        {day}
        <div id={elementId} className={joinClasses('cl-call-line cl-system-line', warning && 'warning')} role="note">
          {warning ? <ShieldAlert size={14} aria-hidden="true" /> : <Info size={14} aria-hidden="true" />}
          <span>{noteWithFingerprint(systemText(t, m), m.fingerprint)}</span>
          <time>{env.timeOf(m.sent_at)}</time>
        </div>
      </>
    );
  }

  const unverified = !m.verified && (m.kind === 'text' || m.kind === 'file');
  const member = env.members.find((x) => x.user_id === m.sender_user);
  // The receipt of an own message follows its time; a message grouped under
  // another shows no time, so there it follows the message's last word.
  const receipt = m.mine && <ReadReceipt seq={m.seq} />;
  const trailing = grouped && receipt;
  let content: React.ReactNode;
  if (m.deleted) {
    content = (
      <div className="cl-msg-text cl-deleted">
        {t('msg.deleted')}
        {trailing}
      </div>
    );
  } else if (editing) {
    content = <MessageEditor m={m} />;
  } else if (m.kind === 'undecryptable') {
    content = (
      <div className="cl-msg-text cl-undecryptable">
        {t('chat.undecryptable')}
        {trailing}
      </div>
    );
  } else if (m.kind === 'file' && m.file) {
    const card = (
      <FileCard
        conversation={env.conversation}
        message={m.id}
        file={m.file}
        allowSave={env.allowSave}
        progress={progress}
        onLoad={env.imageLoaded}
      />
    );
    content =
      m.body !== '' ? (
        <>
          {card}
          <div className="cl-msg-text" dir="auto">
            {m.body}
            {trailing}
          </div>
        </>
      ) : trailing ? (
        <div className="cl-msg-line">
          {card}
          {trailing}
        </div>
      ) : (
        card
      );
  } else {
    content = (
      <div className="cl-msg-text" dir="auto">
        {m.body}
        {grouped && m.edited && <span className="cl-edited"> {t('msg.edited')}</span>}
        {trailing}
      </div>
    );
  }

  return (
    <>
      {day}
      <div id={elementId} className={joinClasses('cl-msg', grouped && 'grouped', m.mine && 'mine', flash && 'flash')}>
        <div className="cl-msg-avatar">
          {!grouped && (
            <UserAvatar user={m.sender_user} at={member?.avatar_at ?? null} name={m.sender_name || '?'} size={34} />
          )}
        </div>
        <div className="cl-msg-body">
          {!grouped && (
            <div className="cl-msg-head">
              <span className="cl-msg-name" dir="auto">
                {m.sender_name}
              </span>
              <time className="cl-msg-time">{env.timeOf(m.sent_at)}</time>
              {receipt}
              {m.edited && !m.deleted && <span className="cl-edited">{t('msg.edited')}</span>}
              {m.expires_at !== undefined && m.expires_at !== null && <ExpiryCountdown at={m.expires_at} />}
              {unverified && <UnverifiedMark />}
            </div>
          )}
          {content}
          {grouped && unverified && <UnverifiedMark />}
          {!m.deleted && <ReactionRow m={m} />}
        </div>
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
  /** The messages are this conversation's, so none means an empty conversation. */
  loaded: boolean;
  /** The messages reach the conversation's first one; else older ones can be asked for. */
  complete: boolean;
  onOlder: () => void;
  /** Set while the reader is at the newest message (the list keeps it up to date). */
  atNewest?: MutableRefObject<boolean>;
  allowCopy: boolean;
  allowSave: boolean;
  progress: Record<string, number>;
  editing: string | null;
  setEditing: (id: string | null) => void;
  askDelete: (m: ChatMessage) => void;
  highlight: string | null;
  onHighlighted: () => void;
}

// Per message object (unchanged messages keep theirs): its row's key.
const rowKeys = new WeakMap<ChatMessage, string>();

function rowKey(m: ChatMessage): string {
  let key = rowKeys.get(m);
  if (key === undefined) {
    key = messageKey(m);
    rowKeys.set(m, key);
  }
  return key;
}

// Per message object, with the message before it that its shape was worked out against.
const rowShapes = new WeakMap<ChatMessage, { before: ChatMessage | undefined; shape: string }>();

/** What decides a row's height besides its text: kind, heading, day separator, reactions. */
function rowShape(messages: ChatMessage[], i: number): string {
  const m = messages[i];
  const before = i > 0 ? messages[i - 1] : undefined;
  const known = rowShapes.get(m);
  if (known && known.before === before) return known.shape;
  const { newDay, grouped } = rowLayout(messages, i);
  const reactions = !!m.reactions && m.reactions.length > 0;
  const shape = `${m.kind}${grouped ? '-grouped' : ''}${newDay ? '-day' : ''}${reactions ? '-reactions' : ''}`;
  rowShapes.set(m, { before, shape });
  return shape;
}

/** A first guess from the parts a row shows, before any row of its shape was measured. */
function guessRow(messages: ChatMessage[], i: number): number {
  const m = messages[i];
  const { newDay, grouped } = rowLayout(messages, i);
  let px = m.kind === 'call' ? CALL_ROW_PX : grouped ? GROUPED_ROW_PX : HEAD_ROW_PX;
  if (m.kind === 'file') px += FILE_CARD_PX;
  if (m.reactions && m.reactions.length > 0) px += REACTIONS_PX;
  if (newDay) px += DAY_PX;
  return px;
}

// Heights measured per row shape. A row that appears with exactly its guessed
// height needs no correction: rows mounted while scrolling up would otherwise
// shift the rows below them, move the scroll position and draw the list a
// second time in the same frame.
const MAX_HEIGHTS_PER_SHAPE = 32;
const measuredHeights = new Map<string, Map<number, number>>();
const usualHeights = new Map<string, number>();

/** The page's density, which the learned heights are kept under: compact rows are shorter. */
function pageDensity(): string {
  return document.documentElement.dataset.density ?? '';
}

/** Notes a measured row; the usual height of its shape is the most frequent one. */
function learnRow(shape: string, px: number): void {
  let seen = measuredHeights.get(shape);
  if (!seen) {
    seen = new Map();
    measuredHeights.set(shape, seen);
  }
  if (!seen.has(px) && seen.size >= MAX_HEIGHTS_PER_SHAPE) return;
  const times = (seen.get(px) ?? 0) + 1;
  seen.set(px, times);
  const usual = usualHeights.get(shape);
  if (usual === undefined || times > (seen.get(usual) ?? 0)) usualHeights.set(shape, px);
}

/** A row's expected height before it is measured: its shape's usual height, else a guess. */
function estimateRow(messages: ChatMessage[], i: number, density: string): number {
  return usualHeights.get(`${density}/${rowShape(messages, i)}`) ?? guessRow(messages, i);
}

/** Measures a row as the virtualiser does, and learns the height of its shape. */
function measureRow(el: HTMLElement, entry: ResizeObserverEntry | undefined, v: Virtualizer<HTMLDivElement, HTMLElement>) {
  const px = measureElement(el, entry, v);
  const shape = el.dataset.shape;
  if (shape) learnRow(`${pageDensity()}/${shape}`, px);
  return px;
}

/** The rows in sight and around, plus the kept ones (out of range or negative: none). */
function withKept(range: Range, kept: number[]): number[] {
  const list = defaultRangeExtractor(range);
  const extra = kept.filter((i) => i >= 0 && i < range.count && (i < list[0] || i > list[list.length - 1]));
  return extra.length === 0 ? list : [...new Set([...list, ...extra])].sort((a, b) => a - b);
}

/** A note's sentence with the fingerprint it quotes in the monospaced face. */
function noteWithFingerprint(text: string, fingerprint: string | undefined): ReactNode {
  const at = fingerprint ? text.indexOf(fingerprint) : -1;
  if (!fingerprint || at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <span className="kv-mono cl-note-fingerprint">{fingerprint}</span>
      {text.slice(at + fingerprint.length)}
    </>
  );
}

export function MessageList({
  conv,
  me,
  messages,
  loaded,
  complete,
  onOlder,
  atNewest,
  allowCopy,
  allowSave,
  progress,
  editing,
  setEditing,
  askDelete,
  highlight,
  onHighlighted,
}: MessageListProps) {
  const { t, lang, formatDate } = useI18n();
  const toast = useToast();
  const announce = useAnnounce();
  const listRef = useRef<HTMLDivElement>(null);
  // the reader is at the newest message: new rows and growing pictures keep it in sight
  const ownStick = useRef(true);
  const stick = atNewest ?? ownStick;
  // where the list last scrolled itself (to a row, to the end, or keeping a
  // row in place while rows are measured): a scroll event that lands there is
  // not the reader leaving the newest message
  const scrolledTo = useRef<number | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [focused, setFocused] = useState(-1);

  // Row 0 is the start of the conversation; message i is row i + 1.
  const count = messages.length + 1;
  const editingRow = useMemo(() => {
    const i = editing === null ? -1 : messages.findIndex((m) => m.id === editing);
    return i < 0 ? -1 : i + 1;
  }, [editing, messages]);
  const getItemKey = useCallback((i: number) => (i === 0 ? START_KEY : rowKey(messages[i - 1])), [messages]);
  const density = pageDensity();
  const estimateSize = useCallback(
    (i: number) => (i === 0 ? START_ROW_PX : estimateRow(messages, i - 1, density)),
    [messages, density],
  );
  // Also mounted: the row being edited, the row holding the focus, and at the
  // newest message the last row, so that a new message shows in the same frame.
  const rangeExtractor = useCallback(
    (range: Range) => withKept(range, [editingRow, focused, stick.current ? range.count - 1 : -1]),
    [editingRow, focused],
  );

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => listRef.current,
    estimateSize,
    getItemKey,
    rangeExtractor,
    measureElement: measureRow,
    scrollToFn: (offset, options, v) => {
      scrolledTo.current = offset + (options.adjustments ?? 0);
      elementScroll(offset, options, v);
    },
    overscan: OVERSCAN_ROWS,
    paddingStart: PADDING_TOP_PX,
    paddingEnd: PADDING_BOTTOM_PX,
    // rows added above or below keep the row in sight where it is; at the
    // newest message a new one is followed
    anchorTo: 'end',
    followOnAppend: true,
    scrollEndThreshold: BOTTOM_TOLERANCE_PX,
  });

  useKeepReadingPlace(virtualizer, messages);

  const react = useCallback(
    (m: ChatMessage, emoji: string, on: boolean) => {
      UiBackend.react(conv.id, m.id, emoji, on).catch((e) => toast('danger', error_text(t, errorString(e))));
    },
    [conv.id, toast, t],
  );

  const focusEdit = useCallback((id: string) => {
    requestAnimationFrame(() => {
      const button = document.getElementById(`msg-${id}`)?.querySelector<HTMLElement>('[data-action="edit"]');
      (button ?? listRef.current)?.focus();
    });
  }, []);

  const imageLoaded = useCallback(() => {
    if (stick.current) virtualizer.scrollToEnd();
  }, [virtualizer]);

  const env = useMemo<RowEnv>(() => {
    const f = messageTimeFormats(lang);
    return {
      conversation: conv.id,
      channel: conv.kind === 'channel',
      members: conv.members,
      me,
      allowSave,
      timeOf: f.timeOf,
      dayOf: f.dayOf,
      setEditing,
      focusEdit,
      askDelete,
      react,
      imageLoaded,
    };
  }, [conv.id, conv.kind, conv.members, me, allowSave, lang, setEditing, focusEdit, askDelete, react, imageLoaded]);

  // The first messages: to the newest one, or to the search hit waiting for them.
  // A search hit: brought to the middle and flashed. At the newest message,
  // the list stays there whatever arrives, even while the rows of an earlier
  // arrival are still being measured.
  const shown = useRef(false);
  const onHighlightedRef = useRef(onHighlighted);
  onHighlightedRef.current = onHighlighted;
  useLayoutEffect(() => {
    if (messages.length === 0) return;
    const hit = highlight ? messages.findIndex((m) => m.id === highlight) : -1;
    if (hit >= 0) {
      shown.current = true;
      stick.current = false;
      virtualizer.scrollToIndex(hit + 1, { align: 'center' });
      setFlash(highlight);
      announce(hitAnnouncement(t, messages[hit], formatDate(messages[hit].sent_at)));
      onHighlightedRef.current();
    } else if (!shown.current || stick.current) {
      shown.current = true;
      virtualizer.scrollToEnd();
    }
  }, [highlight, messages, virtualizer, announce, t, formatDate]);

  useEffect(() => {
    if (flash === null) return;
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [flash]);

  // Only what arrives is read out, not the history that is loaded or scrolled.
  const lastKey = useRef<string | null>(null);
  useEffect(() => {
    const previous = lastKey.current;
    lastKey.current = messages.length > 0 ? messageKey(messages[messages.length - 1]) : null;
    if (previous === null) return;
    let i = messages.length;
    while (i > 0 && messageKey(messages[i - 1]) !== previous) i--;
    if (i === 0) return;
    const arrived = messages.slice(i);
    for (const text of arrivalAnnouncements(t, arrived)) announce(text);
    // the user's own new message brings the list to it
    if (arrived.some((m) => m.mine)) {
      stick.current = true;
      virtualizer.scrollToIndex(messages.length, { align: 'end' });
    }
  }, [messages, announce, t, virtualizer]);

  // At the top of what is held (or with all of it in sight), older messages.
  const items = virtualizer.getVirtualItems();
  const startInSight = items.length > 0 && items[0].index === 0;
  useEffect(() => {
    const el = listRef.current;
    if (!startInSight || !loaded || complete || messages.length === 0 || !el) return;
    if (!stick.current || el.scrollHeight <= el.clientHeight) onOlder();
  }, [startInSight, loaded, complete, messages, onOlder, stick]);

  // Only the reader leaves the newest message: not the list's own scrolling.
  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_TOLERANCE_PX) stick.current = true;
    else if (scrolledTo.current === null || Math.abs(el.scrollTop - scrolledTo.current) > 1) stick.current = false;
  };

  // The row that holds the focus stays mounted when it scrolls out of sight.
  const onFocus = (e: React.FocusEvent) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
    setFocused(row ? Number(row.dataset.index) : -1);
  };
  const onBlur = (e: React.FocusEvent) => {
    if (!listRef.current?.contains(e.relatedTarget as Node | null)) setFocused(-1);
  };

  const blockCopy = (e: React.ClipboardEvent | React.DragEvent, tell: boolean) => {
    if (allowCopy) return;
    e.preventDefault();
    if (tell) toast('info', t('chat.copyBlocked'));
  };

  return (
    <div
      ref={listRef}
      className={joinClasses('cl-messages', !allowCopy && 'no-copy')}
      role="region"
      aria-label={t('chat.messagesIn', { name: conv.title })}
      tabIndex={0}
      onScroll={onScroll}
      onFocus={onFocus}
      onBlur={onBlur}
      onCopy={(e) => blockCopy(e, true)}
      onCut={(e) => blockCopy(e, false)}
      onDragStart={(e) => blockCopy(e, false)}
    >
      <div className="cl-rows" style={{ height: virtualizer.getTotalSize() }}>
        <RowContext.Provider value={env}>
          {items.map((item) => {
            const i = item.index - 1;
            const m = i >= 0 ? messages[i] : undefined;
            return (
              <div
                key={item.key}
                data-index={item.index}
                data-shape={m ? rowShape(messages, i) : undefined}
                ref={virtualizer.measureElement}
                className="cl-row"
                style={{ top: item.start }}
              >
                {m ? (
                  <MessageRow
                    m={m}
                    {...rowLayout(messages, i)}
                    editing={editing !== null && editing === m.id}
                    flash={flash === m.id}
                    progress={progress[m.id]}
                  />
                ) : !complete && messages.length > 0 ? (
                  <div className="cl-conv-more" role="status" aria-label={t('a11y.loading')}>
                    <span className="kv-spinner" aria-hidden="true" />
                  </div>
                ) : (
                  <>
                    <div className="cl-conv-start">
                      <ShieldCheck size={20} aria-hidden="true" />
                      <div>
                        <strong>{t('chat.startTitle')}</strong>
                        <div className="kv-hint">{t('chat.startHint')}</div>
                      </div>
                    </div>
                    {loaded && messages.length === 0 && (
                      <div className="cl-conv-empty">
                        <MessageSquare size={22} aria-hidden="true" />
                        <strong>{t(conv.kind === 'channel' ? 'chat.emptyChannel' : 'chat.emptyDirect')}</strong>
                        <div className="kv-hint">{t('chat.emptyFirst')}</div>
                      </div>
                    )}
                  </>
                )}
              </div>
            );
          })}
        </RowContext.Provider>
      </div>
    </div>
  );
}
