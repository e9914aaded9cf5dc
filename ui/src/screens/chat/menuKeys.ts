// Arrow keys, Home and End move the focus between the entries of a menu.

import type { KeyboardEvent } from 'react';

const ENTRIES = '[role="menuitem"]:not(:disabled), [role="menuitemradio"]:not(:disabled)';

export function focusFirstEntry(menu: HTMLElement | null): void {
  menu?.querySelector<HTMLElement>(ENTRIES)?.focus();
}

export function onMenuKeyDown(e: KeyboardEvent<HTMLElement>): void {
  const entries = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(ENTRIES));
  if (entries.length === 0) return;
  const at = entries.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (e.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % entries.length;
  else if (e.key === 'ArrowUp') next = at <= 0 ? entries.length - 1 : at - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = entries.length - 1;
  else return;
  e.preventDefault();
  entries[next].focus();
}
