// Each text a Linux computer shows must be true on it: it has no TPM in use,
// no Windows Hello, it is not a PC or a Mac, and a page says nothing of a
// list it has not read yet.
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { fr } from '../../src/i18n/fr';
import { makeT } from '../../src/i18n/i18n';
import { error_text } from '../../src/i18n/errorText';
import { progressRows, provesKeyInChip } from '../../src/screens/onboarding/OnboardingLayout';
import { nextStepKey } from '../../src/screens/onboarding/ServerSetupScreen';
import { historyWarningKey, type KeyList } from '../../src/screens/settings/account';

const dictionaries = { en, fr };
const WINDOWS_OR_TPM = /\bPC\b|TPM dans le BIOS|BIOS\/UEFI|Windows|this Mac|ce Mac/;

describe('TextsTrueOnLinux', () => {
  const steps = (busy: boolean, words: string[], platform: string, software: boolean) =>
    progressRows(busy, words, provesKeyInChip(platform, software)).map((r) => r.step).join(' ');

  // Only a key in a Windows PC's TPM is proved; a software key, on any system, is not.
  it.each([
    [true, [], 'linux', true, 'tunnel key certificate done'],
    [true, ['tunnel', 'key'], 'linux', true, 'tunnel key certificate done'],
    // a failure while the key is made keeps the list as it was: still no proof
    [false, ['tunnel', 'key'], 'linux', true, 'tunnel key certificate done'],
    [false, ['tunnel'], 'windows', true, 'tunnel key certificate done'],
    [true, [], 'macos', false, 'tunnel key certificate done'],
    [true, [], 'windows', false, 'tunnel key attestation certificate done'],
    // a step the native side names is shown whatever the platform
    [true, ['tunnel', 'key', 'attestation_failed'], 'linux', true, 'tunnel key attestation certificate done'],
  ])('enrollment steps, busy %s after %j on %s (software %s)', (busy, words, platform, software, expected) => {
    expect(steps(busy, words, platform, software)).toBe(expected);
  });

  it.each(['en', 'fr'])('%s: the errors of enrollment and setup tell the truth on Linux', (lang) => {
    const t = makeT(lang, dictionaries);
    for (const code of ['console_unreachable', 'policy_software_keystore', 'policy_tpm_attestation', 'policy_trusted_ek', 'attestation_failed']) {
      const linux = error_text(t, code, 'linux');
      expect(linux, code).not.toMatch(WINDOWS_OR_TPM);
      expect(linux, code).not.toMatch(/Enable the TPM|Activez le TPM|is in its TPM|bien dans son TPM/);
      // the same code elsewhere keeps its own text; a detail still follows
      expect(error_text(t, `${code}\u001fstep 2`, 'linux')).toContain('step 2');
    }
    expect(error_text(t, 'console_unreachable', 'linux')).toContain(lang === 'en' ? 'this computer' : 'cet ordinateur');
    expect(error_text(t, 'console_unreachable', 'macos')).toContain(lang === 'en' ? 'this computer' : 'cet ordinateur');
    expect(error_text(t, 'console_unreachable', 'windows')).toContain(lang === 'en' ? 'this PC' : 'ce PC');
    expect(error_text(t, 'policy_software_keystore', 'windows')).toContain('BIOS/UEFI');
    // a platform name the page does not know is not a key to anything
    expect(error_text(t, 'console_unreachable', '__proto__')).toBe(t('err.console_unreachable'));
  });

  // The hint after the owner's account names the second factor of the level
  // chosen here, and none where the server keeps a level the page cannot know.
  it.each([
    [[], 'yubikey_only', 'setupsrv.next.serverLevel'],
    [['password_totp', 'yubikey_only'], 'yubikey_only', 'setupsrv.next'],
    [['password_totp', 'yubikey_only'], 'password_totp', 'setupsrv.next.password_totp'],
    [['password_totp'], 'yubikey_only', 'setupsrv.next.serverLevel'],
    [['constructor'], 'constructor', 'setupsrv.next.serverLevel'],
  ])('owner form hint with levels %j and %s selected', (levels, selected, key) => {
    expect(nextStepKey(levels, selected)).toBe(key);
  });

  it('the owner form names no key on a server whose level it does not know', () => {
    for (const dict of [en, fr]) expect(dict['setupsrv.next.serverLevel']).not.toMatch(/YubiKey/);
  });

  const list = (keys: number, windows = false) => ({
    list: { keys: Array.from({ length: keys }, (_, i) => ({ id: `k${i}`, name: 'k', kind: 'fido2', created_at: '', allowed: true })) } as unknown as KeyList,
    windows,
  });
  it.each([
    ['no_key', list(0), 'history.noKeyYet'],
    ['no_key', list(1), 'history.noKey'],
    ['no_key', list(0, true), 'history.noKeyWindows'],
    ['locked', list(0), 'history.locked'],
  ])('history backup %s', (state, { list: keys, windows }, key) => {
    expect(historyWarningKey(state, keys, windows)).toBe(key);
  });

  it.each([
    ['en', en],
    ['fr', fr],
  ])('%s: a person who never had a key is not told to add it again', (_, dict) => {
    expect(dict['history.noKeyYet']).not.toMatch(/again|à nouveau|YubiKey/);
    expect(dict['account.policy.fido2_any_noHello']).not.toMatch(/Windows/);
  });
});
