// Turns a UI error string (a code, or a code, U+001F and a detail) into the
// sentence shown to the user.

import type { TFunction } from './i18n';

const SEP = '\u001f';
const NETWORK_PHRASES = ['timed out', 'unreachable', 'does not answer', 'cannot be reached', 'connection'];
const GENERIC_LIMIT = 160;

/** Splits an error string into its code and optional detail. */
export function splitError(error: string): { code: string; detail: string | undefined } {
  const parts = error.split(SEP);
  return { code: parts[0], detail: parts.length > 1 ? parts[1] : undefined };
}

/** The code part of an error string. */
export function errorCode(error: string): string {
  return splitError(error).code;
}

export function tpmAdminHint(t: TFunction, detail: string): string {
  if (detail.includes('administrator: false') && (detail.includes('0x80280084') || detail.includes('0x80280095'))) {
    return ' ' + t('err.tpm_run_as_admin');
  }
  return '';
}

/**
 * The endings of an error's text written for one platform, tried in order
 * before the common text: a Linux computer keeps its keys in software, and
 * only a Windows PC is called "this PC".
 */
const PLATFORM_ENDINGS = new Map<string, readonly string[]>([
  ['linux', ['_linux', '_computer']],
  ['macos', ['_computer']],
]);

/** The key of an error's text on `platform`: its own variant where there is one. */
export function errorKey(t: TFunction, code: string, platform?: string | null): string {
  for (const ending of PLATFORM_ENDINGS.get(platform ?? '') ?? []) {
    const key = `err.${code}${ending}`;
    if (t(key) !== key) return key;
  }
  return `err.${code}`;
}

export function error_text(t: TFunction, error: string, platform?: string | null): string {
  const { code, detail } = splitError(error);
  const key = errorKey(t, code, platform);
  const text = t(key);
  if (text !== key) {
    if (!detail) return text;
    return `${text} ${t('err.detail', { detail })}${tpmAdminHint(t, detail)}`;
  }
  const lower = code.toLowerCase();
  if (NETWORK_PHRASES.some((p) => lower.includes(p))) return t('err.unreachable');
  const shown = code.length > GENERIC_LIMIT ? code.slice(0, GENERIC_LIMIT) + '…' : code;
  return t('err.generic', { detail: shown });
}

/** Namespace form used by the screens: `ui.error_text(t, error)`. */
export const ui = { error_text };
