// Toasts: the host that shows short notices for a while and owns the window's
// polite status region, and the hook that pushes a notice.

import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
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
