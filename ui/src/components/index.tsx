// Shared building blocks. Classes begin with "kv-"; looks come from the style sheet.

import {
  Component,
  createContext,
  useCallback,
  useContext,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type ErrorInfo,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { avatarColor, avatarInitials } from './avatarColor';
import { useLater } from './useLater';
import { AnnouncerContext, useAnnounce } from './announce';
import { ComponentTexts, useComponentTexts } from './texts';
import { useRadioGroup } from './radioGroup';

export { useLater, useAnnounce, ComponentTexts, useComponentTexts, useRadioGroup };
export { useFocusRescue, focusScreenTarget } from './focus';

export function joinClasses(...names: Array<string | false | null | undefined>): string {
  return names.filter((n) => !!n).join(' ');
}

// ---------------------------------------------------------------------------
// Buttons and form controls

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'md' | 'sm';
  loading?: boolean;
  icon?: ReactNode;
}

export function Button({
  variant = 'secondary',
  size = 'md',
  loading = false,
  icon,
  className,
  disabled,
  children,
  type = 'button',
  onClick,
  ...rest
}: ButtonProps) {
  const hasChildren = children !== undefined && children !== null && children !== false && children !== '';
  const texts = useComponentTexts();
  const announce = useAnnounce();
  // A busy button keeps the focus: it is marked disabled for assistive
  // technology and ignores presses (also a form's implicit submission), but
  // stays focusable, so the focus does not fall to the page while it works.
  const busyOnly = loading && !disabled;
  useEffect(() => {
    if (loading) announce(texts.busy);
  }, [loading, announce, texts.busy]);
  return (
    <button
      {...rest}
      type={type}
      className={joinClasses('kv-btn', `kv-btn-${variant}`, size === 'sm' && 'kv-btn-sm', className)}
      disabled={disabled}
      aria-disabled={busyOnly ? true : rest['aria-disabled']}
      aria-busy={loading || undefined}
      onClick={busyOnly ? (e) => e.preventDefault() : onClick}
    >
      {loading ? <span className="kv-spinner" aria-hidden="true" /> : icon}
      {hasChildren && <span>{children}</span>}
    </button>
  );
}

/** How a field's control is described: the id of its error or hint, and whether it is in error. */
export interface FieldAria {
  describedBy: string | undefined;
  invalid: boolean;
}

interface FieldInfo extends FieldAria {
  id: string;
}

const FieldContext = createContext<FieldInfo | null>(null);

export interface FieldProps {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  inline?: boolean;
  /** Draws the control with the id the label points to; a control other than
   *  TextInput, TextArea or Select takes its description from the second argument. */
  children: (id: string, aria: FieldAria) => ReactNode;
}

export function Field({ label, hint, error, inline, children }: FieldProps) {
  const id = useId();
  const hasError = !!error;
  const hasHint = !hasError && !!hint;
  const info: FieldInfo = {
    id,
    describedBy: hasError ? `${id}-error` : hasHint ? `${id}-hint` : undefined,
    invalid: hasError,
  };
  return (
    <FieldContext.Provider value={info}>
      <div className={joinClasses('kv-field', inline && 'kv-field-inline', hasError && 'kv-field-error')}>
        {label !== undefined && (
          <label className="kv-label" htmlFor={id}>
            {label}
          </label>
        )}
        {children(id, { describedBy: info.describedBy, invalid: info.invalid })}
        {hasError ? (
          <div className="kv-error-text" id={`${id}-error`} role="alert">
            {error}
          </div>
        ) : hasHint ? (
          <div className="kv-hint" id={`${id}-hint`}>
            {hint}
          </div>
        ) : null}
      </div>
    </FieldContext.Provider>
  );
}

/** The description and error state a control inside a Field gets when it carries the field's id. */
function useFieldAria(id: string | undefined, own: { describedBy?: string; invalid?: unknown }) {
  const field = useContext(FieldContext);
  if (!field || !id || field.id !== id) return {};
  const describedBy = joinClasses(own.describedBy, field.describedBy) || undefined;
  return {
    'aria-describedby': describedBy,
    'aria-invalid': own.invalid !== undefined ? (own.invalid as boolean) : field.invalid || undefined,
  };
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <input {...rest} {...aria} className={joinClasses('kv-input', className)} />;
}

