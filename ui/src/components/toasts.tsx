// Toasts: the host that shows short notices for a while and owns the window's
// polite status region, and the hook that pushes a notice.

import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from 'react';
import { AnnouncerContext } from './announce';
import { joinClasses } from './classes';
import { useLater } from './useLater';

export type ToastTone = 'success' | 'danger' | 'info';
export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}
type Push = (tone: ToastTone, text: string) => void;

const ToastContext = createContext<Push>(() => undefined);
const TOAST_LIFETIME_MS = 4500;
// An announcement stays in the status region for a while after it was read;
// past the cap the oldest goes first.
const ANNOUNCEMENT_LIFETIME_MS = 10_000;
const MAX_ANNOUNCEMENTS = 12;

interface Announcement {
  id: number;
  text: string;
}

export function ToastHost({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [announcements, setAnnouncements] = useState<Announcement[]>([]);
  const nextAnnouncement = useRef(0);
  const later = useLater();

  // One polite status region for the whole window: busy buttons, progress
  // lists and arriving messages speak through it. Each announcement is a node
  // of its own added to the region, so that several in the same moment are
  // all read, in order, and the same text twice is read twice.
  const announce = useCallback(
    (text: string) => {
      if (!text) return;
      const id = ++nextAnnouncement.current;
      setAnnouncements((list) => [...list.slice(1 - MAX_ANNOUNCEMENTS), { id, text }]);
      later(() => setAnnouncements((list) => list.filter((a) => a.id !== id)), ANNOUNCEMENT_LIFETIME_MS);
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
        <div className="kv-sr-only" role="status" aria-live="polite" aria-atomic="false" aria-relevant="additions">
          {announcements.map((a) => (
            <p key={a.id}>{a.text}</p>
          ))}
        </div>
      </AnnouncerContext.Provider>
    </ToastContext.Provider>
  );
}

export function useToast(): Push {
  return useContext(ToastContext);
}
