// The update banner of the chat screen and the updates section of the
// settings, in demo mode and, for the refusals of the native side, through a
// stand-in of the shell's bridge: the offered version, a check and an
// install, every status the native side reports, announced failures, a
// keyboard-only walk with its focus ring, and axe in every theme.
import { open, see, gone, check, equal, button, emit } from './cases.mjs';
import { focusRing, focused, makeAuditor, setTheme } from './a11y.mjs';
import { installFakeShell, bigHistory } from './fake-shell.mjs';

const THEMES = ['blackdark', 'midnight', 'light', 'pearl'];
const HOUR = 3600 * 1000;

const banner = (page) => page.locator('.cl-update');
const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
const dangerToast = (page, text) => page.locator('.kv-toast-danger', { hasText: text }).first().waitFor();

/** A status as the native side sends it: the demo's offer, changed by `over`. */
const status = (over = {}) => ({
  supported: true,
  installed: '0.2.8',
  policy: 'user',
  available: { version: '0.2.9', severity: 'normal', notes: 'Faster start-up.' },
  status: 'idle',
  error: null,
  last_check: Date.now(),
  auto_at: Date.now() + 2 * HOUR,
  ...over,
});

/** Tabs until the focused element's text contains `name`. */
async function tabTo(page, name, max = 40) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if ((await focused(page)).includes(name)) return;
  }
  throw new Error(`${name} not reached; focus on ${await focused(page)}`);
}

/** The focused control shows a solid ring of 2px or more at 3:1 in every theme. */
async function ringShows(page, where) {
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const theme of THEMES) {
    await setTheme(page, theme);
    const ring = await focusRing(page);
    check(ring && ring.style === 'solid' && ring.width >= 2, `no focus ring on ${where} in ${theme}: ${JSON.stringify(ring)}`);
    check(ring.ratio >= 3, `focus ring on ${where} in ${theme} is ${ring.ratio.toFixed(2)}:1`);
  }
  await setTheme(page, before);
}

