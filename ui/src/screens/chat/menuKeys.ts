// Arrow keys, Home and End move the focus between the entries of a menu, and
// likewise within the other groups that are one Tab stop (the conversation
// list, a message's toolbar).

import type { KeyboardEvent } from 'react';

const ENTRIES = '[role="menuitem"]:not(:disabled), [role="menuitemradio"]:not(:disabled)';

export function focusFirstEntry(menu: HTMLElement | null): void {
  menu?.querySelector<HTMLElement>(ENTRIES)?.focus();
}

/**
 * Moves the focus among the group's entries (matching `selector`) by the
 * arrow keys of its direction, Home and End; other keys pass.
 */
export function onGroupKeyDown(e: KeyboardEvent<HTMLElement>, selector: string, horizontal = false): void {
  const entries = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(selector));
  if (entries.length === 0) return;
  const at = entries.indexOf(document.activeElement as HTMLElement);
  const rtl = horizontal && getComputedStyle(e.currentTarget).direction === 'rtl';
  const forward = horizontal ? (rtl ? 'ArrowLeft' : 'ArrowRight') : 'ArrowDown';
  const back = horizontal ? (rtl ? 'ArrowRight' : 'ArrowLeft') : 'ArrowUp';
  let next: number;
  if (e.key === forward) next = at < 0 ? 0 : (at + 1) % entries.length;
  else if (e.key === back) next = at <= 0 ? entries.length - 1 : at - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = entries.length - 1;
  else return;
  e.preventDefault();
  entries[next].focus();
}

export function onMenuKeyDown(e: KeyboardEvent<HTMLElement>): void {
  onGroupKeyDown(e, ENTRIES);
}
