// Pure rules of the conversation screens: texts of call records, message
// times, sizes and lifetimes, the search snippet, the watermark picture,
// message grouping and read receipts. Kept free of React so the unit tests run them directly.

import type { CallLog, ChatMessage, Member } from '../../backend/types';
import {
  formatInstant,
  quoteName,
  systemHourCycle,
  timeOfDayFormat,
  type HourCycle,
  type TFunction,
} from '../../i18n/i18n';

/** Two messages closer than this (ms) by the same sender and kind are grouped. */
export const GROUP_WINDOW_MS = 300_000;
export const PREVIEW_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp'];
export const PREVIEW_LIMIT = 26_214_400;
export const REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '✅'];
export const LIFETIMES: Array<number | null> = [null, 3600, 86400, 604800];

// ---------------------------------------------------------------------------
// Calls

export function callLogText(t: TFunction, call: CallLog, mine: boolean): string {
  if (call.answered) {
    const d = Math.max(0, Math.floor(call.duration));
    const m = Math.floor(d / 60);
    const s = d % 60;
    const duration = m > 0 ? t('call.minSec', { m, s }) : t('call.sec', { s });
    return t('call.logAnswered', { duration });
  }
  if (call.declined) return mine ? t('call.logDeclinedByThem') : t('call.logDeclinedByMe');
  return mine ? t('call.logNoAnswer') : t('call.logMissed');
}

/** A call record drawn in the danger colour: not answered, not declined, not the user's own. */
/** The sentence of a note this device added to the conversation (kind "system"). */
export function systemText(t: TFunction, m: ChatMessage): string {
  const key = `chat.system.${m.body}`;
  const text = t(key, {
    name: m.sender_name || '?',
    device: quoteName(t, m.device_name || '?'),
    owner: m.subject_name || '?',
    fingerprint: m.fingerprint || '?',
  });
  return text === key ? t('chat.system.other') : text;
}

export function isMissedCall(m: ChatMessage): boolean {
  return !!m.call && !m.call.answered && !m.call.declined && !m.mine;
}

/** Elapsed call time: m:ss under an hour, h:mm:ss from one hour on. */
export function formatCallDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** A call window's report as the main window receives it. */
export interface CallReport {
  conversation: string;
  title?: string;
  status?: string;
  others?: number;
  since?: number;
  [key: string]: unknown;
}

export function callStatusText(t: TFunction, report: CallReport | null, direct: boolean): string {
  if (!report || !report.status || report.status === 'connecting') return t('call.connecting');
  if (report.status === 'reconnecting') return t('call.reconnecting');
  if (report.status === 'ended') return t('call.ended');
  const others = typeof report.others === 'number' ? report.others : 0;
  if (others === 0) return direct ? t('call.ringing') : t('call.waiting');
  return participantsText(t, others);
}

/** "1 participant", "3 participants". */
export function participantsText(t: TFunction, n: number): string {
  return t(n === 1 ? 'call.withOne' : 'call.with', { n });
}

// ---------------------------------------------------------------------------
// Files

const UNITS: Record<string, string[]> = { en: ['B', 'KB', 'MB', 'GB'], fr: ['o', 'Ko', 'Mo', 'Go'] };
const sizeFormats = new Map<string, [Intl.NumberFormat, Intl.NumberFormat]>();

export function formatFileSize(bytes: number, lang: string): string {
  const units = UNITS[lang] ?? UNITS.en;
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  let formats = sizeFormats.get(lang);
  if (!formats) {
    const locale = lang === 'fr' ? 'fr' : 'en';
    formats = [
      new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }),
      new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }),
    ];
    sizeFormats.set(lang, formats);
  }
  const whole = unit === 0 || value >= 100;
  return `${(whole ? formats[0] : formats[1]).format(value)} ${units[unit]}`;
}

export type FileKind = 'image' | 'video' | 'audio' | 'archive' | 'sheet' | 'document' | 'file';

export function fileKind(mime: string): FileKind {
  const m = (mime || '').toLowerCase();
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  if (m.includes('zip') || m.includes('7z')) return 'archive';
  if (m.includes('sheet') || m.includes('excel') || m.includes('csv')) return 'sheet';
  if (['pdf', 'word', 'text', 'presentation', 'powerpoint'].some((w) => m.includes(w))) return 'document';
  return 'file';
}