/** A password input that browsers and password managers treat as a new password. */
export function NewPasswordInput({ id, ...rest }: Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'autoComplete'>) {
  return <TextInput id={id} type="password" autoComplete="new-password" {...rest} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <textarea {...rest} {...aria} className={joinClasses('kv-input kv-textarea', className)} />;
}

export function Select({ className, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  const aria = useFieldAria(rest.id, { describedBy: rest['aria-describedby'], invalid: rest['aria-invalid'] });
  return <select {...rest} {...aria} className={joinClasses('kv-input kv-select', className)} />;
}

export interface SwitchProps {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}

export function Switch({ label, description, checked, disabled, onChange }: SwitchProps) {
  const id = useId();
  return (
    <div className={joinClasses('kv-switch-row', disabled && 'kv-disabled')} aria-disabled={disabled || undefined}>
      <div className="kv-switch-text">
        <label className="kv-switch-label" htmlFor={id}>
          {label}
        </label>
        {description !== undefined && (
          <div className="kv-hint" id={`${id}-desc`}>
            {description}
          </div>
        )}
      </div>
      <button
        id={id}
        aria-describedby={description !== undefined ? `${id}-desc` : undefined}
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        className={joinClasses('kv-switch', checked && 'kv-switch-on')}
        onClick={() => onChange(!checked)}
      >
        <span className="kv-switch-thumb" />
      </button>
    </div>
  );
}

export interface SegmentedProps<T extends string> {
  ariaLabel: string;
  options: { value: T; label: ReactNode }[];
  value: T;
  onChange: (value: T) => void;
}

export function Segmented<T extends string>({ ariaLabel, options, value, onChange }: SegmentedProps<T>) {
  const group = useRadioGroup(
    options.map((o) => o.value),
    value,
    onChange,
  );
  return (
    <div className="kv-segmented" role="radiogroup" aria-label={ariaLabel} onKeyDown={group.onKeyDown}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          {...group.radio(o.value)}
          className={joinClasses('kv-segment', o.value === value && 'kv-segment-on')}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Containers and notes

export interface CardProps {
  title?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  padded?: boolean;
  className?: string;
  children?: ReactNode;
}

export function Card({ title, description, actions, padded = true, className, children }: CardProps) {
  return (
    <section className={joinClasses('kv-card', className)}>
      {(title !== undefined || actions !== undefined) && (
        <div className="kv-card-header">
          <div>
            {title !== undefined && <h3 className="kv-card-title">{title}</h3>}
            {description !== undefined && <p className="kv-card-desc">{description}</p>}
          </div>
          {actions !== undefined && <div className="kv-card-actions">{actions}</div>}
        </div>
      )}
      <div className={padded ? 'kv-card-body' : undefined}>{children}</div>
    </section>
  );
}

export type BadgeTone = 'neutral' | 'accent' | 'info' | 'success' | 'warning' | 'danger';

export function Badge({ tone = 'neutral', dot, children }: { tone?: BadgeTone; dot?: boolean; children?: ReactNode }) {
  return (
    <span className={joinClasses('kv-badge', `kv-badge-${tone}`)}>
      {dot && <span className="kv-badge-dot" />}
      {children}
    </span>
  );
}

export type CalloutTone = 'info' | 'success' | 'warning' | 'danger';

/**
 * A note in a tone. A danger callout is an alert: assistive technology reads
 * it out when it appears (the screens show one when a command fails); the
 * other tones are plain notes unless the caller gives another role.
 */
export function Callout({
  tone = 'info',
  icon,
  title,
  role,
  children,
}: {
  tone?: CalloutTone;
  icon?: ReactNode;
  title?: ReactNode;
  role?: 'note' | 'alert' | 'status';
  children?: ReactNode;
}) {
  return (
    <div className={joinClasses('kv-callout', `kv-callout-${tone}`)} role={role ?? (tone === 'danger' ? 'alert' : 'note')}>
      {icon !== undefined && (
        <span className="kv-callout-icon" aria-hidden="true">
          {icon}
        </span>
      )}
      <div>
        {title !== undefined && <div className="kv-callout-title">{title}</div>}
        <div className="kv-callout-body">{children}</div>
      </div>
    </div>
  );
}

export function Avatar({ name, size = 32, src }: { name: string; size?: number; src?: string | null }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  return (
    <span
      className="kv-avatar"
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: size * 0.38, background: avatarColor(name) }}
    >
      {src && !failed ? <img src={src} alt="" onError={() => setFailed(true)} /> : avatarInitials(name)}
    </span>
  );
}

export function EmptyState({
  icon,
  title,
  children,
  action,
}: {
  icon?: ReactNode;
  title: ReactNode;
  children?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="kv-empty">
      {icon !== undefined && <div className="kv-empty-icon">{icon}</div>}
      <div className="kv-empty-title">{title}</div>
      {children !== undefined && <div className="kv-hint">{children}</div>}
      {action}
    </div>
  );
}

// ---------------------------------------------------------------------------
// Modal

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  width?: number;
  /** The accessible name of the close button; by default the page's word for "Close". */
  closeLabel?: string;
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
export function Modal({ open, onClose, title, description, footer, width = 520, closeLabel, children }: ModalProps) {
  const texts = useComponentTexts();
  const dialogRef = useRef<HTMLDivElement>(null);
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
      className="kv-overlay"
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialogRef}
        className="kv-modal"
        role="dialog"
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
        <div className="kv-modal-body">{children}</div>
        {footer !== undefined && <div className="kv-modal-footer">{footer}</div>}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Toasts

export type ToastTone = 'success' | 'danger' | 'info';
export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}
type Push = (tone: ToastTone, text: string) => void;

