// Text lookup, date and number formats, and the platform guess.

import { en } from './en';

export const LANGUAGES = ['en', 'fr'] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = 'en';
export const LANGUAGE_NAMES: Record<Language, string> = { en: 'English', fr: 'Français' };

/** The texts always at hand: English (see dictionaries.ts for the others). */
export const DICTIONARIES: Record<string, Record<string, string>> = { en };

export function isLanguage(v: unknown): v is Language {
  return typeof v === 'string' && (LANGUAGES as readonly string[]).includes(v);
}

export function languageInForce(v: unknown): Language {
  return isLanguage(v) ? v : DEFAULT_LANGUAGE;
}

export function localeOf(lang: string): string {
  return lang === 'fr' ? 'fr-FR' : 'en-GB';
}

export type Vars = Record<string, string | number | boolean | null | undefined>;
export type TFunction = (key: string, vars?: Vars) => string;

/** Builds the text function of a language over a set of dictionaries. */
export function makeT(lang: string, dictionaries: Record<string, Record<string, string>> = DICTIONARIES): TFunction {
  const own = dictionaries[lang] ?? {};
  const english = dictionaries.en ?? {};
  return (key, vars) => {
    let text = Object.prototype.hasOwnProperty.call(own, key)
      ? own[key]
      : Object.prototype.hasOwnProperty.call(english, key)
        ? english[key]
        : key;
    if (!vars) return text;
    // One pass: a value holding "{name}" is shown as it is, never filled in.
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
      const value = Object.prototype.hasOwnProperty.call(vars, name) ? vars[name] : undefined;
      return value === undefined ? whole : String(value);
    });
  };
}

/** A text someone chose, set in a sentence between FSI and PDI: its direction cannot reorder the sentence. */
export function isolate(text: string): string {
  return `\u2068${text}\u2069`;
}

/**
 * A name someone chose (a device's), as every sentence and list shows it:
 * isolated and between the language's quotation marks, so that it never
 * reads as the program's own words.
 */
export function quoteName(t: TFunction, text: string): string {
  return t('name.quoted', { name: isolate(text) });
}

/** What a date that cannot be shown shows instead. */
export const NO_DATE = '—';

/** A time through `format`, or NO_DATE for a time no date can hold: never throws. */
export function formatInstant(format: Intl.DateTimeFormat, ms: number): string {
  if (typeof ms !== 'number' || Number.isNaN(new Date(ms).getTime())) return NO_DATE;
  return format.format(ms);
}

/** A 12-hour clock with AM and PM, or a 24-hour one. */
export type HourCycle = 'h12' | 'h23';

/** The clock a locale reads the time with; a locale the platform does not know reads 24 hours. */
export function hourCycleOf(locale: string | undefined): HourCycle {
  try {
    const cycle = new Intl.DateTimeFormat(locale, { hour: 'numeric' }).resolvedOptions().hourCycle;
    return cycle === 'h11' || cycle === 'h12' ? 'h12' : 'h23';
  } catch {
    return 'h23';
  }
}

/**
 * The clock of this computer: the web view takes its locale from the system's
 * settings, so the time reads the way the rest of the desktop shows it,
 * whatever the interface language.
 */
export const systemHourCycle: HourCycle = hourCycleOf(
  typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : undefined,
);

const timeOfDayFormats = new Map<string, Intl.DateTimeFormat>();

/**
 * The time of day as every screen writes it: the language's words on the
 * system's clock, "13:06" or "1:06 PM"; `weekday` puts the day's name first.
 */
export function timeOfDayFormat(lang: string, hourCycle: HourCycle = systemHourCycle, weekday = false): Intl.DateTimeFormat {
  const key = `${lang}/${hourCycle}/${weekday ? 'weekday' : ''}`;
  let format = timeOfDayFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(lang === 'fr' ? 'fr' : 'en', {
      ...(weekday ? { weekday: 'long' } : {}),
      hour: hourCycle === 'h12' ? 'numeric' : '2-digit',
      minute: '2-digit',
      hourCycle,
    });
    timeOfDayFormats.set(key, format);
  }
  return format;
}

const TIME_PARTS: ReadonlySet<string> = new Set(['hour', 'minute', 'dayPeriod']);

/**
 * A date with its time of day: the locale's medium date, joined to the time
 * the way the locale joins them, with the time written as every screen writes
 * it (`timeOfDayFormat`), so "16 Dec 2026, 7:45 PM" reads like "7:45 PM".
 */
function dateWithTimeFormat(lang: string, hourCycle: HourCycle): (ms: number) => string {
  const joined = new Intl.DateTimeFormat(localeOf(lang), { dateStyle: 'medium', timeStyle: 'short', hourCycle: 'h23' });
  const time = timeOfDayFormat(lang, hourCycle);
  return (ms) => {
    const parts = joined.formatToParts(ms);
    const first = parts.findIndex((p) => TIME_PARTS.has(p.type));
    if (first < 0) return joined.format(ms);
    let last = first;
    for (let i = first; i < parts.length; i++) if (TIME_PARTS.has(parts[i].type)) last = i;
    const text = (list: Intl.DateTimeFormatPart[]) => list.map((p) => p.value).join('');
    return text(parts.slice(0, first)) + time.format(ms) + text(parts.slice(last + 1));
  };
}

export function makeFormatDate(lang: string, hourCycle: HourCycle = systemHourCycle) {
  const dateOnly = new Intl.DateTimeFormat(localeOf(lang), { dateStyle: 'medium' });
  const withTime = dateWithTimeFormat(lang, hourCycle);
  return (value: Date | string | number | null | undefined, time = true): string => {
    if (value === null || value === undefined || value === '') return NO_DATE;
    const d = value instanceof Date ? value : new Date(value);
    if (Number.isNaN(d.getTime()) || d.getFullYear() < 2000) return NO_DATE;
    return time ? withTime(d.getTime()) : formatInstant(dateOnly, d.getTime());
  };
}

export function makeFormatNumber(lang: string) {
  const nf = new Intl.NumberFormat(localeOf(lang));
  return (n: number): string => nf.format(n);
}

// Platform guess, made once when the page loads.
export type PhonePlatform = 'android' | 'ios' | null;

export function guessPhonePlatform(search: string, userAgent: string): PhonePlatform {
  const param = new URLSearchParams(search).get('platform') ?? '';
  if (param.includes('android') || userAgent.includes('Android')) return 'android';
  if (param.includes('ios') || userAgent.includes('iPhone') || userAgent.includes('iPad')) return 'ios';
  return null;
}

export const phonePlatform: PhonePlatform =
  typeof window !== 'undefined' && typeof navigator !== 'undefined'
    ? guessPhonePlatform(window.location?.search ?? '', navigator.userAgent ?? '')
    : null;
export const isPhone = phonePlatform !== null;

/** The key followed by "_fp" on Android, unchanged elsewhere. */
export function platformKey(key: string, platform: PhonePlatform = phonePlatform): string {
  return platform === 'android' ? `${key}_fp` : key;
}
