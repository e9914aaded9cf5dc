import { describe, expect, it } from 'vitest';
import { progressRows, softwareKey } from '../../src/screens/onboarding/OnboardingLayout';
import { groupSecret } from '../../src/screens/signin/TotpSetup';
import { greetingKey } from '../../src/screens/signin/keyTexts';
import type { AuthState } from '../../src/backend/types';
import { qrMatrix } from '../../src/screens/signin/TotpQrCode';
import { sixDigits } from '../../src/screens/common';
import { pinFloor } from '../../src/screens/KeyPromptDialog';
import { avatarColor, avatarInitials } from '../../src/components/avatarColor';

const view = (busy: boolean, done: string[]) =>
  progressRows(busy, done)
    .map((r) => `${r.step}${r.ok ? '+' : ''}${r.warn ? '!' : ''}${r.current ? '*' : ''}`)
    .join(' ');

describe('enrollment step list', () => {
  // Each word names the step that begins: the last one named runs, those before it are done.
  it.each([
    [true, [], 'tunnel* key attestation certificate done'],
    [true, ['tunnel'], 'tunnel* key attestation certificate done'],
    [true, ['tunnel', 'key'], 'tunnel+ key* attestation certificate done'],
    // Without an attestation step (macOS) the row goes once a later step begins.
    [true, ['tunnel', 'key', 'certificate'], 'tunnel+ key+ certificate* done'],
    [true, ['tunnel', 'key', 'certificate', 'done'], 'tunnel+ key+ certificate+ done+'],
    [false, ['tunnel', 'key', 'certificate', 'done'], 'tunnel+ key+ certificate+ done+'],
    // A failure while the key is made: the key is not ticked, nothing spins.
    [false, ['tunnel', 'key'], 'tunnel+ key attestation certificate done'],
    [true, ['tunnel', 'key', 'attestation'], 'tunnel+ key+ attestation* certificate done'],
    [true, ['tunnel', 'key', 'attestation', 'certificate'], 'tunnel+ key+ attestation+ certificate* done'],
    [true, ['tunnel', 'key', 'attestation', 'attestation_failed'], 'tunnel+ key+ attestation! certificate* done'],
    [true, ['tunnel', 'key', 'attestation_failed', 'certificate'], 'tunnel+ key+ attestation! certificate* done'],
    [false, ['tunnel', 'key', 'attestation', 'certificate', 'done'], 'tunnel+ key+ attestation+ certificate+ done+'],
  ])('busy %s after %j', (busy, done, expected) => {
    expect(view(busy, done)).toBe(expected);
  });
});

describe('where the device key is kept', () => {
  // Only a key really held by a security chip may be described as such.
  it.each([
    [{ key_storage: 'file', key_protection: null }, true],
    [{ key_storage: 'secure-enclave', key_protection: null }, false],
    [{ key_storage: 'secure-enclave', key_protection: 'secure-enclave' }, false],
    [{ key_storage: null, key_protection: 'software' }, true],
    [{ key_storage: undefined, key_protection: 'tpm-attested' }, false],
  ])('%j', (info, expected) => {
    expect(softwareKey(info as never)).toBe(expected);
  });
});

describe('small rules of the forms', () => {
  it.each([
    ['12 34-567', '123456'],
    [' 1a2b3c4d5e6f7 ', '123456'],
    ['12345', '12345'],
  ])('code %j keeps %j', (typed, kept) => expect(sixDigits(typed)).toBe(kept));

  it('groups a TOTP key by four', () => {
    expect(groupSecret('JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP')).toBe('JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP');
    expect(groupSecret('ABCDEF')).toBe('ABCD EF');
  });

  it('asks for at least four PIN characters', () => {
    const req = (min_length: number) => ({ new: false, retries: null, wrong: false, min_length, fingerprint_blocked: false });
    expect(pinFloor(req(6))).toBe(6);
    expect(pinFloor(req(2))).toBe(4);
    expect(pinFloor({ ...req(0), min_length: undefined as unknown as number })).toBe(4);
  });

  it('encodes a key URI as a QR symbol of the smallest version at level M', () => {
    // At level M in byte mode version 4 (33 modules) holds 62 bytes and version 5 (37) 84.
    expect(qrMatrix('x'.repeat(62)).length).toBe(33);
    expect(qrMatrix('x'.repeat(63)).length).toBe(37);
    expect(qrMatrix('x'.repeat(84)).length).toBe(37);
    expect(qrMatrix('x'.repeat(85)).length).toBe(41);
    // One byte per UTF-16 unit: "é" counts as one byte, not two.
    expect(qrMatrix('é'.repeat(62)).length).toBe(33);
  });

  it.each([
    ['Camille Martin', 'CM'],
    ['  nina   laurent  dupont ', 'NL'],
    ['hugo', 'H'],
    ['   ', '?'],
    ['', '?'],
  ])('initials of %j', (name, expected) => expect(avatarInitials(name)).toBe(expected));

  it('colours a name the same way every time, away from purple', () => {
    expect(avatarColor('Camille Martin')).toBe(avatarColor('Camille Martin'));
    expect(avatarColor('a')).toBe('hsl(97, 55%, 30%)');
  });
});

describe('the sign-in greeting', () => {
  const auth = (over: Partial<AuthState>): AuthState => ({
    username: 'c', display_name: 'C', has_password: true, key_count: 2, registration_open: false, rp_id: 'x',
    allowed_authenticators: 'fido2', password_min: 14, min_keys: 1, has_totp: false, password_must_change: false,
    passwordless: false, ...over,
  });
  it.each([
    [{}, 'signin.title'],
    [{ key_count: 0, has_totp: true }, 'signin.title'],
    // no second factor yet: this is the account's first sign-in
    [{ key_count: 0 }, 'signin.titleFirst'],
    [{ key_count: 0, password_must_change: true }, 'signin.titleFirst'],
  ])('%o greets with %s', (over, key) => {
    expect(greetingKey(auth(over))).toBe(key);
  });
});
