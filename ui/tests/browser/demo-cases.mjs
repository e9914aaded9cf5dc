// Demo mode walked stage by stage and switch by switch: each case opens the
// page with its query, takes the flow one step further than the starting
// screen, and keeps a screenshot of what it reached.
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { open, see, gone, check, equal, button, emit } from './cases.mjs';
import { focusRing } from './a11y.mjs';
import { HANG_MS } from './harness.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

const PHONE = { width: 390, height: 844 };
const signedIn = (page) => see(page, 'End-to-end encrypted (MLS)');

async function enterPassword(page, password) {
  await page.getByLabel('Password').fill(password);
  await button(page, 'Continue').click();
}

async function signOut(page) {
  await button(page, 'Account').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await see(page, 'Welcome back, Camille Martin');
}

/** The natural size of a shown picture and the colours of a few of its pixels. */
const pixels = (img, points) =>
  img.evaluate(async (el, pts) => {
    if (!el.complete || el.naturalWidth === 0) await new Promise((r) => el.addEventListener('load', r, { once: true }));
    const c = document.createElement('canvas');
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(el, 0, 0);
    const hex = ([r, gr, b]) => '#' + [r, gr, b].map((v) => v.toString(16).padStart(2, '0')).join('');
    return [`${el.naturalWidth}x${el.naturalHeight}`, ...pts.map(([x, y]) => hex(g.getImageData(x, y, 1, 1).data))].join(' ');
  }, points);