export function isPreviewable(file: { mime: string; size: number }): boolean {
  return PREVIEW_TYPES.includes(file.mime) && file.size <= PREVIEW_LIMIT;
}

/** The name given to a file pasted from the clipboard. */
export function pastedFileName(t: TFunction, name: string, mime: string, now: Date): string {
  if (name && name !== 'image.png') return name;
  const stamp = now.toISOString().replace(/\.\d+Z$/, '').replace(/[-:T]/g, '');
  const slash = mime.indexOf('/');
  const sub = slash >= 0 ? mime.slice(slash + 1) : '';
  const ext = sub ? (sub === 'jpeg' ? 'jpg' : sub) : 'bin';
  return `${t('chat.pastedName')}-${stamp}.${ext}`;
}

// ---------------------------------------------------------------------------
// Disappearing messages

export function ephemeralLabel(t: TFunction, seconds: number): string {
  if (seconds >= 86400) {
    const d = Math.round(seconds / 86400);
    return d === 1 ? t('eph.day') : t('eph.days', { n: d });
  }
  return t('eph.hours', { n: Math.round(seconds / 3600) });
}

export function expiryText(t: TFunction, expiresAt: number, now: number): string {
  const r = Math.max(0, expiresAt - now);
  if (r >= 86_400_000) return t('eph.leftDays', { n: Math.ceil(r / 86_400_000) });
  if (r >= 3_600_000) return t('eph.leftHours', { n: Math.ceil(r / 3_600_000) });
  return t('eph.leftMinutes', { n: Math.max(1, Math.ceil(r / 60_000)) });
}

// ---------------------------------------------------------------------------
// Search snippet

