// Accessibility cases: axe on every screen state in each theme, and one
// keyboard-only walk per main flow (no mouse: Tab, arrows, Enter, Escape).
import { focusRing, focused, makeAuditor, setTheme } from './a11y.mjs';
import { loadPage } from './harness.mjs';

const THEMES = ['blackdark', 'midnight', 'light', 'pearl'];
const STRONG = 'Correct horse battery 9';

async function open(page, base, query = '') {
  // A fresh load every time: routes are read once, when the page loads.
  await page.goto('about:blank');
  await loadPage(page, `${base}index.html${query}`);
}

const see = async (page, text) => {
  await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible' });
  await page.audit();
};
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.korDemoEmit(e, p), [event, payload]);

function check(cond, message) {
  if (!cond) throw new Error(message);
}

/** What has the focus: its accessible name or label, lower-cased. */
const focusName = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return '';
    const label = e.getAttribute('aria-label') || (e.labels && e.labels[0]?.textContent) || e.textContent || '';
    return label.trim().toLowerCase();
  });

/** Presses Tab (or Shift+Tab) until the focused element's name contains `name`. */
async function tabTo(page, name, { back = false, max = 25 } = {}) {
  const want = name.toLowerCase();
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if ((await focusName(page)).includes(want)) return;
  }
  throw new Error(`"${name}" not reached by ${back ? 'Shift+Tab' : 'Tab'}; focus on ${await focused(page)}`);
}

/** The focus must be on an element of the page, not on the page itself. */
async function focusKept(page, where) {
  // Leave the page a moment to move the focus after a change of screen.
  await page.waitForTimeout(50);
  const f = await focused(page);
  check(f !== 'body', `focus fell to the page ${where}`);
  return f;
}

async function focusIs(page, name, where) {
  await page.waitForFunction(
    (n) => {
      const e = document.activeElement;
      if (!e || e === document.body) return false;
      const label = e.getAttribute('aria-label') || (e.labels && e.labels[0]?.textContent) || e.textContent || '';
      return label.trim().toLowerCase().includes(n);
    },
    name.toLowerCase(),
    { timeout: 5000 },
  ).catch(async () => {
    throw new Error(`focus ${where}: expected "${name}", got ${await focused(page)}`);
  });
}

const type = (page, text) => page.keyboard.type(text);
const gone = (page, selector) => page.locator(selector).waitFor({ state: 'detached' });

/** The focused element shows a solid ring of 2px or more, 3:1 against what is behind it, in every theme. */
async function ringShows(page, where) {
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const theme of THEMES) {
    await setTheme(page, theme);
    const ring = await focusRing(page);
    check(ring && ring.style === 'solid' && ring.width >= 2, `no focus ring on ${where} in ${theme}: ${JSON.stringify(ring)}`);
    check(ring.ratio >= 3, `focus ring on ${where} in ${theme} is ${ring.ratio.toFixed(2)}:1 against its background`);
  }
  await setTheme(page, before);
}

/** Checks each screen state the walk waits for in all four themes, with motion off. */
async function allThemes(page) {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  page.audit = makeAuditor(page, { themes: THEMES });
}

