// The modal dialog: title, description, body and footer, with the focus held
// inside while it is open.

import { useEffect, useId, useRef, type ReactNode } from 'react';
import { useComponentTexts } from './texts';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  width?: number;
  /** The accessible name of the close button; by default the page's word for "Close". */
  closeLabel?: string;
  /** "alertdialog" for a question that waits for the user's answer. */
  role?: 'dialog' | 'alertdialog';
  children?: ReactNode;
}

const FIRST_CONTROL =
  'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]):not(.kv-modal-close)';
const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0);
}

/**
 * The dialog keeps the focus while it is open: it gives the focus to its first
 * control (or to itself), takes it back when its content changes under the
 * focused element, keeps Tab and Shift+Tab inside, and hands the focus back
 * to the element that had it before it opened.
 */
const LIVE_REGIONS = '[aria-live], [role="status"], [role="alert"], script, style';

export function Modal({ open, onClose, title, description, footer, width = 520, closeLabel, role = 'dialog', children }: ModalProps) {
  const texts = useComponentTexts();
  const dialogRef = useRef<HTMLDivElement>(null);
  const overlayRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const titleId = useId();
  const descriptionId = useId();

  // The opener is read while the opening is drawn, before a control inside
  // the dialog (an autofocused field) takes the focus.
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) {
    const active = typeof document !== 'undefined' ? document.activeElement : null;
    opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
  }
  wasOpen.current = open;

  // While open, everything else on the page is inert: out of reach of the
  // pointer, the keyboard and assistive technology. Live regions stay out of
  // it, so that what they read out still reaches the user.
  useEffect(() => {
    const overlay = overlayRef.current;
    if (!open || !overlay) return;
    const made: HTMLElement[] = [];
    for (let node: HTMLElement | null = overlay; node && node !== document.body; node = node.parentElement) {
      for (const other of node.parentElement?.children ?? []) {
        if (other === node || !(other instanceof HTMLElement) || other.inert) continue;
        if (other.matches(LIVE_REGIONS)) continue;
        other.inert = true;
        made.push(other);
      }
    }
    return () => {
      for (const e of made) e.inert = false;
    };
  }, [open]);

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!open || !dialog) return;
    const settle = () => {
      const active = document.activeElement;
      if (active && active !== document.body && dialog.contains(active) && !(active as HTMLButtonElement).disabled) return;
      const first = [...dialog.querySelectorAll<HTMLElement>(FIRST_CONTROL)].find((e) => e.getClientRects().length > 0);
      (first ?? dialog).focus();
    };
    settle();
    const observer = new MutationObserver(settle);
    observer.observe(dialog, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        onCloseRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = tabbables(dialog);
      const active = document.activeElement;
      if (list.length === 0) {
        e.preventDefault();
        dialog.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const outside = !active || active === dialog || !dialog.contains(active);
      if (e.shiftKey && (outside || active === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (outside || active === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      observer.disconnect();
      window.removeEventListener('keydown', onKey);
      const back = opener.current;
      opener.current = null;
      if (back && back.isConnected) back.focus();
    };
  }, [open]);

  if (!open) return null;
  return (
    <div
      ref={overlayRef}
      className="kv-overlay"
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialogRef}
        className="kv-modal"
        role={role}
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={title !== undefined ? titleId : undefined}
        aria-describedby={description !== undefined ? descriptionId : undefined}
        style={{ maxWidth: width }}
      >
        <div className="kv-modal-header">
          <div>
            {title !== undefined && (
              <h2 className="kv-modal-title" id={titleId}>
                {title}
              </h2>
            )}
            {description !== undefined && (
              <p className="kv-card-desc" id={descriptionId}>
                {description}
              </p>
            )}
          </div>
          <button
            type="button"
            className="kv-modal-close"
            aria-label={closeLabel ?? texts.close}
            onClick={() => onCloseRef.current()}
          >
            ×
          </button>
        </div>
        {children !== undefined && <div className="kv-modal-body">{children}</div>}
        {footer !== undefined && <div className="kv-modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
