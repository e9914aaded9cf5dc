import { describe, expect, it } from 'vitest';
import { formReady, mayRemove, proofRecent, readKeyList, routeFailure, type KeyList } from '../../src/screens/settings/account';

const key = (id: string, allowed = true) => ({ id, name: id, kind: 'yubikey', created_at: '2026-01-01T00:00:00Z', allowed });
const list = (over: Partial<KeyList>): KeyList => ({
  keys: [key('a'), key('b')],
  min: 2,
  password_min: 14,
  allowed_authenticators: 'yubikey_only',
  has_totp: false,
  verified: false,
  ...over,
});

describe('account rules', () => {
  it('trusts a proof for just under four minutes', () => {
    expect(proofRecent(1_000, 1_000 + 239_999)).toBe(true);
    expect(proofRecent(1_000, 1_000 + 240_000)).toBe(false);
    expect(proofRecent(0, 5)).toBe(false);
  });

  it.each([
    ['at the minimum', list({}), 'a', false],
    ['a key not accepted', list({ keys: [key('a'), key('b'), key('c', false)] }), 'c', true],
    ['min missing keeps one', list({ min: undefined, keys: [key('a')] }), 'a', false],
    ['min 0 keeps one', list({ min: 0, keys: [key('a'), key('b')] }), 'a', true],
    ['by app', list({ allowed_authenticators: 'password_totp', has_totp: true, keys: [key('a')] }), 'a', true],
  ])('removal %s', (_, l, id, expected) => {
    expect(mayRemove(l, l.keys.find((k) => k.id === id)!)).toBe(expected);
  });

  it('needs the proof, a long enough matching password, and a non-blank key name', () => {
    const form = { needsProof: true, byApp: true, current: 'pw', code: '12345', newPassword: 'x'.repeat(14), confirm: 'x'.repeat(14), keyName: '  ' };
    expect(formReady({ kind: 'password' }, form, 14)).toBe(false);
    expect(formReady({ kind: 'password' }, { ...form, code: '123456' }, 14)).toBe(true);
    expect(formReady({ kind: 'password' }, { ...form, code: '123456' }, 15)).toBe(false);
    expect(formReady({ kind: 'add', platform: false }, { ...form, needsProof: false }, 14)).toBe(false);
    expect(formReady({ kind: 'remove', key: key('a') }, { ...form, needsProof: false }, 14)).toBe(true);
  });

  it.each([
    ['invalid_credentials', false, 'field'],
    ['invalid_totp', false, 'field'],
    ['password_weak\u001fdetail', false, 'field'],
    ['key_cancelled', false, 'silent'],
    ['verification_required', true, 'toast'],
    ['min_keys', false, 'toast'],
  ])('routes %s', (error, lost, to) => {
    const r = routeFailure(error);
    expect(r.proofLost).toBe(lost);
    expect(r.route.to).toBe(to);
  });

  it('reads a malformed key list as no answer', () => {
    expect(readKeyList(null)).toBeNull();
    expect(readKeyList({ keys: 'x' })).toBeNull();
    expect(readKeyList({ keys: [{ id: 'a', name: 'A', allowed: true }], verified: true })?.verified).toBe(true);
  });
});
