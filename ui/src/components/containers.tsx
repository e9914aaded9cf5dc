// Containers and notes: cards, badges, callouts, initials avatars and the
// empty state of a list or pane.

import { useEffect, useState, type ReactNode } from 'react';
import { avatarColor, avatarInitials } from './avatarColor';
import { joinClasses } from './classes';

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
  id,
  children,
}: {
  tone?: CalloutTone;
  icon?: ReactNode;
  title?: ReactNode;
  role?: 'note' | 'alert' | 'status';
  /** For a form's error: the id its field names in `aria-describedby`. */
  id?: string;
  children?: ReactNode;
}) {
  return (
    <div
      id={id}
      className={joinClasses('kv-callout', `kv-callout-${tone}`)}
      role={role ?? (tone === 'danger' ? 'alert' : 'note')}
    >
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