const ToastContext = createContext<Push>(() => undefined);
const TOAST_LIFETIME_MS = 4500;

export function ToastHost({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [announcement, setAnnouncement] = useState('');
  const later = useLater();

  // One polite status region for the whole window: busy buttons and progress
  // lists speak through it. The same text twice is read twice.
  const announce = useCallback(
    (text: string) => {
      setAnnouncement('');
      later(() => setAnnouncement(text), 60);
    },
    [later],
  );

  const push = useCallback<Push>(
    (tone, text) => {
      const id = Date.now() + Math.random();
      setToasts((list) => [...list.slice(-3), { id, tone, text }]);
      later(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_LIFETIME_MS);
    },
    [later],
  );

  return (
    <ToastContext.Provider value={push}>
      <AnnouncerContext.Provider value={announce}>
        {children}
        <div className="kv-toasts" aria-live="polite">
          {toasts.map((t) => (
            <div key={t.id} className={joinClasses('kv-toast', `kv-toast-${t.tone}`)}>
              {t.text}
            </div>
          ))}
        </div>
        <div className="kv-sr-only" role="status" aria-live="polite">
          {announcement}
        </div>
      </AnnouncerContext.Provider>
    </ToastContext.Provider>
  );
}

export function useToast(): Push {
  return useContext(ToastContext);
}

// ---------------------------------------------------------------------------
// Brand

export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg className="kv-logo" width={size} height={size} viewBox="0 0 120 120" aria-hidden="true">
      <rect x="14" y="22" width="58" height="44" rx="14" fill="none" stroke="var(--logo-stroke)" strokeWidth="7" />
      <path d="M28 66 L22 80 L40 66" fill="none" stroke="var(--logo-stroke)" strokeWidth="7" strokeLinejoin="round" />
      <rect x="48" y="48" width="58" height="44" rx="14" fill="var(--accent)" />
      <path d="M92 92 L98 104 L80 92 Z" fill="var(--accent)" />
    </svg>
  );
}

export function Wordmark({ size = 18 }: { size?: number }) {
  return (
    <span className="kv-wordmark" style={{ fontSize: size }}>
      Kor<span>vale</span>
    </span>
  );
}

// ---------------------------------------------------------------------------
// Error boundary

interface BoundaryProps {
  fallback: (error: Error, reset: () => void) => ReactNode;
  children?: ReactNode;
}

export class ErrorBoundary extends Component<BoundaryProps, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Korvale UI error', error, info.componentStack);
  }

  reset = () => this.setState({ error: null });

  render() {
    if (this.state.error) return this.props.fallback(this.state.error, this.reset);
    return this.props.children;
  }
}