export const demoTests = [
  {
    name: 'demo-stage-welcome',
    async run(page, base, shot) {
      await open(page, base);
      await see(page, 'This device is not enrolled');
      await page.getByLabel('Enrollment link').fill('korvale://enroll/kve1.demo');
      await button(page, 'Continue').click();
      await page.getByLabel('Name of this device').fill('Demo laptop');
      await button(page, 'Enroll this device').click();
      // a device enrolled on an existing server waits for approval
      await see(page, 'Your administrator must approve this device');
      await shot('demo-stage-welcome');
    },
  },
  {
    name: 'demo-stage-pending',
    async run(page, base, shot) {
      await open(page, base, '?demo=pending');
      await see(page, 'Awaiting approval');
      await button(page, 'Check now').click();
      await see(page, 'Korvale checks automatically every 10 seconds.');
      await equal(page.locator('.cl-code').getAttribute('aria-label'), '4 8 2 9 1 3', 'code still shown');
      await shot('demo-stage-pending');
    },
  },
  {
    name: 'demo-stage-setup',
    async run(page, base, shot) {
      await open(page, base, '?demo=setup');
      await see(page, 'First sign-in: choose your password and register your security key.');
      await page.getByLabel('New password').fill('Correct horse battery 9');
      await page.getByLabel('Confirm the password').fill('Correct horse battery 9');
      await page.getByLabel('Name of the key').fill('Office key');
      await button(page, 'Register my security key').click();
      await signedIn(page);
      await shot('demo-stage-setup');
    },
  },
  {
    name: 'demo-stage-chat',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat');
      await signedIn(page);
      await equal(page.locator('.cl-conv').count(), 3, 'conversations');
      // the pictures are drawn in the page: each member's avatar, the chart behind the picture preview
      await equal(
        pixels(page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).locator('img'), [[128, 112], [128, 240]]),
        '256x256 #e0b48f #1d2b3a',
        'avatar of the second user',
      );
      await equal(
        pixels(page.locator('.cl-conv', { hasText: 'Nina Laurent' }).locator('img'), [[128, 112], [128, 240]]),
        '256x256 #f1c9a5 #2c4a3e',
        'avatar of the third user',
      );
      await equal(
        pixels(page.locator('.cl-file-thumb img'), [[4, 4], [72, 316], [552, 316], [552, 40]]),
        '640x360 #11151b #2a3a55 #2f7bff #11151b',
        'chart preview',
      );
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await see(page, 'A call is in progress here');
      // the desktop leaves the call window to the shell: nothing covers the chat
      await button(page, 'Join').click();
      await equal(page.locator('.cl-inline-call, .cl-incoming-overlay').count(), 0, 'phone call views on the desktop');
      await shot('demo-stage-chat');
    },
  },
  {
    name: 'demo-stage-signin',
    async run(page, base, shot) {
      await open(page, base, '?demo=signin');
      await enterPassword(page, 'secret');
      await signedIn(page);
      await signOut(page);
      await shot('demo-stage-signin');
    },
  },
  {
    name: 'demo-stage-other',
    async run(page, base, shot) {
      // any other stage is an enrolled, active device that is not signed in
      await open(page, base, '?demo=showroom');
      await see(page, 'Welcome back, Camille Martin');
      await equal(page.getByText('Awaiting approval').count(), 0, 'pending screen');
      await shot('demo-stage-other');
    },
  },
  {
    name: 'demo-switch-policy',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat&policy=password_totp');
      await signedIn(page);
      await button(page, 'Account').click();
      await page.getByRole('menuitem', { name: 'Administration' }).click();
      await see(page, 'Open the administration');
      const code = page.getByRole('dialog').getByLabel('6-digit code');
      await equal(page.evaluate(() => document.activeElement?.getAttribute('autocomplete')), 'one-time-code', 'code field focused');
      await code.fill('123456');
      await code.press('Enter');
      await gone(page, 'Open the administration');
      await shot('demo-switch-policy');
    },
  },
  {
    name: 'demo-switch-newkey',
    async run(page, base, shot) {
      await open(page, base, '?demo=signin&newkey');
      await enterPassword(page, 'secret');
      await see(page, 'A new key is allowed');
      await shot('demo-switch-newkey');
      await button(page, 'Use a registered key').click();
      await signedIn(page);
    },
  },
  {
    name: 'demo-switch-passwordless',
    async run(page, base, shot) {
      await open(page, base, '?demo=signin&passwordless');
      await see(page, 'Korvale already knows your password on this device');
      await shot('demo-switch-passwordless');
      await signedIn(page);
      await signOut(page);
    },
  },
  {
    name: 'demo-switch-temp',
    async run(page, base, shot) {
      // a temporary password turns quick sign-in off until it is changed
      await open(page, base, '?demo=signin&temp&passwordless');
      await see(page, 'Your security key will be asked next.');
      await enterPassword(page, 'temporary');
      await see(page, 'Choose your password');
      await shot('demo-switch-temp');
      await page.getByLabel('New password', { exact: true }).fill('Correct horse battery 9');
      await page.getByLabel('Confirm the new password').fill('Correct horse battery 9');
      await button(page, 'Change password').click();
      await signedIn(page);
    },
  },
  {
    name: 'demo-switch-watermark',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat');
      await signedIn(page);
      await equal(page.locator('.cl-watermark').count(), 0, 'watermark without the switch');
      await open(page, base, '?demo=chat&watermark');
      await page.locator('.cl-watermark').waitFor();
      const image = await page.locator('.cl-watermark').evaluate((e) => decodeURIComponent(getComputedStyle(e).backgroundImage));
      check(image.includes('Camille Martin · LAPTOP-CAMILLE'), `watermark text: ${image.slice(0, 200)}`);
      await shot('demo-switch-watermark');
    },
  },
  {
    name: 'demo-switch-nfc',
    async run(page, base, shot) {
      await open(page, base, '?demo=signin&nfc');
      await see(page, 'Welcome back, Camille Martin');
      await see(page, 'Plug in your security key (YubiKey).');
      await equal(page.getByRole('dialog').count(), 1, 'key prompt');
      await shot('demo-switch-nfc');
      await page.keyboard.press('Escape');
      await gone(page, 'Plug in your security key (YubiKey).');
    },
  },
  {
    name: 'demo-switch-platform',
    async run(page, base, shot) {
      // the device status names the platform of the switch
      await open(page, base, '?demo=signin&platform=ios#settings');
      await page.getByRole('button', { name: 'About' }).click();
      await see(page, 'Version 0.2.0 · ios');
      // a phone platform words the key prompt for a key held against the phone
      await page.setViewportSize(PHONE);
      await open(page, base, '?demo=signin&nfc&platform=ios');
      await see(page, 'Hold your security key against the back of the phone.');
      await shot('demo-switch-platform');
    },
  },
  {
    name: 'demo-switch-ring-phone-layout',
    async run(page, base, shot) {
      // on the desktop nobody listens to the ring
      await open(page, base, '?demo=chat&ring');
      await signedIn(page);
      await page.waitForTimeout(2300);
      await equal(page.locator('.cl-incoming-overlay').count(), 0, 'ring overlay on the desktop');

      await page.setViewportSize(PHONE);
      await open(page, base, '?demo=chat&platform=android&ring');
      await signedIn(page);
      const overlay = page.locator('.cl-incoming-overlay');
      await overlay.getByText('\u2068Hugo Bernard\u2069 is calling you').waitFor();
      await page.audit();
      const box = await overlay.boundingBox();
      check(box && box.x === 12 && box.y === 12 && box.width === PHONE.width - 24, `overlay placed at ${JSON.stringify(box)}`);
      await shot('demo-phone-incoming');

      // answered from the overlay: the ring ends and the call covers the window
      await overlay.getByRole('button', { name: 'Answer' }).press('Enter');
      const view = page.locator('.cl-inline-call');
      await view.waitFor();
      await overlay.waitFor({ state: 'detached' });
      await equal(page.evaluate(() => !!document.activeElement?.closest('.cl-inline-call')), true, 'focus in the call view');
      await equal(page.locator('.cl-chat .cl-side[inert], .cl-chat .cl-pane[inert]').count(), 2, 'conversations out of reach');
      // every tile is named, also someone the call record does not know yet
      await view.locator('.cw-tile').first().waitFor();
      const names = await view.locator('button[aria-label^="Show large"]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
      check(names.length > 0 && names.every((n) => !n.includes('…')), `tiles named ${JSON.stringify(names)}`);
      await page.audit();
      await shot('demo-phone-inline-call');

      // minimised, the call goes on: its reports bring the banner, which shows it again
      await page.keyboard.press('Tab');
      await equal(
        page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
        'Back to the conversations (the call goes on)',
        'first control of the call view',
      );
      const ring = await focusRing(page);
      check(ring && ring.style !== 'none' && ring.width >= 2 && ring.ratio >= 3, `focus ring ${JSON.stringify(ring)}`);
      await page.keyboard.press('Enter');
      await view.waitFor({ state: 'hidden' });
      await equal(page.locator('.cl-chat [inert]').count(), 0, 'conversations back in reach');
      await page.waitForFunction(() => !document.activeElement?.closest('.cl-inline-call'));
      // on a phone the banner lives in the conversation's pane
      await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).click();
      await emit(page, 'call-state', { conversation: 'c1', title: 'Hugo Bernard', status: 'connected', others: 1, since: Date.now() });
      await button(page, 'Show the call').click();
      await view.waitFor({ state: 'visible' });

      // the call window going away ends the view
      await emit(page, 'call-state', null);
      await view.waitFor({ state: 'detached' });
      await page.waitForFunction(() => !document.querySelector('.cl-chat [inert]'));
    },
  },
  {
    name: 'demo-dev-server',
    timeoutMs: 300_000,
    async run(page, _base, shot) {
      // what `npm run dev` serves: the page straight from its sources, in demo mode
      const { createServer } = await import('vite');
      const server = await createServer({ root: uiDir, logLevel: 'silent', server: { port: 0, open: false } });
      try {
        await server.listen();
        const { port } = server.httpServer.address();
        check(server.httpServer.address().address === '127.0.0.1', 'dev server bound beyond this machine');
        // A cold start prepares the dependencies first and may reload the page once they are
        // ready; the browser also drops its loads when another test changes the machine's
        // network interfaces (net::ERR_NETWORK_CHANGED), so the page gets three tries.
        for (let attempt = 1; ; attempt++) {
          try {
            await page.goto(`http://127.0.0.1:${port}/?demo=chat`, { timeout: HANG_MS });
            // a cold start on a busy machine may take a while to prepare the dependencies
            await page.getByText('End-to-end encrypted (MLS)').waitFor({ timeout: HANG_MS });
            break;
          } catch (e) {
            if (attempt === 3) throw e;
          }
        }
        await see(page, 'End-to-end encrypted (MLS)');
        await shot('demo-dev-server');
      } finally {
        await server.close();
      }
    },
  },
];
