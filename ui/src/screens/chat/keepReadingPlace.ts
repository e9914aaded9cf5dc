// Keeps the reader's place when older messages are put in front of the list.
//
// The virtualiser keeps the row at the top of the view where it is when rows
// are added above it, but a reader who scrolls fast reaches the list's first
// row (the start of the conversation, or the spinner while older messages
// load) before the older page comes in. That row stays first after the page
// is put in front of it, so the view would stay at the top and show the
// oldest messages of the new page: a jump of a whole page, and the next page
// would load at once. Here the view is moved down by the height of the page
// put in front, in the same commit, so the message that was first keeps its
// distance from the top of the view.
//
// The move is written before the frame is painted, through the virtualiser:
// in WebKit it holds its own corrections while the wheel turns and draws the
// rows shifted by them, and a scroll command writes what it holds first, so
// the move lands on the position the rows are drawn for.
//
// A row above the view can also change height after it was measured: the
// message that was first loses its day line when older messages of the same
// day come in front of it. The virtualiser leaves such a change uncorrected
// while the reader scrolls up, and everything in sight would move up by the
// difference; here any row wholly above the view is corrected, whichever way
// the reader scrolls.

import { useLayoutEffect, useRef } from 'react';
import type { VirtualItem, Virtualizer } from '@tanstack/react-virtual';
import type { ChatMessage } from '../../backend/types';
import { messageKey } from './format';

/** After older messages are put in front, the message that was first stays where it was in the view. */
export function useKeepReadingPlace(v: Virtualizer<HTMLDivElement, HTMLElement>, messages: ChatMessage[]): void {
  const firstHeld = useRef<string | null>(null);
  v.shouldAdjustScrollPositionOnItemSizeChange = rowAboveTheView;

  useLayoutEffect(() => {
    const was = firstHeld.current;
    firstHeld.current = messages.length > 0 ? messageKey(messages[0]) : null;
    if (was === null || firstHeld.current === was || v.scrollOffset === null) return;
    // Row i + 1 is messages[i]. With the view's top on a message row, the
    // virtualiser has kept that row in place itself.
    const rows = v.measurementsCache;
    const at = messages.findIndex((m) => messageKey(m) === was);
    if (at <= 0 || at + 1 >= rows.length || v.scrollOffset >= rows[1].start) return;
    const added = rows[at + 1].start - rows[1].start;
    if (added <= 1) return;
    // Written at once; no target is kept past the write, so the reader's
    // next wheel turn is not pulled back to it as rows are measured.
    const place = v.scrollOffset + added;
    v.scrollBy(added);
    v.cancelScroll();
    // The rows for the new place are drawn in this commit too: the web view
    // can paint a frame before the write's scroll event reaches the list.
    v.scrollOffset = place;
    v.options.onChange?.(v, false);
  }, [messages, v]);
}

/**
 * Whether a row's new height moves the scroll position with it: a row measured
 * for the first time when it starts above the view, a row measured again when
 * it lies wholly above the view (one that reaches into the view grows or
 * shrinks below the reader's place).
 */
function rowAboveTheView(row: VirtualItem, _delta: number, v: Virtualizer<HTMLDivElement, HTMLElement>): boolean {
  const top = v.scrollOffset ?? 0;
  return v.itemSizeCache.has(row.key) ? row.end <= top : row.start < top;
}
