// What the program asks and tells, in demo mode or behind a stand-in shell:
// its questions in its own dialog in every theme, the privacy page's sign-in
// row at each organisation level, the held-device notice in narrow windows,
// the toasts beside the composer, the screen of a device the server refuses,
// and how notes quote device names and fingerprints.
import { open, see, gone, check, equal, button } from './cases.mjs';
import { installFakeShell, bigHistory, addConversationNoLongerIn, addOrphanConversation } from './fake-shell.mjs';
import { axeCheck, focused, setTheme } from './a11y.mjs';

/** Opens the demo chat in `language` at the given window size. */
async function openChat(page, base, { language = 'en', width = 1280, height = 800, query = '' } = {}) {
  await page.setViewportSize({ width, height });
  await open(page, base, `?demo=chat${query}`);
  await page.evaluate((l) => localStorage.setItem('korvale.prefs', JSON.stringify({ language: l })), language);
  await open(page, base, `?demo=chat${query}`);
  await page.locator('.cl-chat').waitFor();
}

const rect = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

export const askedAndToldTests = [
  {
    name: 'OwnDialogs: leaving a channel asks in the program dialog, in every theme',
    async run(page, base, shot) {
      // The web view's own dialogs are never used.
      await page.addInitScript(() => {
        window.__raw = [];
        for (const name of ['alert', 'confirm', 'prompt']) window[name] = () => void window.__raw.push(name);
      });
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      const leave = button(page, 'Leave the channel');
      const question = 'Leave #atlas-launch? Its messages will disappear from your devices; a member can add you again.';
      const asked = page.getByRole('alertdialog', { name: 'Korvale' });
      for (const theme of ['blackdark', 'midnight', 'light', 'pearl']) {
        await setTheme(page, theme);
        await leave.click();
        await asked.waitFor();
        // The question is the dialog's description, read out with its title.
        const described = await asked.evaluate((d) =>
          document.getElementById(d.getAttribute('aria-describedby')).textContent.replace(/[\u2066-\u2069]/g, ''),
        );
        await equal(Promise.resolve(described), question, 'the question');
        await equal(focused(page), 'button "Cancel"', `${theme}: the focus on opening`);
        const colours = await asked.evaluate((d) => {
          const probe = document.createElement('span');
          probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--surface');
          document.body.append(probe);
          const surface = getComputedStyle(probe).color;
          probe.remove();
          return { background: getComputedStyle(d).backgroundColor, surface };
        });
        check(colours.background === colours.surface, `${theme}: dialog ${colours.background}, theme ${colours.surface}`);
        await axeCheck(page, `the leave question, ${theme}`);
        if (theme === 'midnight') await shot('own-dialog-midnight');
        // Tab stays inside; Escape cancels and gives the focus back.
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press('Tab');
          check(await asked.evaluate((d) => d.contains(document.activeElement)), `${theme}: Tab left the dialog`);
        }
        await page.keyboard.press('Escape');
        await asked.waitFor({ state: 'detached' });
        await equal(focused(page), 'button "Leave the channel"', `${theme}: the focus after Escape`);
      }
      // Cancel keeps the channel open; the dialog's own button leaves it
      // (the demo keeps it listed), the focus going to the list.
      await leave.click();
      await asked.getByRole('button', { name: 'Cancel' }).click();
      await asked.waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'atlas-launch' }).waitFor();
      await leave.click();
      await asked.getByRole('button', { name: 'Leave the channel' }).click();
      await page.waitForFunction(() => document.activeElement?.classList.contains('cl-conv'));
      await equal(page.evaluate(() => window.__raw.length), 0, 'web view dialogs used');
    },
  },
  {
    name: 'OrphanCanBeRemoved: a direct conversation whose partner went offers its deletion',
    async run(page, base, shot) {
      await installFakeShell(page, bigHistory(3));
      await addOrphanConversation(page);
      await page.goto('about:blank');
      await page.goto(`${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Ben Okoro' }).click();
      await see(page, 'The server tried to change who this conversation is with.');
      await button(page, 'Delete the conversation').click();
      const asked = page.getByRole('alertdialog', { name: 'Korvale' });
      await asked.getByText("The other person's account was deleted. Delete this conversation from your devices?").waitFor();
      await shot('orphan-delete-question');
      await asked.getByRole('button', { name: 'Delete the conversation' }).click();
      await page.locator('.cl-conv', { hasText: 'Ben Okoro' }).waitFor({ state: 'detached' });
      await equal(page.evaluate(() => JSON.stringify(window.__fakeLeft)), JSON.stringify(['ben-orphan']), 'what the bridge was asked');
      // The others offer no deletion.
      await page.locator('.cl-conv', { hasText: 'Short chat' }).click();
      await equal(button(page, 'Delete the conversation').count(), 0, 'deletion offered in another conversation');
    },
  },
  {
    name: 'privacy page: the sign-in row says what the organisation asks',
    async run(page, base) {
      for (const [policy, title, text] of [
        ['', 'Hardware security key', 'Every sign-in requires your password and your security key.'],
        [
          '&policy=password_totp',
          'Authenticator app',
          'Every sign-in requires your password and the code of your authenticator app, or your security key.',
        ],
      ]) {
        await open(page, base, `?demo=chat${policy}#settings`);
        await page.getByRole('button', { name: 'Privacy & security' }).click();
        const row = page.locator('.cl-protections li').first();
        await row.getByText(text).waitFor();
        check((await row.textContent()).includes(title), `${policy || 'keys'}: ${await row.textContent()}`);
        if (policy) await gone(page, 'Hardware security key');
      }
    },
  },
  {
    name: 'held notice at 800 and 600 px: buttons beside the state, fingerprint whole, composer in the window',
    async run(page, base, shot) {
      for (const width of [800, 600]) {
        for (const language of ['en', 'fr']) {
          const where = `${width} px, ${language}`;
          await openChat(page, base, { language, width, height: 520, query: '&keychange' });
          await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
          const notice = page.locator('.cl-key-change');
          await notice.waitFor();
          for (const item of await notice.locator('.cl-held-devices > li').all()) {
            const badge = await rect(item.locator('.kv-badge'));
            for (const b of await item.locator('.cl-held-actions button').all())
              check(!overlap(badge, await rect(b)), `${where}: a button over the state badge`);
            // The fingerprint takes at most two lines, breaking between its halves.
            const lines = await item.locator('.cl-fingerprint').evaluate(
              (el) => new Set([...el.querySelectorAll('.cl-fingerprint-half')].flatMap((h) => [...h.getClientRects()].map((r) => Math.round(r.top)))).size,
            );
            check(lines <= 2, `${where}: the fingerprint on ${lines} lines`);
          }
          // The removal question open, the composer stays in the window.
          await notice.locator('[data-action="remove"]').first().click();
          await notice.locator('.cl-held-confirm').waitFor();
          const composer = await rect(page.locator('.cl-composer'));
          const height = await page.evaluate(() => innerHeight);
          check(composer.bottom <= height && composer.top >= 0, `${where}: the composer at ${composer.top}–${composer.bottom} of ${height}`);
          if (width === 600 && language === 'fr') await shot('held-notice-600-fr-asking');
          await axeCheck(page, `held notice asking, ${where}`);
        }
      }
    },
  },
  {
    name: 'a toast leaves the Send button free',
    async run(page, base) {
      // Without WebRTC the call button tells why in a toast.
      await page.addInitScript(() => {
        delete window.RTCPeerConnection;
      });
      for (const [width, height] of [[1280, 800], [600, 520]]) {
        await openChat(page, base, { width, height });
        await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).click();
        await button(page, 'Call').focus();
        await page.keyboard.press('Enter');
        const toast = page.locator('.kv-toast').first();
        await toast.waitFor();
        const send = await rect(button(page, 'Send'));
        check(!overlap(await rect(toast), send), `${width} px: the toast covers Send`);
      }
    },
  },
  {
    name: 'refused device: enrolling again is the main way on, one name for the computer in French',
    async run(page, base, shot) {
      await page.addInitScript(() => {
        const answers = {
          app_info: {
            version: '0.2.0', platform: 'linux', enrolled: true, status: 'active', server_name: 'Korvale — Test',
            server_host: 'test.example', user: 'u-me', device_name: 'TEST', verification_code: null,
            key_protection: 'software', connected: false, signed_in: false,
          },
          get_prefs: { language: new URLSearchParams(location.search).get('lang') ?? 'en' },
        };
        window.__KOR__ = {
          invoke(cmd) {
            if (cmd === 'connect') return Promise.reject('device_not_active\x1fthe server refuses this device');
            if (cmd === 'shell:event.listen') return Promise.resolve(1);
            return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null);
          },
          registerReceiver: () => 1,
        };
      });
      for (const [lang, title, again, retry] of [
        ['en', 'The server refuses this device', 'Enroll this computer again', 'Try again'],
        ['fr', 'Le serveur refuse cet ordinateur', 'Enrôler à nouveau cet ordinateur', 'Réessayer'],
      ]) {
        await page.goto(`${base}index.html?lang=${lang}`);
        const alert = page.getByRole('alert').filter({ hasText: title });
        await alert.waitFor();
        await equal(button(page, again).getAttribute('class').then((c) => c.includes('kv-btn-primary')), true, `${lang}: "${again}" the main button`);
        await equal(button(page, retry).getAttribute('class').then((c) => c.includes('kv-btn-primary')), false, `${lang}: "${retry}" the main button`);
        if (lang === 'fr') {
          const text = await page.locator('main').textContent();
          check(!/\bposte\b|cet appareil/.test(text), `the computer named another way: ${text}`);
          await shot('refused-device-fr');
        }
        await axeCheck(page, `refused device, ${lang}`);
      }
    },
  },
  {
    name: 'notes quote device names alike, the first-contact fingerprint in the monospaced face',
    async run(page, base) {
      await installFakeShell(page, bigHistory(3));
      await addConversationNoLongerIn(page);
      await page.goto('about:blank');
      await page.goto(`${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Ben Okoro' }).click();
      const note = page.locator('.cl-system-line', { hasText: 'joined this conversation' });
      await note.waitFor();
      const text = (await note.textContent()).replace(/[\u2066-\u2069]/g, '');
      check(text.includes('with the device “Your new device”.'), text);
      await see(page, 'removed Ben Okoro’s device “\u2068tablet\u2069”.');
      const face = await note.locator('.cl-note-fingerprint').evaluate((el) => getComputedStyle(el).fontFamily);
      const body = await note.evaluate((el) => getComputedStyle(el).fontFamily);
      check(/mono/i.test(face) && face !== body, `the fingerprint's face: ${face}`);
      await equal(note.locator('.cl-note-fingerprint').textContent(), '12121 23232 34343 45454 56565 67676', 'the fingerprint');
    },
  },
];