const sweeps = [
  {
    name: 'axe-onboarding-all-themes',
    timeoutMs: 180_000,
    async run(page, base) {
      await allThemes(page);
      // Enrollment, with the link summary and its progress list.
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await page.getByLabel('Enrollment link').fill('nonsense');
      await page.keyboard.press('Enter');
      await see(page, 'This is not a valid Korvale enrollment link.');
      await page.getByLabel('Enrollment link').fill('korvale://enroll/kve1.demo');
      await page.keyboard.press('Enter');
      await see(page, 'Name of this device');
      await page.getByRole('button', { name: 'Enroll this device' }).click();
      await page.locator('.cl-progress li.ok').first().waitFor();
      await page.audit();
      await see(page, 'Your administrator must approve this device');
      // The application's own confirmation of removing the enrollment.
      await page.getByRole('button', { name: 'Cancel the enrollment' }).click();
      await see(page, "Remove this device's enrollment?");
      await page.keyboard.press('Escape');

      // Server setup where the key is a software key: the address form with
      // an error, then the owner form with its levels.
      await open(page, base, '?keystore=file');
      await see(page, 'no security chip');
      await page.getByRole('button', { name: 'Set up a new server' }).click();
      await page.getByLabel('Server address').fill('192.168.1.20');
      await page.getByLabel('Setup code').fill('aaaa-EFGH-JKLM');
      await page.keyboard.press('Enter');
      await see(page, 'This code does not match the server at this address');
      await page.getByLabel('Setup code').fill('ABCD-EFGH-JKLM');
      await page.keyboard.press('Enter');
      await see(page, 'Server verified: Korvale');
      await page.getByRole('radio', { name: /Password \+ 2FA app/ }).click();
      await page.audit();

      // Settings, both sections, and the signed-in stand-in.
      await open(page, base, '#settings');
      await see(page, 'Appearance');
      await page.getByRole('button', { name: 'About' }).click();
      await see(page, 'End-to-end encrypted team messaging');
      await open(page, base, '?demo=chat');
      await see(page, 'End-to-end encrypted (MLS)');
    },
  },
  {
    name: 'axe-signin-all-themes',
    timeoutMs: 180_000,
    async run(page, base) {
      await allThemes(page);
      await open(page, base, '?demo=signin');
      await see(page, 'Welcome back, Camille Martin');
      await page.getByLabel('Password').fill('secret');
      await page.keyboard.press('Enter');
      await see(page, 'Touch your security key');
      await open(page, base, '?demo=signin&policy=password_totp');
      await page.getByLabel('Password').fill('secret');
      await page.keyboard.press('Enter');
      await page.getByLabel('6-digit code').fill('000000');
      await page.keyboard.press('Enter');
      await see(page, 'Wrong or already used code.');
      await open(page, base, '?demo=signin&newkey');
      await page.getByLabel('Password').fill('secret');
      await page.keyboard.press('Enter');
      await see(page, 'A new key is allowed');
      await open(page, base, '?demo=setup');
      await see(page, 'Secure your account');
      await open(page, base, '?demo=setup&policy=password_totp');
      await page.getByLabel('New password').fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG);
      await page.keyboard.press('Enter');
      await see(page, 'Link your authenticator app');
      await open(page, base, '?demo=signin&temp');
      await page.getByLabel('Password').fill('temporary');
      await page.keyboard.press('Enter');
      await page.getByLabel('Confirm the new password').fill('x');
      await see(page, 'The passwords do not match.');

      // The security-key dialog in both of its forms.
      await emit(page, 'key-status', 'fingerprint_retry');
      await see(page, 'Fingerprint not recognised');
      await emit(page, 'key-pin', { new: true, retries: 8, wrong: true, min_length: 4, fingerprint_blocked: true });
      await see(page, 'Choose the PIN of this key');
      await page.keyboard.press('Escape');
    },
  },
];

