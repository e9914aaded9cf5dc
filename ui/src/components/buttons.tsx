// The button of every screen: its variants, sizes, icon and busy state.

import { useEffect, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { joinClasses } from './classes';
import { useAnnounce } from './announce';
import { useComponentTexts } from './texts';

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
