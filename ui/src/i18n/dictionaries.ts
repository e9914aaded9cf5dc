// The texts of each language: English comes with the first load (it is also
// the fallback of every other language); another language's texts load with
// their own code the first time that language is in force.

import { useSyncExternalStore } from 'react';
import { en } from './en';
import type { Language } from './i18n';

type Dictionary = Record<string, string>;

const LOADERS: Record<Exclude<Language, 'en'>, () => Promise<Dictionary>> = {
  fr: () => import('./fr').then((m) => m.fr),
};

let loaded: Partial<Record<Language, Dictionary>> = { en };
const loading = new Map<Language, Promise<void>>();
const listeners = new Set<() => void>();

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

/**
 * Loads the texts of `lang` once; resolves when they are there. A failed load
 * leaves English in force and is tried again the next time.
 */
export function loadLanguage(lang: Language): Promise<void> {
  if (lang === 'en' || loaded[lang]) return Promise.resolve();
  let pending = loading.get(lang);
  if (!pending) {
    pending = LOADERS[lang]().then(
      (texts) => {
        loaded = { ...loaded, [lang]: texts };
        for (const l of listeners) l();
      },
      () => undefined,
    );
    pending.finally(() => loading.delete(lang));
    loading.set(lang, pending);
  }
  return pending;
}

/** The dictionaries loaded so far, as they change. */
export function useDictionaries(): Record<string, Dictionary> {
  return useSyncExternalStore(subscribe, () => loaded as Record<string, Dictionary>);
}
