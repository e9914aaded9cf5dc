import { createContext, useContext, useMemo, type ReactNode } from 'react';

/** The few words the shared components say themselves; the page gives them in its language. */
export interface ComponentWords {
  /** The accessible name of a dialog's close button. */
  close: string;
  /** Read out when a button starts working. */
  busy: string;
  /** The accessible name of a spinner that stands for a whole screen. */
  loading: string;
}

const ENGLISH: ComponentWords = { close: 'Close', busy: 'Please wait…', loading: 'Loading…' };
const WordsContext = createContext<ComponentWords>(ENGLISH);

export function ComponentTexts({ close, busy, loading, children }: ComponentWords & { children?: ReactNode }) {
  const value = useMemo(() => ({ close, busy, loading }), [close, busy, loading]);
  return <WordsContext.Provider value={value}>{children}</WordsContext.Provider>;
}

export function useComponentTexts(): ComponentWords {
  return useContext(WordsContext);
}
