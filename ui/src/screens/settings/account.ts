// What the account section and its change dialog decide from the server's key
// list and from the answers of the account commands: pure functions, so the
// rules are tested apart from the screens.

import { errorCode } from '../../i18n/errorText';

export interface KeyEntry {
  id: string;
  name: string;
  kind: string;
  created_at: string;
  last_used_at?: string | null;
  allowed: boolean;
}

export interface KeyList {
  keys: KeyEntry[];
  min?: number;
  password_min: number;
  allowed_authenticators: string;
  has_totp: boolean;
  platform_allowed?: boolean;
  verified: boolean;
}

export type AccountChange = { kind: 'password' } | { kind: 'add'; platform: boolean } | { kind: 'remove'; key: KeyEntry };

/** A proof of presence is trusted by the page for four minutes. */
export const PROOF_LIFETIME_MS = 240_000;

export function proofRecent(provedAt: number, now: number): boolean {
  return provedAt > 0 && now - provedAt < PROOF_LIFETIME_MS;
}

/** Reads the answer of `my_keys`; anything malformed counts as no answer. */
export function readKeyList(raw: unknown): KeyList | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.keys)) return null;
  const keys = r.keys.filter(
    (k): k is KeyEntry => !!k && typeof k === 'object' && typeof (k as KeyEntry).id === 'string' && typeof (k as KeyEntry).name === 'string',
  );
  return {
    keys: keys.map((k) => ({ ...k, allowed: k.allowed === true, kind: typeof k.kind === 'string' ? k.kind : 'fido2' })),
    min: typeof r.min === 'number' ? r.min : undefined,
    password_min: typeof r.password_min === 'number' ? r.password_min : 12,
    allowed_authenticators: typeof r.allowed_authenticators === 'string' ? r.allowed_authenticators : 'yubikey_only',
    has_totp: r.has_totp === true,
    platform_allowed: r.platform_allowed === true,
    verified: r.verified === true,
  };
}

export function signsInByApp(list: KeyList): boolean {
  return list.allowed_authenticators === 'password_totp' && list.has_totp;
}

export function acceptedCount(list: KeyList): number {
  return list.keys.filter((k) => k.allowed).length;
}

/** The number of accepted keys that must stay: the organisation's minimum, and never fewer than one. */
export function keysToKeep(list: KeyList): number {
  return Math.max(list.min ?? 1, 1);
}

export function mayRemove(list: KeyList, key: KeyEntry): boolean {
  return signsInByApp(list) || !key.allowed || acceptedCount(list) - 1 >= keysToKeep(list);
}

export interface ChangeForm {
  needsProof: boolean;
  byApp: boolean;
  current: string;
  code: string;
  newPassword: string;
  confirm: string;
  keyName: string;
}

export function formReady(change: AccountChange, form: ChangeForm, passwordMin: number): boolean {
  const proofReady = !form.needsProof || (form.current !== '' && (!form.byApp || /^\d{6}$/.test(form.code)));
  if (!proofReady) return false;
  if (change.kind === 'password') return form.newPassword.length >= passwordMin && form.newPassword === form.confirm;
  if (change.kind === 'add') return form.keyName.trim() !== '';
  return true;
}

export type FailureRoute =
  | { to: 'field'; field: 'current' | 'code' | 'new'; error: string; clearCode: boolean }
  | { to: 'silent' }
  | { to: 'toast'; error: string };

/** Where a refused proof or change is shown; `proofLost` says the proof must be asked for again. */
export function routeFailure(error: string): { proofLost: boolean; route: FailureRoute } {
  const code = errorCode(error);
  const proofLost = code === 'verification_required';
  if (code === 'invalid_credentials') return { proofLost, route: { to: 'field', field: 'current', error, clearCode: false } };
  if (code === 'invalid_totp' || code === 'totp_required') return { proofLost, route: { to: 'field', field: 'code', error, clearCode: true } };
  if (code === 'password_too_short' || code === 'password_weak' || code === 'password_unchanged') {
    return { proofLost, route: { to: 'field', field: 'new', error, clearCode: false } };
  }
  if (code === 'key_cancelled' || code === 'cancelled') return { proofLost, route: { to: 'silent' } };
  return { proofLost, route: { to: 'toast', error } };
}

/**
 * The warning of the history backup when this sign-in's key does not protect
 * it: a locked backup, the Windows wording, or, for an account that never
 * registered a key, a first key to add rather than one to add again.
 */
export function historyWarningKey(state: string, list: KeyList, windows: boolean): string {
  if (state === 'locked') return 'history.locked';
  if (windows) return 'history.noKeyWindows';
  return list.keys.length === 0 ? 'history.noKeyYet' : 'history.noKey';
}
