import { createContext, useContext } from 'react';

/** Reads a short text out to assistive technology, politely. */
export type Announce = (text: string) => void;

export const AnnouncerContext = createContext<Announce>(() => undefined);

/** The announce operation of the nearest ToastHost; outside one it does nothing. */
export function useAnnounce(): Announce {
  return useContext(AnnouncerContext);
}
