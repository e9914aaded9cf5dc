// What the update banner and the settings' updates section show for an
// update status: pure functions of the status record, so both views agree.

import type { UpdateStatus } from '../backend/types';
import { NO_DATE, formatInstant, systemHourCycle, timeOfDayFormat, type HourCycle, type TFunction } from '../i18n/i18n';

export interface OfferedUpdate {
  version: string;
  severity: string;
  notes: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const time = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/**
 * Reads a status as the native side sends it; a member that is absent or of
 * another type counts as empty. Anything but an object gives null.
 */
export function readUpdateStatus(value: unknown): UpdateStatus | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const a = v.available;
  let available: OfferedUpdate | null = null;
  if (a && typeof a === 'object' && !Array.isArray(a)) {
    const o = a as Record<string, unknown>;
    if (text(o.version) !== '') available = { version: text(o.version), severity: text(o.severity), notes: text(o.notes) };
  }
  return {
    supported: v.supported === true,
    installed: text(v.installed),
    policy: text(v.policy),
    available,
    status: text(v.status),
    error: textOrNull(v.error),
    last_check: time(v.last_check),
    auto_at: time(v.auto_at),
  };
}

/** Security and critical updates alike are urgent; only "normal" is not. */
export function isUrgent(update: OfferedUpdate): boolean {
  return update.severity !== 'normal';
}

function sameLocalDate(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Hour and minute when `ms` falls on today's local date, else the weekday with them. */
export function formatUpdateTime(ms: number, lang: string, now: number = Date.now(), hourCycle: HourCycle = systemHourCycle): string {
  const today = sameLocalDate(new Date(ms), new Date(now));
  return formatInstant(timeOfDayFormat(lang, hourCycle, !today), ms);
}

const weekdayFormats = new Map<string, Intl.DateTimeFormat>();

/**
 * The sentence of an automatic install at `ms`: "It installs by itself at
 * 12:02 AM." today, "It installs by itself on Thursday at 12:02 AM." on
 * another day; the time written as every screen writes it.
 */
export function autoInstallText(t: TFunction, ms: number, lang: string, now: number = Date.now(), hourCycle: HourCycle = systemHourCycle): string {
  const time = formatInstant(timeOfDayFormat(lang, hourCycle), ms);
  if (time === NO_DATE || sameLocalDate(new Date(ms), new Date(now))) return t('upd.auto', { when: time });
  let weekday = weekdayFormats.get(lang);
  if (!weekday) {
    weekday = new Intl.DateTimeFormat(lang === 'fr' ? 'fr' : 'en', { weekday: 'long' });
    weekdayFormats.set(lang, weekday);
  }
  return t('upd.autoDay', { day: weekday.format(ms), time });
}

export interface BannerView {
  urgent: boolean;
  /** The strip takes the urgent look: an urgent update, or a failed install. */
  alarming: boolean;
  installing: boolean;
  text: string;
  /** Null when the IT department installs. */
  button: { label: string; primary: boolean } | null;
}

export interface ViewTexts {
  t: TFunction;
  lang: string;
  now?: number;
  /** Phone builds name the install differently. */
  phone?: boolean;
}

/** The banner for a status, or null when it hides. `busy`: the banner's own install runs. */
export function bannerView(status: UpdateStatus | null, busy: boolean, { t, lang, now, phone }: ViewTexts): BannerView | null {
  if (!status || !status.supported || !status.available) return null;
  const { version } = status.available;
  const urgent = isUrgent(status.available);
  const failed = status.status === 'failed';
  const installing = status.status === 'installing' || busy;
  let line: string;
  if (installing) {
    line = t(phone ? 'upd.installingPhone' : 'upd.installing', { version });
  } else {
    if (failed && status.error) line = t('upd.failed', { version, error: status.error });
    else line = t(urgent ? 'upd.availableSecurity' : 'upd.available', { version });
    if (status.policy === 'it') line += ' ' + t('upd.it');
    else if (status.auto_at !== null && !failed) line += ' ' + autoInstallText(t, status.auto_at, lang, now);
  }
  return {
    urgent,
    alarming: urgent || failed,
    installing,
    text: line,
    button: status.policy === 'it' ? null : { label: installLabel(status, t, phone), primary: urgent },
  };
}

export function installLabel(status: UpdateStatus, t: TFunction, phone = false): string {
  if (status.status === 'failed') return t('upd.retry');
  return t(phone ? 'upd.installPhone' : 'upd.install');
}

/**
 * The status line of the updates section (first match wins), or null.
 * `checking`: the section's own check is running.
 */
export function statusLine(status: UpdateStatus, checking: boolean, t: TFunction): string | null {
  if (status.status === 'checking' || checking) return t('upd.checking');
  if (status.status === 'failed' && status.error) {
    if (status.available) return t('upd.failed', { version: status.available.version, error: status.error });
    return t('upd.checkFailed', { error: status.error });
  }
  if (status.status === 'up_to_date') return t('upd.upToDate');
  return null;
}

/** "Last check: …" after the status line, when a check is known and none runs. */
export function lastCheckText(status: UpdateStatus, checking: boolean, { t, lang, now }: ViewTexts): string | null {
  if (status.last_check === null || checking || status.status === 'checking') return null;
  return t('upd.lastCheck', { when: formatUpdateTime(status.last_check, lang, now) });
}
