// Which text variant the sign-in and key-setup forms show on each platform.

import type { AuthState, DeviceStatus } from '../../backend/types';
import { isPhone, phonePlatform, platformKey } from '../../i18n/i18n';

/** Whether a platform authenticator (Windows Hello, a phone's fingerprint) may be offered. */
export function platformAuthenticator(info: DeviceStatus, auth: AuthState | null): boolean {
  const platform = info.platform;
  if (platform !== 'windows' && platform !== 'android') return false;
  if (!auth) return false;
  if (typeof auth.platform_allowed === 'boolean') return auth.platform_allowed;
  return (
    platform === 'windows' &&
    (auth.allowed_authenticators === 'fido2_or_windows_hello' || auth.allowed_authenticators === 'password_totp')
  );
}

/**
 * The password step's greeting: "Welcome back" only for an account that has
 * signed in before. One without a key or an authenticator app never has: the
 * first sign-in is where the second factor is registered.
 */
export function greetingKey(auth: AuthState | null): string {
  const first = !!auth && auth.key_count === 0 && !auth.has_totp;
  return first ? 'signin.titleFirst' : 'signin.title';
}

export interface KeyTextKeys {
  title: string;
  quickNote: string;
  subtitle: string;
  retry: string;
  passwordSubtitle: string;
  keyNote: string;
  newkeyDesc: string;
}

export function keyTextKeys(info: DeviceStatus, hello: boolean, totpOnly: boolean): KeyTextKeys {
  const mac = info.platform === 'macos';
  let subtitle: string;
  if (mac) subtitle = 'key.subtitle_mac';
  else if (isPhone) subtitle = hello && phonePlatform === 'android' ? 'key.subtitle_phone_fp' : 'key.subtitle_phone';
  else subtitle = hello ? 'key.subtitleHello' : 'key.subtitle';
  return {
    title: hello ? 'key.titleHello' : 'key.title',
    quickNote: hello ? platformKey('quick.noteHello') : 'quick.note',
    subtitle,
    retry: hello ? 'key.retryHello' : 'key.retry',
    passwordSubtitle: totpOnly ? 'signin.subtitleTotp' : hello ? platformKey('signin.subtitleHello') : 'signin.subtitle',
    keyNote: totpOnly ? 'signin.keyNoteTotp' : hello ? platformKey('signin.keyNoteHello') : 'signin.keyNote',
    newkeyDesc: hello ? platformKey('newkey.descHello') : 'newkey.desc',
  };
}
