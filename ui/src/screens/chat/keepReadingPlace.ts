// Keeps the reader's place when older messages are put in front of the list.
//
// The virtualiser keeps the row at the top of the view where it is when rows
// are added above it, but a reader who scrolls fast reaches the list's first
// row (the start of the conversation, or the spinner while older messages
// load) before the older page comes in. That row stays first after the
// page is put in front of it, so the view would stay at the top and show the
// oldest messages of the new page: a jump of a whole page, and the next page
// would load at once. Here the place is held as the distance from the top of
// the first message held, which the new page leaves in place.

import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import type { Virtualizer } from '@tanstack/react-virtual';
import type { ChatMessage } from '../../backend/types';
import { messageKey } from './format';

interface Place {
  /** The key of the first message held. */
  first: string;
  /** The top of the view less the top of that message's row, in list offsets. */
  offset: number;
}

/** The virtualiser's own correction of the scroll position (not in its typings). */
interface Adjustable {
  applyScrollAdjustment(delta: number): boolean;
}

/** Where the view stands against the first message row (row 1), or null without one. */
function placeOf(v: Virtualizer<HTMLDivElement, HTMLElement>, messages: ChatMessage[]): Place | null {
  const rows = v.measurementsCache;
  if (messages.length === 0 || rows.length < 2 || v.scrollOffset === null) return null;
  return { first: messageKey(messages[0]), offset: v.scrollOffset - rows[1].start };
}

/**
 * Row i + 1 of the list is messages[i]. After older messages are put in front,
 * the view is put back at the same distance from the message that was first.
 */
export function useKeepReadingPlace(
  v: Virtualizer<HTMLDivElement, HTMLElement>,
  messages: ChatMessage[],
  listRef: RefObject<HTMLDivElement | null>,
): void {
  const place = useRef<Place | null>(null);
  const messagesRef = useRef(messages);

  // The place follows every scroll; this listener is added after the
  // virtualiser's own, so its offset is already up to date.
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const note = () => {
      place.current = placeOf(v, messagesRef.current);
    };
    el.addEventListener('scroll', note, { passive: true });
    return () => el.removeEventListener('scroll', note);
  }, [v, listRef]);

  useLayoutEffect(() => {
    messagesRef.current = messages;
    const was = place.current;
    if (was && messages.length > 0 && messageKey(messages[0]) !== was.first && v.scrollOffset !== null) {
      const at = messages.findIndex((m) => messageKey(m) === was.first);
      const rows = v.measurementsCache;
      if (at > 0 && at + 1 < rows.length) {
        const correction = rows[at + 1].start + was.offset - v.scrollOffset;
        if (Math.abs(correction) > 1) {
          // As the virtualiser corrects for a row that changed size: the list's
          // offset moves with the scroll position (or is held during a wheel
          // gesture where the web view would drop the write), and the rows are
          // drawn again for it before this frame is painted.
          (v as unknown as Adjustable).applyScrollAdjustment(correction);
          v.options.onChange(v, false);
        }
      }
    }
    place.current = placeOf(v, messages);
  }, [messages, v]);
}
