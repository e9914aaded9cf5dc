import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { DICTIONARIES, makeFormatDate, makeFormatNumber, makeT, type TFunction } from './i18n';

export interface I18nContextValue {
  lang: string;
  t: TFunction;
  formatDate: (value: Date | string | number | null | undefined, time?: boolean) => string;
  formatNumber: (n: number) => string;
}

const I18nContext = createContext<I18nContextValue | null>(null);

export function I18nProvider({
  lang,
  dictionaries = DICTIONARIES,
  children,
}: {
  lang: string;
  dictionaries?: Record<string, Record<string, string>>;
  children?: ReactNode;
}) {
  const value = useMemo<I18nContextValue>(
    () => ({ lang, t: makeT(lang, dictionaries), formatDate: makeFormatDate(lang), formatNumber: makeFormatNumber(lang) }),
    [lang, dictionaries],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nContextValue {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error('useI18n outside I18nProvider');
  return ctx;
}