export const updateTests = [
  {
    name: 'update-banner-offer-install-and-states',
    timeoutMs: 120_000,
    async run(page, base, shot) {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      page.audit = makeAuditor(page, { themes: THEMES });
      await open(page, base, '?demo=chat');
      // "at <time>" the same day, "on <day> at <time>" when that is tomorrow.
      await see(page, 'Korvale 0.2.9 is available. It installs by itself');
      const strip = banner(page);
      await equal(strip.getAttribute('role'), 'status', 'the banner is a live region');
      check(!(await strip.evaluate((e) => e.classList.contains('urgent'))), 'a normal update looks urgent');
      // The banner sits above everything else in the conversation pane.
      await equal(page.locator('.cl-pane > *').first().getAttribute('class'), 'cl-update', 'first in the pane');
      await shot('update-banner-offer');

      // Install: busy while the command runs; the demo ends nothing, so the offer comes back.
      const install = strip.getByRole('button', { name: 'Restart to update' });
      await install.click();
      await see(page, 'Installing Korvale 0.2.9… Korvale restarts by itself.');
      await equal(install.getAttribute('aria-busy'), 'true', 'install button busy');
      check(!(await strip.textContent()).includes('installs by itself'), 'installing text followed by the install time');
      await see(page, 'Korvale 0.2.9 is available.');
      check((await install.getAttribute('aria-busy')) === null, 'install button still busy');

      // What the native side reports through "update".
      await emit(page, 'update', status({ status: 'failed', error: 'The archive does not match its description.' }));
      await see(page, 'The update to 0.2.9 failed: The archive does not match its description.');
      await equal(strip.locator('.cl-update-text').textContent(), 'The update to 0.2.9 failed: The archive does not match its description.', 'failure shown with the install time');
      check(await strip.evaluate((e) => e.classList.contains('urgent')), 'a failed install is not urgent');
      await strip.getByRole('button', { name: 'Try again' }).waitFor();
      await shot('update-banner-failed');

      for (const severity of ['security', 'critical']) {
        await emit(page, 'update', status({ available: { version: '0.3.0', severity, notes: '' } }));
        await see(page, 'Security update: Korvale 0.3.0 is available.');
        check(await strip.evaluate((e) => e.classList.contains('urgent')), `${severity} update not urgent`);
        check(await strip.getByRole('button', { name: 'Restart to update' }).evaluate((b) => b.classList.contains('kv-btn-primary')), 'urgent install not primary');
      }
      await shot('update-banner-security');

      await emit(page, 'update', status({ policy: 'it', auto_at: null }));
      await see(page, 'Korvale 0.2.9 is available. Your IT department installs it.');
      await equal(strip.getByRole('button').count(), 0, 'install button with policy "it"');

      await emit(page, 'update', status({ status: 'installing' }));
      await see(page, 'Installing Korvale 0.2.9…');

      // Nothing offered, or a device updated by hand: no banner.
      await emit(page, 'update', status({ status: 'up_to_date', available: null }));
      await gone(page, 'Korvale 0.2.9');
      await emit(page, 'update', status());
      await see(page, 'Korvale 0.2.9 is available.');
      await emit(page, 'update', status({ supported: false }));
      await gone(page, 'Korvale 0.2.9');
      await equal(banner(page).count(), 0, 'banner of an unsupported device');
    },
  },
  {
    name: 'update-settings-check-install-and-states',
    timeoutMs: 120_000,
    async run(page, base, shot) {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      page.audit = makeAuditor(page, { themes: THEMES });
      await open(page, base, '?demo=chat#settings');
      await nav(page, 'Updates');
      await see(page, 'Korvale for this device');
      await see(page, 'v0.2.0');
      await see(page, 'Updates through your server');
      await see(page, 'Last check:');
      const offer = page.locator('.kv-card', { hasText: 'Korvale 0.2.9 is available.' });
      await offer.getByText('Faster start-up').waitFor();
      await offer.getByText('It installs by itself').waitFor();
      await see(page, 'Korvale never downloads updates from the Internet');
      await shot('update-settings-offer');

      // Check now replaces the section's status with the answer; a check of the native side shows "Checking…".
      await emit(page, 'update', status({ status: 'checking' }));
      await see(page, 'Checking…');
      check((await page.getByText('Last check:').count()) === 0, 'last check shown while checking');
      await emit(page, 'update', status({ status: 'up_to_date', available: null }));
      await see(page, 'Korvale is up to date.');
      await gone(page, 'Korvale 0.2.9 is available.');
      const checkNow = button(page, 'Check now');
      await checkNow.click();
      await offer.getByText('Faster start-up').waitFor();
      await gone(page, 'Korvale is up to date.');

      // Install from the offer card.
      const install = offer.getByRole('button', { name: 'Restart to update' });
      await install.click();
      await equal(install.getAttribute('aria-busy'), 'true', 'install button busy');
      await install.and(page.locator(':not([aria-busy])')).waitFor();

      // The states the native side reports.
      await emit(page, 'update', status({ status: 'failed', error: 'disk full' }));
      await see(page, 'The update to 0.2.9 failed: disk full');
      await offer.getByRole('button', { name: 'Try again' }).waitFor();
      check((await offer.getByText('It installs by itself').count()) === 0, 'install time shown after a failure');
      await equal(
        page.getByText('The update to 0.2.9 failed: disk full').evaluate((e) => e.closest('[role=status]') !== null),
        true,
        'status line not announced',
      );
      await shot('update-settings-failed');
      await emit(page, 'update', status({ status: 'failed', error: 'timed out', available: null }));
      await see(page, 'The check failed: timed out');
      await gone(page, 'Korvale 0.2.9 is available.');
      await emit(page, 'update', status({ status: 'up_to_date', available: null }));
      await see(page, 'Korvale is up to date.');
      await emit(page, 'update', status({ policy: 'it', available: { version: '0.3.0', severity: 'critical', notes: '' } }));
      await see(page, 'Security update: Korvale 0.3.0 is available.');
      await see(page, 'Your IT department installs it.');
      await equal(page.getByRole('button', { name: 'Restart to update' }).count(), 0, 'install button with policy "it"');
      await emit(page, 'update', status({ supported: false }));
      await see(page, 'On this device, Korvale is updated by hand');
      await equal(checkNow.count(), 0, 'check button on an unsupported device');
      await equal(page.getByText('Korvale 0.2.9 is available.').count(), 0, 'offer on an unsupported device');
      await shot('update-settings-manual');

      // A device that is not enrolled: no check.
      await open(page, base, '?demo=welcome#settings');
      await nav(page, 'Updates');
      await see(page, 'Available after enrollment');
      await equal(button(page, 'Check now').count(), 0, 'check button before enrollment');
      // French.
      await open(page, base, '?demo=chat#settings');
      await page.evaluate(() => window.korDemoEmit('prefs-changed', { language: 'fr' }));
      await nav(page, 'Mises à jour');
      await see(page, 'Korvale 0.2.9 est disponible.');
      await see(page, 'Dernière vérification');
      await shot('update-settings-french');
    },
  },
  {
    name: 'update-keyboard-walk',
    async run(page, base) {
      await open(page, base, '?demo=chat#settings');
      await see(page, 'Profile picture');
      await tabTo(page, 'Updates');
      await page.keyboard.press('Enter');
      await see(page, 'Korvale for this device');
      await emit(page, 'update', status({ status: 'up_to_date', available: null }));
      await see(page, 'Korvale is up to date.');
      await tabTo(page, 'Check now');
      await ringShows(page, 'Check now');
      await page.keyboard.press('Enter');
      await see(page, 'Korvale 0.2.9 is available.');
      check((await focused(page)).includes('Check now'), `focus left the check button for ${await focused(page)}`);
      await tabTo(page, 'Restart to update');
      await ringShows(page, 'Restart to update');
      await page.keyboard.press('Enter');
      await button(page, 'Restart to update').and(page.locator('[aria-busy=true]')).waitFor();
      check((await focused(page)).includes('Restart to update'), `focus left the busy install button for ${await focused(page)}`);
      // The banner's button in the chat screen.
      await open(page, base, '?demo=chat');
      await see(page, 'Korvale 0.2.9 is available.');
      await tabTo(page, 'Restart to update', 80);
      await ringShows(page, 'the banner button');
      await page.keyboard.press('Enter');
      await see(page, 'Installing Korvale 0.2.9…');
    },
  },
  {
    name: 'update-refusals-through-the-shell',
    async run(page, base, shot) {
      await installFakeShell(page, bigHistory(3));
      // The update commands and the "update" event of a shell whose native side refuses.
      await page.addInitScript(() => {
        const shell = window.__KOR__;
        const callbacks = new Map();
        const updateHandlers = [];
        window.__updateRefusals = { check: 'not_connected', install: 'update_failed\u001fThe signature does not verify.' };
        window.__fireUpdate = (payload) => {
          for (const id of updateHandlers) callbacks.get(id)?.({ event: 'update', id: 1, payload });
        };
        window.__KOR__ = {
          invoke(cmd, args) {
            if (cmd === 'shell:event.listen' && args.event === 'update') updateHandlers.push(args.handler);
            if (cmd === 'update_status') return Promise.reject('internal');
            if (cmd === 'update_check') {
              if (window.__updateRefusals.check !== 'hold') return Promise.reject(window.__updateRefusals.check);
              return new Promise((resolve) => {
                window.__answerCheck = resolve;
              });
            }
            if (cmd === 'update_install') return Promise.reject(window.__updateRefusals.install);
            return shell.invoke(cmd, args);
          },
          registerReceiver(callback, once) {
            const id = shell.registerReceiver(callback, once);
            callbacks.set(id, callback);
            return id;
          },
        };
      });
      await open(page, base, '#settings');
      await nav(page, 'Updates');
      await see(page, 'Korvale for this device');
      // A failing status read leaves the section without a status line and no offer.
      await equal(page.locator('.cl-update-actions [role=status]').textContent(), '', 'status line without a status');
      await button(page, 'Check now').click();
      await dangerToast(page, 'not_connected');
      const live = await page.locator('.kv-toasts').getAttribute('aria-live');
      check(live === 'polite' || live === 'assertive', 'toasts are not announced');
      // Pressed while the native side checks: "Checking…" until the command answers.
      await page.evaluate((s) => window.__fireUpdate(s), status({ status: '', available: null, last_check: null }));
      await page.evaluate(() => {
        window.__updateRefusals.check = 'hold';
      });
      await button(page, 'Check now').click();
      await see(page, 'Checking…');
      await page.evaluate((s) => window.__fireUpdate(s), status({ status: 'checking', available: null }));
      await page.evaluate((s) => window.__fireUpdate(s), status({ status: 'idle' }));
      await see(page, 'Korvale 0.2.9 is available.');
      await page.getByText('Checking…').waitFor();
      await page.evaluate((s) => window.__answerCheck(s), status({ status: 'up_to_date', available: null }));
      await see(page, 'Korvale is up to date.');
      await gone(page, 'Korvale 0.2.9 is available.');
      await page.evaluate((s) => window.__fireUpdate(s), status({ status: 'idle' }));
      await see(page, 'Korvale 0.2.9 is available.');
      await button(page, 'Restart to update').click();
      await dangerToast(page, 'The update failed. (Detail: The signature does not verify.)');
      await shot('update-install-refused');
      await page.evaluate(() => {
        window.__updateRefusals.install = 'update_busy';
      });
      await button(page, 'Restart to update').click();
      await dangerToast(page, 'Files are being sent or saved: try again once they are done.');
      await page.evaluate(() => {
        window.__updateRefusals.install = 'update_none';
      });
      await button(page, 'Restart to update').click();
      await dangerToast(page, 'No update to install.');
      await page.audit();
    },
  },
];