export const a11yTests = [
  ...sweeps,
  {
    name: 'keyboard-chat',
    async run(page, base) {
      await open(page, base, '?demo=chat');
      await page.locator('.cl-msg').first().waitFor();
      await page.audit();
      // The conversation list is one Tab stop (the open conversation) with its ring; the
      // arrow keys move along it; Enter opens a conversation and takes the user to its composer.
      await tabTo(page, 'hugo bernard', { max: 40 });
      await ringShows(page, 'a conversation of the list');
      await page.keyboard.press('ArrowUp');
      check((await focusName(page)).includes('atlas-launch'), `ArrowUp missed atlas-launch; focus on ${await focused(page)}`);
      await page.keyboard.press('Enter');
      await page.locator('h2', { hasText: 'atlas-launch' }).waitFor();
      await focusIs(page, 'message', 'after opening a conversation from the keyboard');
      await ringShows(page, 'the composer');
      await type(page, 'Sent from the keyboard');
      await page.keyboard.press('Enter');
      await page.locator('.cl-msg', { hasText: 'Sent from the keyboard' }).waitFor();
      await focusIs(page, 'message', 'after sending');
      await page.audit();
    },
  },
  {
    name: 'keyboard-enrollment',
    async run(page, base) {
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await focusIs(page, 'enrollment link', 'when the welcome screen opens');
      await type(page, 'korvale://enroll/kve1.demo');
      await page.keyboard.press('Enter');
      await see(page, '@camille.martin');
      await focusKept(page, 'after the link was accepted');
      await tabTo(page, 'name of this device');
      await type(page, 'Test laptop');
      await tabTo(page, 'enroll this device');
      await ringShows(page, 'the primary button');
      await page.keyboard.press('Enter');
      await page.locator('.cl-progress li.current').first().waitFor();
      // The busy button keeps the focus and says it is busy.
      await focusIs(page, 'enroll this device', 'while enrolling');
      const busy = await page.evaluate(() => document.activeElement?.getAttribute('aria-busy'));
      check(busy === 'true', 'the busy button is not marked busy');
      await see(page, 'Your administrator must approve this device');
      await focusKept(page, 'on the pending screen');
      // The confirmation is the application's dialog: Escape gives the focus back.
      await tabTo(page, 'cancel the enrollment');
      await page.keyboard.press('Enter');
      await see(page, "Remove this device's enrollment?");
      await page.keyboard.press('Escape');
      await focusIs(page, 'cancel the enrollment', 'after the confirmation was dismissed');
      await page.keyboard.press('Enter');
      await tabTo(page, 'remove the enrollment');
      await page.keyboard.press('Enter');
      await see(page, 'This device is not enrolled');
      await focusKept(page, 'after the enrollment was removed');
    },
  },
  {
    name: 'keyboard-server-setup',
    async run(page, base) {
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await tabTo(page, 'set up a new server');
      await page.keyboard.press('Enter');
      await focusIs(page, 'server address', 'on the setup form');
      await type(page, '192.168.1.20');
      await page.keyboard.press('Tab');
      await type(page, 'ABCD-EFGH-JKLM');
      await page.keyboard.press('Enter');
      await see(page, 'Server verified: Korvale');
      await focusIs(page, 'full name', 'on the owner form');
      await type(page, 'Camille Martin');
      await tabTo(page, 'username');
      await type(page, 'camille.martin');
      await tabTo(page, 'password');
      await type(page, STRONG);
      await tabTo(page, 'confirm the password');
      await type(page, STRONG);
      // The security levels: one Tab stop, the arrows choose.
      await tabTo(page, 'yubikey only');
      const level = (name) => page.getByRole('radio', { name }).getAttribute('aria-checked');
      await page.keyboard.press('ArrowDown');
      check((await level(/Any FIDO2 security key/)) === 'true', 'ArrowDown did not choose the next level');
      await focusIs(page, 'any fido2 security key', 'after ArrowDown');
      await page.keyboard.press('End');
      check((await level(/Password \+ 2FA app/)) === 'true', 'End did not choose the last level');
      await see(page, 'then scan the QR code with the authenticator app');
      await page.keyboard.press('Home');
      check((await level(/YubiKey only/)) === 'true', 'Home did not choose the first level');
      await page.keyboard.press('ArrowUp');
      check((await level(/Password \+ 2FA app/)) === 'true', 'ArrowUp did not wrap to the last level');
      await page.keyboard.press('ArrowDown');
      await focusIs(page, 'yubikey only', 'after the arrows');
      await ringShows(page, 'the chosen security level');
      await tabTo(page, 'create the account');
      await page.keyboard.press('Enter');
      await see(page, 'Receiving the device certificate');
      await see(page, 'Secure your account');
      await focusIs(page, 'new password', 'on the first sign-in');
    },
  },
  {
    name: 'keyboard-signin-variants',
    async run(page, base) {
      // Password, then the key: the key step's title takes the focus.
      await open(page, base, '?demo=signin');
      await focusIs(page, 'password', 'on the password step');
      await type(page, 'secret');
      await page.keyboard.press('Enter');
      // The key step lasts a moment only: its focus is checked before anything else.
      await page.getByText('Touch your security key').first().waitFor();
      await focusIs(page, 'touch your security key', 'on the key step');
      await see(page, 'End-to-end encrypted (MLS)');

      // While the key is awaited, its cancel is one Tab away and leads back to the password.
      await open(page, base, '?demo=signin');
      await focusIs(page, 'password', 'on the password step');
      await type(page, 'secret');
      await page.keyboard.press('Enter');
      await page.locator('.cl-key-pulse.active').waitFor();
      await page.keyboard.press('Tab');
      await focusIs(page, 'cancel', 'while the key is awaited');
      await page.keyboard.press('Enter');
      await focusIs(page, 'password', 'after the wait was cancelled');

      // The authenticator code.
      await open(page, base, '?demo=signin&policy=password_totp&passwordless');
      await focusIs(page, 'password', 'on the password step');
      await type(page, 'secret');
      await page.keyboard.press('Enter');
      await focusIs(page, '6-digit code', 'on the code step');
      await type(page, '000000');
      await page.keyboard.press('Enter');
      await see(page, 'Wrong or already used code.');
      await focusKept(page, 'after a wrong code');
      await page.keyboard.press('Shift+Tab');
      await tabTo(page, '6-digit code');
      await type(page, '123456');
      await page.keyboard.press('Enter');
      await see(page, 'End-to-end encrypted (MLS)');

      // A new key on this device, then its registration.
      await open(page, base, '?demo=signin&newkey');
      await focusIs(page, 'password', 'on the password step');
      await type(page, 'secret');
      await page.keyboard.press('Enter');
      await see(page, 'A new key is allowed');
      await focusKept(page, 'on the new-key step');
      await tabTo(page, 'register a new key on this device');
      await page.keyboard.press('Enter');
      await see(page, 'Register the security key that will protect your account.');
      await focusKept(page, 'on the key registration');
      await tabTo(page, 'name of the key');
      await page.keyboard.press('Enter');
      await see(page, 'End-to-end encrypted (MLS)');

      // A temporary password to replace.
      await open(page, base, '?demo=signin&temp');
      await focusIs(page, 'password', 'on the password step');
      await type(page, 'temporary');
      await page.keyboard.press('Enter');
      await see(page, 'Choose your password');
      await focusIs(page, 'new password', 'on the password change');
      await type(page, STRONG);
      // A field's hint and error are its description; an error marks it invalid.
      const description = (label) =>
        page.getByLabel(label, { exact: true }).evaluate((e) => ({
          invalid: e.getAttribute('aria-invalid'),
          text: (e.getAttribute('aria-describedby') ?? '')
            .split(' ')
            .map((id) => document.getElementById(id)?.textContent ?? '')
            .join(' '),
        }));
      const hint = await description('New password');
      check(hint.text.includes('At least') && hint.invalid !== 'true', `new password described as ${JSON.stringify(hint)}`);
      await tabTo(page, 'confirm the new password');
      await type(page, 'Correct');
      const error = await description('Confirm the new password');
      check(error.text === 'The passwords do not match.' && error.invalid === 'true', `mismatch described as ${JSON.stringify(error)}`);
      await page.keyboard.press('Control+A');
      await type(page, STRONG);
      await page.keyboard.press('Enter');
      await see(page, 'End-to-end encrypted (MLS)');

      // The first sign-in with an authenticator app.
      await open(page, base, '?demo=setup&policy=password_totp');
      await focusIs(page, 'new password', 'on the first password');
      await type(page, STRONG);
      await page.keyboard.press('Tab');
      await type(page, STRONG);
      await page.keyboard.press('Enter');
      await see(page, 'Link your authenticator app');
      await focusIs(page, '6-digit code', 'on the authenticator link');
      await type(page, '654321');
      await page.keyboard.press('Enter');
      await see(page, 'End-to-end encrypted (MLS)');
    },
  },
  {
    name: 'keyboard-key-dialog',
    async run(page, base) {
      await open(page, base, '?demo=signin');
      await focusIs(page, 'password', 'before the dialog');
      // The status dialog: Tab stays inside, Escape closes, the focus comes back.
      await emit(page, 'key-status', 'touch');
      await see(page, 'Touch your security key.');
      await focusIs(page, 'cancel', 'in the status dialog');
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('Tab');
        const inside = await page.evaluate(() => !!document.activeElement?.closest('.kv-modal'));
        check(inside, `Tab left the dialog (${await focused(page)})`);
      }
      await page.keyboard.press('Escape');
      await focusIs(page, 'password', 'after the status dialog');

      // The status dialog turning into the PIN dialog keeps one opener.
      await emit(page, 'key-status', 'touch');
      await see(page, 'Touch your security key.');
      await emit(page, 'key-pin', { new: false, retries: 3, wrong: false, min_length: 4, fingerprint_blocked: false });
      await see(page, 'PIN of the security key');
      await focusIs(page, 'pin', 'when the PIN is asked');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      const inside = await page.evaluate(() => !!document.activeElement?.closest('.kv-modal'));
      check(inside, `Shift+Tab left the dialog (${await focused(page)})`);
      await tabTo(page, 'pin');
      await type(page, '1234');
      await page.keyboard.press('Enter');
      await see(page, 'Talking to the security key…');
      await focusIs(page, 'cancel', 'while the key works');
      await emit(page, 'key-status', 'done');
      await focusIs(page, 'password', 'after the ceremony');

      // The PIN dialog opened straight away takes its field and gives the focus back.
      await emit(page, 'key-pin', { new: true, retries: 8, wrong: false, min_length: 4, fingerprint_blocked: false });
      await focusIs(page, 'new pin', 'for a new PIN');
      await page.keyboard.press('Escape');
      await focusIs(page, 'password', 'after the PIN dialog');
      // The close button is named in the page's language.
      const close = await page.evaluate(() => document.querySelector('.kv-modal-close')?.getAttribute('aria-label') ?? 'none');
      check(close === 'none', 'a dialog is still open');
    },
  },
  {
    name: 'keyboard-SettingsBack-returns-focus-to-the-opener',
    async run(page, base) {
      // From the chat: the account button opens its menu, the menu's Settings
      // opens the settings; Back, and then Escape, bring the focus back to the
      // account button with its ring.
      await open(page, base, '?demo=chat');
      await page.locator('.cl-msg').first().waitFor();
      const viaMenu = async () => {
        await tabTo(page, 'account', { back: true, max: 40 });
        await page.keyboard.press('Enter');
        await tabTo(page, 'settings', { max: 12 });
        await page.keyboard.press('Enter');
        await see(page, 'Appearance');
      };
      await viaMenu();
      await tabTo(page, 'back', { back: true, max: 40 });
      await page.keyboard.press('Enter');
      await focusIs(page, 'account', 'after Back');
      await ringShows(page, 'the account button after Back');
      await viaMenu();
      await page.keyboard.press('Escape');
      await focusIs(page, 'account', 'after Escape');
      const settled = await focused(page);
      await page.waitForTimeout(500);
      check((await focused(page)) === settled, `the focus moved on to ${await focused(page)}`);
      // A dialog of the settings takes Escape for itself.
      await viaMenu();
      await emit(page, 'key-pin', { new: false, retries: null, wrong: false, min_length: 4, fingerprint_blocked: false });
      await page.locator('.kv-modal').waitFor();
      await page.keyboard.press('Escape');
      await gone(page, '.kv-modal');
      check(await page.getByRole('button', { name: 'Back' }).isVisible(), 'Escape in a dialog left the settings');
      // Before enrollment: the title bar's Settings button.
      await open(page, base);
      await see(page, 'Connect this device to your organisation');
      await tabTo(page, 'settings', { back: true });
      await page.keyboard.press('Enter');
      await see(page, 'Appearance');
      await page.keyboard.press('Escape');
      await focusIs(page, 'settings', 'after leaving the settings opened before enrollment');
      await ringShows(page, 'the Settings button');
    },
  },
  {
    name: 'keyboard-settings-and-french-labels',
    async run(page, base) {
      await open(page, base, '#settings');
      await see(page, 'Appearance');
      await tabTo(page, 'blackdark');
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'midnight');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'pearl');
      await focusKept(page, 'in the theme choice');
      await tabTo(page, 'language');
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.documentElement.lang === 'fr');
      await emit(page, 'key-pin', { new: false, retries: null, wrong: false, min_length: 4, fingerprint_blocked: false });
      await page.locator('.kv-modal').waitFor();
      const close = await page.locator('.kv-modal-close').getAttribute('aria-label');
      check(close === 'Fermer', `close button named ${JSON.stringify(close)} in French`);
      await page.keyboard.press('Escape');
      await open(page, base, '?demo=setup&policy=password_totp');
      await page.getByLabel('Nouveau mot de passe').fill(STRONG);
      await page.getByLabel('Confirmez le mot de passe').fill(STRONG);
      await page.keyboard.press('Enter');
      const qr = await page.locator('.cl-qr').getAttribute('aria-label');
      check(qr === "QR code de votre clé d'authentification", `QR code named ${JSON.stringify(qr)} in French`);
      await page.audit();
    },
  },
];
