// Keeps the keyboard focus on the page when what had it goes away.

import { useEffect } from 'react';

/** Elements a screen marks as the place for the focus when it replaces another. */
const TARGET = '[data-focus-target]';
/**
 * Controls a screen marks as where the user goes on when what had the focus
 * goes away within the screen (the composer, the conversation list); the
 * lowest value first.
 */
const HOME = '[data-focus-home]';

function visible(e: Element): boolean {
  return e.getClientRects().length > 0;
}

/**
 * Gives the focus to the screen's own target: the visible element marked
 * data-focus-target, else the main heading, else the main landmark. Headings
 * and landmarks get tabIndex -1 so that they can hold the focus.
 */
export function focusScreenTarget(doc: Document = document): boolean {
  const target =
    [...doc.querySelectorAll<HTMLElement>(TARGET)].find(visible) ??
    [...doc.querySelectorAll<HTMLElement>('main h1, h1, main')].find(visible);
  if (!target) return false;
  if (!target.matches('a[href], button, input, select, textarea, [tabindex]')) {
    target.setAttribute('tabindex', '-1');
    if (!target.hasAttribute('data-focus-target')) target.setAttribute('data-focus-target', '');
  }
  target.focus();
  return true;
}

/** Gives the focus to the first usable home of the screen, by its rank. */
export function focusHome(doc: Document = document): boolean {
  const homes = [...doc.querySelectorAll<HTMLElement>(HOME)]
    .filter((e) => visible(e) && !(e as HTMLButtonElement).disabled && !e.closest('[inert]'))
    .sort((a, b) => Number(a.dataset.focusHome) - Number(b.dataset.focusHome));
  if (homes.length === 0) return false;
  homes[0].focus();
  return true;
}

/** The control that opens the settings on a screen (one per screen) carries data-settings-opener. */
export const SETTINGS_OPENER = '[data-settings-opener]';

/**
 * Puts the focus, with its ring, on the first visible element `selector`
 * matches once the screen that has it is drawn (it may load first), and
 * gives up after `waitMs`.
 */
export function focusWhenShown(selector: string, waitMs = 3000): void {
  const until = performance.now() + waitMs;
  const look = () => {
    const target = [...document.querySelectorAll<HTMLElement>(selector)].find(visible);
    if (target) target.focus({ focusVisible: true } as FocusOptions);
    else if (performance.now() < until) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

function lost(e: Element | null): boolean {
  return !e || e === document.body || !e.isConnected || (e as HTMLButtonElement).disabled === true;
}

/**
 * Run once per window: when the focused element is removed (a form replaced by
 * the next step) or disabled (a field while its form works), the focus moves
 * to a sensible element instead of the page: the form's busy button when the
 * element is still there, else the screen's home control (where the user goes
 * on), else the new screen's target. An open dialog keeps the focus itself.
 */
export function useFocusRescue(): void {
  useEffect(() => {
    let last: HTMLElement | null = null;
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement) last = e.target;
    };
    const rescue = () => {
      const was = last;
      if (!was || !lost(was) || !lost(document.activeElement)) return;
      if (document.querySelector('.kv-modal')) return;
      if (was.isConnected) {
        const scope = was.closest('form, .kv-stack, .cl-enroll') ?? document;
        const busy = scope.querySelector<HTMLElement>('[aria-busy="true"]');
        if (busy && visible(busy)) {
          busy.focus();
          return;
        }
      }
      if (!focusHome()) focusScreenTarget();
    };
    const observer = new MutationObserver(rescue);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
    document.addEventListener('focusin', onFocusIn);
    return () => {
      observer.disconnect();
      document.removeEventListener('focusin', onFocusIn);
    };
  }, []);
}
