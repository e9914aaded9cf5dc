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

export { useLater };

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
  ...rest
}: ButtonProps) {
  const hasChildren = children !== undefined && children !== null && children !== false && children !== '';
  return (
    <button
      {...rest}
      type={type}
      className={joinClasses('kv-btn', `kv-btn-${variant}`, size === 'sm' && 'kv-btn-sm', className)}
      disabled={disabled || loading}
    >
      {loading ? <span className="kv-spinner" aria-hidden="true" /> : icon}
      {hasChildren && <span>{children}</span>}
    </button>
  );
}

export interface FieldProps {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  inline?: boolean;
  children: (id: string) => ReactNode;
}

export function Field({ label, hint, error, inline, children }: FieldProps) {
  const id = useId();
  return (
    <div className={joinClasses('kv-field', inline && 'kv-field-inline', !!error && 'kv-field-error')}>
      {label !== undefined && (
        <label className="kv-label" htmlFor={id}>
          {label}
        </label>
      )}
      {children(id)}
      {error ? <div className="kv-error-text">{error}</div> : hint ? <div className="kv-hint">{hint}</div> : null}
    </div>
  );
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input {...rest} className={joinClasses('kv-input', className)} />;
}

/** A password input that browsers and password managers treat as a new password. */
export function NewPasswordInput({ id, ...rest }: Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'autoComplete'>) {
  return <TextInput id={id} type="password" autoComplete="new-password" {...rest} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea {...rest} className={joinClasses('kv-input kv-textarea', className)} />;
}

export function Select({ className, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return <select {...rest} className={joinClasses('kv-input kv-select', className)} />;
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
    <div className={joinClasses('kv-switch-row', disabled && 'kv-disabled')}>
      <div className="kv-switch-text">
        <label className="kv-switch-label" htmlFor={id}>
          {label}
        </label>
        {description !== undefined && <div className="kv-hint">{description}</div>}
      </div>
      <button
        id={id}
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
  return (
    <div className="kv-segmented" role="radiogroup" aria-label={ariaLabel}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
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

export function Callout({
  tone = 'info',
  icon,
  title,
  children,
}: {
  tone?: CalloutTone;
  icon?: ReactNode;
  title?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className={joinClasses('kv-callout', `kv-callout-${tone}`)} role="note">
      {icon !== undefined && <span className="kv-callout-icon">{icon}</span>}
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
  children?: ReactNode;
}

const FOCUSABLE = 'input, select, textarea, button:not(.kv-modal-close)';

export function Modal({ open, onClose, title, description, footer, width = 520, children }: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const titleId = useId();

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const first = dialogRef.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCloseRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (previous && typeof previous.focus === 'function') previous.focus();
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
        aria-labelledby={title !== undefined ? titleId : undefined}
        style={{ maxWidth: width }}
      >
        <div className="kv-modal-header">
          <div>
            {title !== undefined && (
              <h2 className="kv-modal-title" id={titleId}>
                {title}
              </h2>
            )}
            {description !== undefined && <p className="kv-card-desc">{description}</p>}
          </div>
          <button type="button" className="kv-modal-close" aria-label="Close" onClick={() => onCloseRef.current()}>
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
  const later = useLater();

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
      {children}
      <div className="kv-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={joinClasses('kv-toast', `kv-toast-${t.tone}`)}>
            {t.text}
          </div>
        ))}
      </div>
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
