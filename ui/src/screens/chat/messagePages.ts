// The open conversation's messages, held as the newest part of it: a page of
// the newest messages when it opens, a longer newest part as the reader
// scrolls up, and on each change only the part already held read again, so a
// long conversation is never copied whole for one new message. The part is
// given by its length alone, never by a message id, which other members
// choose and could repeat.

import type { ChatMessage } from '../../backend/types';
import { keepUnchanged } from './keepUnchanged';
import { messageKey } from './format';

/** Messages asked for at a time. */
export const PAGE_SIZE = 100;

export interface MessageSet {
  conv: string | null;
  list: ChatMessage[];
  /** The list reaches the conversation's first message. */
  complete: boolean;
}

export const NO_SET: MessageSet = { conv: null, list: [], complete: false };

/**
 * How many of the newest messages to read again on a change: a page while the
 * reader is at the newest message (what they scrolled through before is let
 * go), else all that is held, so that rows in sight stay.
 */
export function refreshLimit(held: MessageSet, conv: string, atNewest: boolean): number {
  return held.conv === conv && !atNewest ? Math.max(PAGE_SIZE, held.list.length) : PAGE_SIZE;
}

/**
 * The held messages after reading the newest `limit` again. Fewer than asked
 * for: the whole conversation. Otherwise the older messages held before the
 * fresh part stay in front of it, unless the reader is at the newest message
 * or the fresh part does not join them (more arrived than were read).
 */
export function withNewest(held: MessageSet, conv: string, fresh: ChatMessage[], limit: number, atNewest: boolean): MessageSet {
  const previous = held.conv === conv ? held.list : [];
  if (fresh.length < limit) return { conv, list: keepUnchanged(previous, fresh, messageKey), complete: true };
  const join = fresh.length > 0 && !atNewest ? previous.findIndex((m) => messageKey(m) === messageKey(fresh[0])) : -1;
  if (join < 0) return { conv, list: keepUnchanged(previous, fresh, messageKey), complete: false };
  const list = keepUnchanged(previous, [...previous.slice(0, join), ...fresh], messageKey);
  return { conv, list, complete: held.complete };
}
