// Small helpers shared by the screens.

import { useCallback, useEffect, useRef } from 'react';
import { UiBackend, errorString } from '../backend/UiBackend';
import type { DeviceStatus } from '../backend/types';
import { useToast } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { error_text } from '../i18n/errorText';

/** Keeps only the digits of a typed or pasted code, at most six. */
export function sixDigits(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6);
}

export function isMac(info: DeviceStatus | null | undefined): boolean {
  return info?.platform === 'macos';
}

/**
 * Turns a raw error string into the sentence of the current language; with
 * the device's `platform`, into the sentence that is true on it.
 */
export function useErrorText(platform?: string | null): (error: string | null | undefined) => string | null {
  const { t } = useI18n();
  return useCallback((error) => (error ? error_text(t, error, platform) : null), [t, platform]);
}

export { errorString };

/**
 * Signs out of the account. A failure of the backend still leaves this device
 * signed out; its error string is returned (for example when the server did
 * not confirm the sign-out), null otherwise.
 */
export async function signOutQuietly(): Promise<string | null> {
  try {
    await UiBackend.signOut();
    return null;
  } catch (err) {
    return errorString(err);
  }
}

/** Signs out and tells the user, in a toast, when the server did not confirm it. */
export function useSignOut(): () => Promise<void> {
  const toast = useToast();
  const errorText = useErrorText();
  return useCallback(async () => {
    const failed = await signOutQuietly();
    if (failed) toast('info', errorText(failed) ?? failed);
  }, [toast, errorText]);
}

/** A flag that turns false when the component goes away. */
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/** Length in Unicode code points. */
export function codePoints(s: string): number {
  return Array.from(s).length;
}

export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
