// The browser test cases: each opens the page in demo mode and walks a flow.

import { loadPage } from './harness.mjs';

const open = async (page, base, query = '') => {
  // A fresh load every time: routes are read once, when the page loads.
  await page.goto('about:blank');
  await loadPage(page, `${base}index.html${query}`);
};

/** Waits until a text shows on the page, then checks the screen with axe (once per screen state). */
const see = async (page, text) => {
  await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });
  await page.audit?.();
};

/** Waits until a text shows, without a check: for states that last only a moment. */
const glimpse = (page, text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });

/** Waits until all the texts show, then checks the screen once (for states that do not last). */
const seeAll = async (page, texts) => {
  for (const text of texts) await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });
  await page.audit?.();
};

/** Waits until a text is gone. */
const gone = (page, text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'detached' });

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function equal(actual, expected, what) {
  const a = await actual;
  if (a !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(a)}`);
}

/** The texts a control's aria-describedby points to, joined. */
const description = (control) =>
  control.evaluate((el) =>
    (el.getAttribute('aria-describedby') ?? '')
      .split(/\s+/)
      .map((id) => (id ? document.getElementById(id)?.textContent ?? '' : ''))
      .join(' '),
  );

/** The error the form shows is tied to its field, which is marked invalid. */
async function errorTied(control, text) {
  const said = await description(control);
  check(said.includes(text), `the field is described by "${said}", not by the error "${text}"`);
  await equal(control.getAttribute('aria-invalid'), 'true', 'field marked invalid');
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.korDemoEmit(e, p), [event, payload]);
const STRONG = 'Correct horse battery 9';

/** Fills the sign-in password and goes on. */
async function enterPassword(page, password) {
  await page.getByLabel('Password').fill(password);
  await button(page, 'Continue').click();
}

async function signedIn(page) {
  await see(page, 'End-to-end encrypted (MLS)');
}

export const tests = [
  {
    name: 'welcome-link-and-enroll',
    async run(page, base) {
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await see(page, 'This device is not enrolled');
      check(await button(page, 'Continue').isDisabled(), 'Continue enabled with a blank link');
      const link = page.getByLabel('Enrollment link');
      await link.fill('https://example.invalid/enroll');
      await button(page, 'Continue').click();
      await see(page, 'This is not a valid Korvale enrollment link.');
      await link.fill('  korvale://enroll/kve1.demo  ');
      await gone(page, 'This is not a valid Korvale enrollment link.');
      await link.press('Enter');
      await see(page, 'Korvale — Northwind');
      await see(page, '@camille.martin');
      // Enter in the device name enrolls, as the button does
      await page.getByLabel('Name of this device').fill('Test laptop');
      await page.getByLabel('Name of this device').press('Enter');
      await glimpse(page, 'Opening the private tunnel to your server');
      await page.locator('.cl-progress li.current').first().waitFor();
      await see(page, 'Your administrator must approve this device');
    },
  },
  {
    name: 'welcome-link-from-system',
    async run(page, base) {
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await emit(page, 'enroll-link', 'korvale://enroll/kve1.fromsystem');
      await see(page, 'This enrollment link was opened from another application');
      await see(page, '@camille.martin');
      await button(page, 'Back').click();
      await equal(page.getByLabel('Enrollment link').inputValue(), 'korvale://enroll/kve1.fromsystem', 'link kept');
    },
  },
  {
    name: 'pending-code-and-check',
    async run(page, base) {
      await open(page, base, '?demo=pending');
      await see(page, 'Awaiting approval');
      await equal(page.locator('.cl-code').getAttribute('aria-label'), '4 8 2 9 1 3', 'code read-out');
      await equal(page.locator('.cl-code span').first().textContent(), '482', 'first group');
      const checkNow = button(page, 'Check now');
      await checkNow.click();
      await see(page, 'Korvale checks automatically every 10 seconds.');
      await see(page, 'Your administrator must approve this device');
    },
  },
  {
    name: 'server-setup-to-first-key',
    async run(page, base) {
      await open(page, base);
      await button(page, 'Set up a new server').click();
      await see(page, 'First installation');
      const checkBtn = button(page, 'Check the server');
      check(await checkBtn.isDisabled(), 'check enabled while blank');
      await page.getByLabel('Server address').fill('192.168.1.20');
      await page.getByLabel('Setup code').fill('ABCD-EFGH-JKL');
      await checkBtn.click();
      await see(page, 'The setup code has 12 characters (XXXX-XXXX-XXXX).');
      await page.getByLabel('Setup code').fill('aaaa-EFGH-JKLM');
      await checkBtn.click();
      await see(page, 'This code does not match the server at this address');
      await errorTied(page.getByLabel('Setup code'), 'This code does not match the server at this address');
      await page.getByLabel('Setup code').fill(' ABCD-EFGH-JKLM ');
      await checkBtn.click();
      await see(page, 'Server verified: Korvale');
      await equal(page.locator('.cl-level').count(), 4, 'levels offered');
      await equal(page.locator('.cl-level').first().locator('.cl-level-reco').count(), 1, 'first level recommended');
      await equal(page.locator('.cl-level.active').getAttribute('aria-checked'), 'true', 'preselected level');
      await page.locator('.cl-level', { hasText: 'Password + 2FA app' }).click();
      await see(page, 'then scan the QR code with the authenticator app');
      await page.locator('.cl-level', { hasText: 'YubiKey only' }).click();
      await page.getByLabel('Full name').fill('Camille Martin');
      await page.getByLabel('Username').fill('camille.martin');
      await page.getByLabel('Password', { exact: true }).fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG + 'x');
      await button(page, 'Create the account and enroll this PC').click();
      await see(page, 'The passwords do not match.');
      await page.getByLabel('Confirm the password').fill(STRONG);
      await button(page, 'Create the account and enroll this PC').click();
      await glimpse(page, 'Receiving the device certificate');
      // The owner's device is approved at once: the sign-in screen asks for the first password and key.
      await see(page, 'Secure your account');
      await see(page, 'First sign-in: choose your password and register your security key.');
      await page.getByLabel('New password').fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG);
      await equal(page.getByLabel('Name of the key').inputValue(), 'My YubiKey', 'default key name');
      await button(page, 'Register my security key').click();
      await signedIn(page);
    },
  },
  {
    name: 'signin-password-and-key',
    async run(page, base) {
      await open(page, base, '?demo=signin');
      await see(page, 'Welcome back, Camille Martin');
      await see(page, 'Your security key will be asked next.');
      await enterPassword(page, 'secret');
      await glimpse(page, 'Touch your security key');
      await page.locator('.cl-key-pulse.active').waitFor();
      await signedIn(page);
    },
  },
  {
    name: 'signin-quick',
    async run(page, base) {
      await open(page, base, '?demo=signin&passwordless');
      await seeAll(page, ['Korvale already knows your password on this device', 'Use my password instead']);
      await signedIn(page);
    },
  },
  {
    name: 'signin-totp',
    async run(page, base) {
      await open(page, base, '?demo=signin&policy=password_totp&passwordless');
      await see(page, 'Enter your password, then the code of your authenticator app.');
      await enterPassword(page, 'secret');
      await see(page, 'Verification code');
      const code = page.getByLabel('6-digit code');
      await code.fill('12 34-5');
      await equal(code.inputValue(), '12345', 'digits kept');
      check(await button(page, 'Sign in').isDisabled(), 'submit enabled with five digits');
      await code.fill('0000000');
      await equal(code.inputValue(), '000000', 'six digits kept');
      await button(page, 'Sign in').click();
      await see(page, 'Wrong or already used code.');
      await equal(code.inputValue(), '', 'field emptied after a wrong code');
      await errorTied(code, 'Wrong or already used code.');
      await code.fill('123456');
      await button(page, 'Sign in').click();
      await signedIn(page);
    },
  },
  {
    name: 'signin-newkey',
    async run(page, base) {
      await open(page, base, '?demo=signin&newkey');
      await enterPassword(page, 'secret');
      await see(page, 'A new key is allowed');
      await button(page, 'Register a new key on this device').click();
      await see(page, 'Register the security key that will protect your account.');
      await page.getByLabel('Name of the key').fill('Office key');
      await button(page, 'Register my security key').click();
      await signedIn(page);
    },
  },
  {
    name: 'signin-temporary-password',
    async run(page, base) {
      await open(page, base, '?demo=signin&temp');
      await enterPassword(page, 'temporary');
      await see(page, 'Choose your password');
      const save = button(page, 'Change password');
      check(await save.isDisabled(), 'save enabled while empty');
      await page.getByLabel('New password', { exact: true }).fill(STRONG);
      await page.getByLabel('Confirm the new password').fill('Correct');
      await see(page, 'The passwords do not match.');
      check(await save.isDisabled(), 'save enabled with a mismatch');
      await page.getByLabel('Confirm the new password').fill(STRONG);
      await save.click();
      await signedIn(page);
    },
  },
  {
    name: 'first-setup-totp',
    async run(page, base, shot) {
      await open(page, base, '?demo=setup&policy=password_totp');
      await see(page, 'Choose your password. You will then link your phone');
      await page.getByLabel('New password').fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG);
      await button(page, 'Continue').click();
      await see(page, 'Link your authenticator app');
      await page.locator('.cl-qr[role="img"][aria-label="QR code of your authenticator key"] svg').waitFor();
      await equal(page.locator('.cl-totp-secret').textContent(), 'JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP', 'grouped key');
      await shot('first-setup-totp-qr');
      const code = page.getByLabel('6-digit code');
      await code.fill('654321');
      await button(page, 'Activate and sign in').click();
      await signedIn(page);
    },
  },
  {
    name: 'setup-expired-offers-sign-in',
    async run(page, base) {
      await open(page, base, '?demo=setup&policy=password_totp');
      await page.getByLabel('New password').fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG);
      await button(page, 'Continue').click();
      await see(page, 'Link your authenticator app');
      await page.getByLabel('6-digit code').fill('999999');
      await button(page, 'Activate and sign in').click();
      await see(page, 'The request expired. Sign in again.');
      // No code field left to type into: one button leads back in.
      await page.getByLabel('6-digit code').waitFor({ state: 'detached' });
      await button(page, 'Sign in again').click();
      await page.locator('[data-signin-state="password"]').waitFor();
    },
  },
  {
    name: 'key-prompt-dialog',
    async run(page, base, shot) {
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await emit(page, 'key-status', 'touch');
      await see(page, 'Touch your security key.');
      await page.locator('.cl-key-icon.touch').waitFor();
      await page.keyboard.press('Escape');
      await gone(page, 'Touch your security key.');

      await emit(page, 'key-pin', { new: false, retries: 2, wrong: true, min_length: 6, fingerprint_blocked: false });
      await see(page, 'PIN of the security key');
      await see(page, 'Wrong PIN.');
      await see(page, '2 attempts left before the key locks.');
      const dialog = page.getByRole('dialog');
      const pin = dialog.getByLabel('PIN', { exact: true });
      await errorTied(pin, 'Wrong PIN.');
      await pin.fill('12345');
      check(await button(dialog, 'Continue').isDisabled(), 'Continue enabled below the key minimum');
      await pin.press('Enter');
      await see(page, 'PIN of the security key');
      await pin.fill('123456');
      await button(dialog, 'Continue').click();
      await see(page, 'Talking to the security key…');
      await emit(page, 'key-status', 'done');
      await gone(page, 'Talking to the security key…');

      await emit(page, 'key-pin', { new: true, retries: 8, wrong: false, min_length: 4, fingerprint_blocked: true });
      await see(page, 'Choose the PIN of this key');
      await see(page, 'Your fingerprint is locked after several failures');
      await equal(page.getByText('attempts left').count(), 0, 'attempts hint for a new PIN');
      await page.getByLabel('New PIN').fill('🔑🔑🔑🔑');
      await page.getByLabel('PIN again').fill('🔑🔑🔑');
      await button(dialog, 'Continue').click();
      await see(page, 'The two PINs are different.');
      await page.getByLabel('PIN again').fill('🔑🔑🔑🔑');
      await gone(page, 'The two PINs are different.');
      await shot('key-prompt-new-pin');
      await page.locator('.kv-overlay').click({ position: { x: 5, y: 5 } });
      await gone(page, 'Choose the PIN of this key');
    },
  },
  {
    name: 'french-walk-to-sign-in',
    async run(page, base) {
      await open(page, base);
      await button(page, 'Settings').click();
      await page.getByLabel('Language').selectOption('fr');
      await equal(page.evaluate(() => document.documentElement.lang), 'fr', 'document language');
      await button(page, 'Retour').click();
      await see(page, 'Connectez ce poste à votre organisation');
      await page.getByLabel("Lien d'enrôlement").fill('korvale://enroll/kve1.demo');
      await button(page, 'Continuer').click();
      await see(page, 'Nom de ce poste');
      await button(page, 'Enrôler ce poste').click();
      await see(page, 'Votre administrateur doit approuver ce poste');
      // The language stays across pages: sign in where the device is active.
      await open(page, base, '?demo=signin');
      await see(page, 'Bon retour, Camille Martin');
      await page.getByLabel('Mot de passe').fill('secret');
      await button(page, 'Continuer').click();
      await see(page, 'Touchez votre clé de sécurité');
      await see(page, 'Chiffré de bout en bout (MLS)');
    },
  },
  {
    name: 'theme-and-density',
    async run(page, base) {
      await open(page, base, '#settings');
      await page.getByRole('radio', { name: 'Light' }).click();
      await equal(page.evaluate(() => document.documentElement.dataset.theme), 'light', 'theme attribute');
      await equal(
        page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().toUpperCase()),
        '#F5F6F8',
        'light background token',
      );
      await page.getByRole('switch').click();
      await equal(page.evaluate(() => document.documentElement.dataset.density), 'compact', 'density');
      // Another window's change arrives as a partial payload: only its keys change.
      await emit(page, 'prefs-changed', { theme: 'pearl' });
      await equal(page.evaluate(() => document.documentElement.dataset.theme), 'pearl', 'theme from another window');
      await equal(page.evaluate(() => document.documentElement.dataset.density), 'compact', 'density kept');
      await button(page, 'Back').click();
      await see(page, 'Connect this device to your organisation');
    },
  },
  {
    name: 'window-routes',
    async run(page, base) {
      await open(page, base, '#call&c=c2&t=Team%20Atlas&k=channel&v=1');
      await page.locator('.cw').waitFor();
      // the conversation list's title replaces the one the route carried
      await see(page, 'atlas-launch');
      await open(page, base, '#incoming&c=c1&f=Hugo%20Bernard');
      // the caller's name is set apart (FSI ... PDI) inside the sentence
      await see(page, '\u2068Hugo Bernard\u2069 is calling you');
      await open(page, base, '#call&c=');
      await see(page, 'Connect this device to your organisation');
    },
  },
];

export { open, see, gone, check, equal, button, emit };
