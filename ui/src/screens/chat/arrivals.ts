// What is read out to assistive technology when messages arrive: in the open
// conversation, each message (a burst as a count per sender and the last
// one); elsewhere, the conversation and the sender; and a search hit the
// reader jumped to.

import type { ChatMessage } from '../../backend/types';
import type { TFunction } from '../../i18n/i18n';
import { callLogText, systemText } from './format';

/** More messages than this in one update are read as counts and the last one. */
export const BURST = 3;
/** How much of a message's text a hit's announcement reads. */
const HIT_TEXT_CHARS = 80;

/**
 * A message as read out: its sender, then its text (a file's name, a call's
 * outcome); a note of this device in the sentence the conversation shows,
 * which names whom it is about.
 */
export function arrivalText(t: TFunction, m: ChatMessage): string {
  if (m.kind === 'call' && m.call) return callLogText(t, m.call, m.mine);
  if (m.kind === 'system') return systemText(t, m);
  return `${m.sender_name}: ${bodyOf(t, m)}`;
}

/** A message's text as the conversation shows it. */
function bodyOf(t: TFunction, m: ChatMessage): string {
  if (m.kind === 'system') return systemText(t, m);
  return m.kind === 'file' && m.file && m.body === '' ? m.file.name : m.body;
}

/** Counts per key, in the order each key first appears. */
function countBy<T>(items: T[], key: (item: T) => string): Array<{ key: string; first: T; count: number }> {
  const groups = new Map<string, { key: string; first: T; count: number }>();
  for (const item of items) {
    const k = key(item);
    const g = groups.get(k);
    if (g) g.count++;
    else groups.set(k, { key: k, first: item, count: 1 });
  }
  return [...groups.values()];
}

/**
 * The announcements for messages that arrived in the open conversation in one
 * update (only other people's, deleted ones left out): each of them, or past
 * BURST a count per sender followed by the last message.
 */
export function arrivalAnnouncements(t: TFunction, arrived: ChatMessage[]): string[] {
  const theirs = arrived.filter((m) => !m.mine && !m.deleted);
  if (theirs.length <= BURST) return theirs.map((m) => arrivalText(t, m));
  const counts = countBy(theirs, (m) => m.sender_user).map((g) =>
    g.count === 1 ? arrivalText(t, g.first) : t('chat.arrivedFrom', { count: g.count, name: g.first.sender_name }),
  );
  const last = theirs[theirs.length - 1];
  const lastText = arrivalText(t, last);
  return counts[counts.length - 1] === lastText ? counts : [...counts, lastText];
}

/** The part of a new-message notice (of the "incoming" event) read here. */
interface Notice {
  conversation: string;
  kind: string;
  name: string;
  sender_name: string;
}

function isNotice(n: unknown): n is Notice {
  if (!n || typeof n !== 'object') return false;
  const o = n as Record<string, unknown>;
  return typeof o.conversation === 'string' && typeof o.name === 'string' && typeof o.sender_name === 'string';
}

/**
 * The announcements for new messages in conversations other than the open
 * one: per conversation and sender, where they arrived and from whom.
 */
export function elsewhereAnnouncements(t: TFunction, notices: unknown, open: string | null): string[] {
  if (!Array.isArray(notices)) return [];
  const elsewhere = notices.filter(isNotice).filter((n) => n.conversation !== open);
  return countBy(elsewhere, (n) => `${n.conversation}\n${n.sender_name}`).map(({ first: n, count }) => {
    const conversation = n.kind === 'channel' ? `#${n.name}` : n.name;
    if (n.kind === 'direct' || n.name === n.sender_name) {
      return count === 1 ? t('chat.arrivedDirect', { name: n.sender_name }) : t('chat.arrivedFrom', { count, name: n.sender_name });
    }
    return count === 1
      ? t('chat.arrivedIn', { conversation, name: n.sender_name })
      : t('chat.arrivedManyIn', { count, conversation, name: n.sender_name });
  });
}

/** The announcement of a search hit brought into view: sender, time and the start of its text. */
export function hitAnnouncement(t: TFunction, m: ChatMessage, time: string): string {
  const body = [...bodyOf(t, m).replace(/\s+/g, ' ').trim()];
  const start = body.length > HIT_TEXT_CHARS ? `${body.slice(0, HIT_TEXT_CHARS).join('').trimEnd()}…` : body.join('');
  return t('chat.hitShown', { name: m.sender_name, time, text: start });
}