/** Decomposed, without combining accents, lower case; one folded unit per source unit where possible. */
export function foldText(s: string): string {
  return s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export interface SnippetPiece {
  text: string;
  mark: boolean;
}

/**
 * Folds each character of `text` alone, so that positions in the folded text
 * map back to the source: `map[i]` is the source index where folded unit i
 * starts, and `map[folded.length]` the source length.
 */
function foldWithMap(text: string): { folded: string; map: number[] } {
  let folded = '';
  const map: number[] = [];
  let i = 0;
  for (const ch of text) {
    const f = foldText(ch);
    for (let k = 0; k < f.length; k++) map.push(i);
    folded += f;
    i += ch.length;
  }
  map.push(text.length);
  return { folded, map };
}

export function searchSnippet(text: string, query: string): SnippetPiece[] {
  const words = foldText(query)
    .split(/\s+/)
    .filter((w) => w.length > 0);
  const whole = foldWithMap(text);
  let h = whole.folded.length;
  for (const w of words) {
    const at = whole.folded.indexOf(w);
    if (at >= 0 && at < h) h = at;
  }
  const hSource = h >= whole.folded.length ? text.length : whole.map[h];
  const start = Math.max(0, hSource - 30);
  const excerpt = text.slice(start, start + 140);
  const pieces: SnippetPiece[] = [];
  if (start > 0) pieces.push({ text: '…', mark: false });

  const { folded, map } = foldWithMap(excerpt);
  let pos = 0;
  while (pos <= folded.length) {
    let best = -1;
    let bestWord = '';
    for (const w of words) {
      const at = folded.indexOf(w, pos);
      if (at >= 0 && (best < 0 || at < best)) {
        best = at;
        bestWord = w;
      }
    }
    if (best < 0) {
      const rest = excerpt.slice(map[pos]);
      if (rest) pieces.push({ text: rest, mark: false });
      break;
    }
    const before = excerpt.slice(map[pos], map[best]);
    if (before) pieces.push({ text: before, mark: false });
    const end = Math.min(best + bestWord.length, folded.length);
    pieces.push({ text: excerpt.slice(map[best], map[end]), mark: true });
    pos = end;
  }
  return pieces;
}

// ---------------------------------------------------------------------------
// Watermark

export function watermarkText(displayName: string, deviceName: string, lang: string, now: Date): string {
  const date = new Intl.DateTimeFormat(lang === 'fr' ? 'fr' : 'en').format(now);
  return `${displayName} · ${deviceName} · ${date}`;
}

const XML_REFS: Record<string, string> = { '&': '&#38;', '<': '&#60;', '>': '&#62;', '"': '&#34;', "'": '&#39;' };

/** A tile of the watermark as a CSS background-image value. */
export function watermarkImage(text: string, dark: boolean): string {
  const safe = text.replace(/[&<>"']/g, (c) => XML_REFS[c]);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="420" height="220">` +
    `<text x="20" y="130" transform="rotate(-24 210 110)" fill="${dark ? '#ffffff' : '#000000'}" fill-opacity="0.07" ` +
    `font-family="sans-serif" font-size="15" font-weight="600">${safe}</text></svg>`;
  return `url("data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}")`;
}

// ---------------------------------------------------------------------------
// Message times

export interface MessageTimeFormats {
  timeOf: (ms: number) => string;
  dayOf: (ms: number) => string;
}

const timeFormats = new Map<string, MessageTimeFormats>();

/** A text with its first letter in upper case ("jeudi 17 décembre" reads "Jeudi 17 décembre"); the rest unchanged. */
export function capitalFirst(text: string, lang: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toLocaleUpperCase(lang) + text.slice(head.length);
}

/**
 * The hour of a message and the heading of its day, the heading starting with
 * a capital as a heading does and its month as the language writes it; a time
 * no date can hold shows NO_DATE.
 */
export function messageTimeFormats(lang: string, hourCycle: HourCycle = systemHourCycle): MessageTimeFormats {
  const key = `${lang}/${hourCycle}`;
  let f = timeFormats.get(key);
  if (!f) {
    const time = timeOfDayFormat(lang, hourCycle);
    const day = new Intl.DateTimeFormat(lang, { weekday: 'long', day: 'numeric', month: 'long' });
    f = { timeOf: (ms) => formatInstant(time, ms), dayOf: (ms) => capitalFirst(formatInstant(day, ms), lang) };
    timeFormats.set(key, f);
  }
  return f;
}

// ---------------------------------------------------------------------------
// Message list layout

export interface RowLayout {
  newDay: boolean;
  grouped: boolean;
}

function sameDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/**
 * The date of a conversation's last message in the list: the time of day when
 * it is today (as the messages show it), else the date (`formatDate` with the
 * date only).
 */
export function listDateText(
  ms: number,
  now: number,
  lang: string,
  formatDate: (value: number, time?: boolean) => string,
  hourCycle: HourCycle = systemHourCycle,
): string {
  if (!Number.isFinite(ms) || !Number.isFinite(new Date(ms).getTime()) || !sameDay(ms, now)) return formatDate(ms, false);
  return formatInstant(timeOfDayFormat(lang, hourCycle), ms);
}

/** What tells a message from every other one of its conversation, for lists and rows. */
export function messageKey(m: ChatMessage): string {
  return `${m.seq}:${m.id}`;
}

/** Whether message i starts a new day and whether it is grouped with the one before. */
export function rowLayout(messages: ChatMessage[], i: number): RowLayout {
  const m = messages[i];
  const p = i > 0 ? messages[i - 1] : undefined;
  const newDay = !p || !sameDay(p.sent_at, m.sent_at);
  const grouped =
    !newDay && !!p && p.sender_user === m.sender_user && p.kind === m.kind && m.sent_at - p.sent_at < GROUP_WINDOW_MS;
  return { newDay, grouped };
}

/** Whether the row offers the action bar (react, edit, delete). */
export function hasActions(m: ChatMessage, editing: boolean): boolean {
  return (
    !m.deleted && !editing && m.id !== '' && !m.id.startsWith('seq-') && (m.kind === 'text' || m.kind === 'file')
  );
}

export interface Receipt {
  /** False while the message waits on this device (no server sequence number yet). */
  sent: boolean;
  read: boolean;
  readers: number;
  others: number;
}

export function readReceipt(members: Member[], me: string | undefined, seq: number): Receipt {
  const others = members.filter((x) => x.user_id !== me);
  if (seq <= 0) return { sent: false, read: false, readers: 0, others: others.length };
  const readers = others.filter((x) => x.read_seq >= seq).length;
  return { sent: true, read: others.length > 0 && readers === others.length, readers, others: others.length };
}

/** The first member other than the own user. */
export function otherMember(members: Member[], me: string | undefined): Member | undefined {
  return members.find((x) => x.user_id !== me);
}
