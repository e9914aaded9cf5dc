import { describe, expect, it } from 'vitest';
import { error_text } from '../../src/i18n/errorText';
import { en as enTexts } from '../../src/i18n/en';
import { fr as frTexts } from '../../src/i18n/fr';
import { makeT } from '../../src/i18n/i18n';

const en = makeT('en');
const fr = makeT('fr', { en: enTexts, fr: frTexts });
const US = '\u001f';
const long = 'x'.repeat(300);

describe('error_text', () => {
  it.each([
    ['invalid_credentials', 'Incorrect password.'],
    [`account_locked${US}too many tries`, 'Your account is temporarily locked after too many attempts. (Detail: too many tries)'],
    [`account_locked${US}`, 'Your account is temporarily locked after too many attempts.'],
    [`account_locked${US}first${US}dropped`, 'Your account is temporarily locked after too many attempts. (Detail: first)'],
    ['not_connected', 'Something went wrong: not_connected'],
    [`not_connected${US}detail is never shown`, 'Something went wrong: not_connected'],
    ['internal', 'Something went wrong: internal'],
    ['the server does not answer on 10.0.0.1:443', en('err.unreachable')],
    ['sync failed: Connection reset', en('err.unreachable')],
    ['request Timed Out', en('err.unreachable')],
    ['this device is already enrolled', 'This device is already enrolled.'],
    ["the device's key changed since it was shown", "This device's key changed since it was shown. Check its new fingerprint first."],
    [long, `Something went wrong: ${'x'.repeat(160)}…`],
    ['x'.repeat(160), `Something went wrong: ${'x'.repeat(160)}`],
    [
      `policy_tpm_attestation${US}administrator: false, 0x80280095`,
      `${en('err.policy_tpm_attestation')} (Detail: administrator: false, 0x80280095) ${en('err.tpm_run_as_admin')}`,
    ],
    [
      `policy_tpm_attestation${US}administrator: true, 0x80280095`,
      `${en('err.policy_tpm_attestation')} (Detail: administrator: true, 0x80280095)`,
    ],
  ])('%s', (error, expected) => {
    expect(error_text(en, error)).toBe(expected);
  });

  it('speaks the current language', () => {
    expect(error_text(fr, 'invalid_credentials')).toBe('Mot de passe incorrect.');
    expect(error_text(fr, `link_used${US}x`)).toBe(`${fr('err.link_used')} (Détail : x)`);
    expect(error_text(fr, 'not_connected')).toBe('Une erreur est survenue : not_connected');
  });
});
