// The organisation's administration pages as the console window shows them,
// served by the test organisation server (kor-admin-pages-fixture, made from
// tests/localserver, named by KOR_ADMIN_FIXTURE) with an owner signed in on
// an active device and a colleague's device waiting with the code 123456.
// The browser presents the owner device's certificate and session as the
// console's proxy does, and the console's own endpoints (its theme and
// language, its font, the security-key relay) are answered as the console
// window answers them. Users with their device counts, names with markup
// shown as text, a user added with an invitation link to copy, the pending
// device approved in an in-page dialog by the code the administrator types
// then revoked (the focus then on the device's row, ten approvals over), a
// device no code approves after five wrong ones (said in a sentence), the
// device in use never revoked there, the step-up's
// outcomes in sentences with a way back, and the pages in the application's
// themes, font and languages, readable in dark and in light.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { check, equal } from './cases.mjs';
import { axeCheck } from './a11y.mjs';

const INTER = createRequire(import.meta.url).resolve('@fontsource-variable/inter/files/inter-latin-wght-normal.woff2');

/** Starts the fixture; resolves with the pages' address and the browser's context options. */
export async function startAdminPages() {
  const program = process.env.KOR_ADMIN_FIXTURE;
  if (!program) throw new Error('KOR_ADMIN_FIXTURE names no program');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  // the fixture's lines, each to the first that waits for it
  const waiting = [];
  let ended = null;
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.resolve(line));
  child.once('exit', (code) => {
    ended = new Error(`the administration pages fixture ended (${code})`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  const nextLine = () => new Promise((resolve, reject) => (ended ? reject(ended) : waiting.push({ resolve, reject })));
  const o = JSON.parse(await nextLine());
  return {
    url: o.url,
    /** Adds a device of `user` waiting for approval with `code`; resolves once the pages list it. */
    async addPending(device, user, code) {
      const added = nextLine();
      child.stdin.write(`pending ${device} ${user} ${code}\n`);
      const line = await added;
      if (line !== `added ${device}`) throw new Error(`the fixture answered "${line}" to adding ${device}`);
    },
    contextOptions: {
      ignoreHTTPSErrors: true,
      // axe is added to the page, whose policy allows its own scripts only
      bypassCSP: true,
      clientCertificates: [{ origin: o.origin, cert: Buffer.from(o.cert), key: Buffer.from(o.key) }],
      extraHTTPHeaders: { Authorization: `KorSession ${o.token}` },
      permissions: ['clipboard-read', 'clipboard-write'],
    },
    close: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

const rowOf = (page, table, text) => page.locator(`#${table} tr`, { hasText: text });
// Generous waits: the server is a sanitized build on a loaded machine. A
// load that Chromium cut short (it drops requests when the host's interfaces
// change, and other tests make network namespaces) is tried again.
async function ready(page, url) {
  for (let attempt = 1; ; attempt++) {
    try {
      await page.goto(url, { timeout: 30_000 });
      await page.waitForFunction(() => document.title === 'Administration: ready', null, { timeout: 30_000 });
      await page.locator('#users tr').first().waitFor({ timeout: 30_000 });
      await page.locator('#devices tr').first().waitFor({ timeout: 30_000 });
      return;
    } catch (e) {
      const status = await page.locator('#status').textContent().catch(() => '');
      if (attempt === 3) throw new Error(`${e.message} (the page says: ${status})`);
    }
  }
}

/** Contrast ratios and colours of the page as it is painted now. */
function palette(page) {
  return page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const bg = style('body').backgroundColor;
    const surface = style('table').backgroundColor;
    const button = style('#add-user button');
    return {
      bg,
      link: style('a').color,
      linkUnderlined: style('a').textDecorationLine.includes('underline'),
      ratios: {
        text: ratio(style('body').color, bg),
        h1: ratio(style('h1').color, bg),
        h2: ratio(style('h2').color, bg),
        muted: ratio(style('#status').color, bg),
        th: ratio(style('th').color, surface),
        cell: ratio(style('td').color, surface),
        link: ratio(style('a').color, bg),
        button: ratio(button.color, button.backgroundColor),
      },
    };
  });
}

/** Answers the console's own endpoints as the console window does: its appearance, font and key relay. */
async function asConsole(page, { theme, language, key } = {}) {
  await page.unrouteAll();
  await page.route('**/__kor/appearance', (r) => r.fulfill({ json: { theme, language } }));
  await page.route('**/__kor/font.woff2', (r) => r.fulfill({ path: INTER, contentType: 'font/woff2' }));
  await page.route('**/__kor/webauthn/get', (r) => r.fulfill(key ?? { status: 400, json: { error: 'no_security_key', detail: '' } }));
  await page.route('**/__kor/activity', (r) => r.fulfill({ status: 204 }));
}

/** The accessible names of the page's buttons, and its table headers without text. */
const buttonsAndHeaders = (page) =>
  page.evaluate(() => ({
    buttons: [...document.querySelectorAll('main td button')].map((b) => b.getAttribute('aria-label') || b.textContent),
    emptyHeaders: [...document.querySelectorAll('th')].filter((th) => !th.textContent.trim()).length,
    live: ['status', 'user-result'].map((id) => document.getElementById(id)?.getAttribute('role')).join(','),
  }));

export const adminTests = [
  {
    name: 'admin-AdminPages-users-devices-invite',
    admin: true,
    async run(page, url, shot) {
      // the pages never fall back on the browser's own dialogs
      const browserDialogs = [];
      page.on('dialog', (d) => {
        browserDialogs.push(d.message());
        void d.dismiss();
      });
      await asConsole(page, { theme: 'blackdark', language: 'en' });
      await ready(page, url);
      await equal(page.locator('#status').textContent(), '3 devices, 3 users', 'the overview');
      const owner = await rowOf(page, 'users', 'ada').locator('td').allTextContents();
      await equal(owner.join(' | '), 'ada (administrator) | Ada Lovelace | 1 device | Invite', 'the owner');
      await equal(rowOf(page, 'users', 'bob').locator('td').nth(2).textContent(), '1 device', 'the colleague');
      check(!(await page.locator('body').innerText()).includes('1 devices'), '"1 devices" shown');
      // what a member chose is shown as text, never read as markup
      await equal(rowOf(page, 'users', 'bob').locator('td').nth(1).textContent(), 'Bob <b>Marley</b>', 'a name with markup');
      await equal(rowOf(page, 'devices', 'dev-2').locator('td').nth(2).textContent(), 'Bob <img src=x>', 'a computer name with markup');
      await equal(page.locator('main b, main img').count(), 0, 'markup from a member in the page');
      const bob = rowOf(page, 'devices', 'dev-2');
      await equal(bob.locator('td').nth(3).textContent(), 'waiting for approval', 'the pending device');
      // the code the device shows is the administrator's to type: neither the page nor its data hold it
      check(!(await page.locator('body').innerText()).includes('123456'), 'the verification code printed in the page');
      const listed = await page.evaluate(() => fetch('api/devices').then((r) => r.text()));
      check(!listed.includes('123456') && !listed.includes('verification_code'), `the device list gives the code: ${listed}`);
      // each action names whom it acts on; status lines are live; no header is empty
      const a11y = await buttonsAndHeaders(page);
      await equal(a11y.buttons.sort().join(' | '),
        'Approve dev-2 of bob | Approve dev-3 of cy | Invite ada: make an enrollment link | Invite bob: make an enrollment link | '
        + 'Invite cy: make an enrollment link | Revoke dev-2 of bob | Revoke dev-3 of cy',
        'the buttons\u2019 names');
      await equal(a11y.emptyHeaders, 0, 'empty table headers');
      await equal(a11y.live, 'status,status', 'the status and result lines as live regions');
      // the lists are read again every few seconds: the status line is
      // written (and read out) only when what it says changes
      await page.evaluate(() => {
        window.__statusWrites = 0;
        new MutationObserver((m) => (window.__statusWrites += m.length)).observe(document.getElementById('status'), {
          childList: true, characterData: true, subtree: true,
        });
      });
      for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('api/overview'), { timeout: 30_000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      await equal(page.evaluate(() => window.__statusWrites), 0, 'status line writes while nothing changed');

      // the device in use is not revoked from here: its owner would be locked out
      const mine = rowOf(page, 'devices', 'dev-1');
      await equal(mine.locator('td').nth(4).textContent(), 'this device', 'the own device');
      await equal(mine.getByRole('button', { name: /Revoke/ }).count(), 0, 'revoke offered on the own device');
      const refused = await page.evaluate(() =>
        fetch('api/revoke', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"device":"dev-1"}' })
          .then((r) => r.json().then((j) => `${r.status} ${j.error}`)));
      await equal(refused, '409 own_device', 'revoking the own device');

      // Approve asks, in the page, for the code the person reads: a wrong one is refused in a
      // sentence, the right one (typed with a space) approves; the code of another device does not
      const codeOfOther = await page.evaluate(() =>
        fetch('api/approve', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"device":"dev-1","code":"123456"}' })
          .then((r) => r.status));
      await equal(codeOfOther, 404, 'a code approving another device than the one named');
      await page.getByRole('button', { name: 'Approve dev-2 of bob' }).click();
      const dialog = page.getByRole('dialog', { name: 'Approve dev-2 of bob' });
      await dialog.waitFor();
      await page.audit();
      await equal(page.evaluate(() => document.activeElement?.id), 'ask-code', 'the focus in the dialog');
      await page.keyboard.type('654 321');
      await page.keyboard.press('Enter');
      await dialog.getByRole('alert').filter({ hasText: 'This code is not the one of this device.' }).waitFor();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('123 456');
      await page.keyboard.press('Enter');
      // the dialog closes once the list has been read again
      await dialog.waitFor({ state: 'hidden', timeout: 30_000 });
      await bob.locator('td', { hasText: /^active$/ }).waitFor();
      await page.locator('#user-result', { hasText: 'Approved dev-2 of bob.' }).waitFor();
      await equal(bob.getByRole('button', { name: /Approve/ }).count(), 0, 'approve left on an active device');
      await shot('admin-approved');

      // revoking asks first, in the page; Cancel keeps the device and gives the focus back
      await page.getByRole('button', { name: 'Revoke dev-2 of bob' }).click();
      const revoke = page.getByRole('dialog', { name: 'Revoke dev-2 of bob?' });
      await revoke.waitFor();
      await page.keyboard.press('Escape');
      await revoke.waitFor({ state: 'hidden' });
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Revoke dev-2 of bob', 'the focus after Cancel');
      await equal(bob.locator('td').nth(3).textContent(), 'active', 'revoked without confirmation');
      await page.getByRole('button', { name: 'Revoke dev-2 of bob' }).click();
      await revoke.getByRole('button', { name: 'Revoke' }).click();
      // the dialog closes once the list shows the change, and the focus goes to the device's row
      await revoke.waitFor({ state: 'hidden', timeout: 30_000 });
      await equal(page.evaluate(() => document.activeElement?.dataset?.device), 'dev-2', 'the focus after revoking');
      await bob.locator('td', { hasText: /^revoked$/ }).waitFor();
      await equal(bob.getByRole('button', { name: /Revoke/ }).count(), 0, 'revoke left on a revoked device');

      // a new user: the initial password, then the link to copy
      await page.getByLabel('New user').fill('carol');
      await page.getByRole('button', { name: 'Add user' }).click();
      await page.locator('#user-result', { hasText: 'Added carol.' }).waitFor();
      const said = await page.locator('#user-result').textContent();
      check(/Initial password \(to change at the first sign-in\): \S{16}$/.test(said), `the initial password: ${said}`);
      await page.locator('#invite-title', { hasText: 'Enrollment link for carol' }).waitFor();
      const link = await page.locator('#invite-link').inputValue();
      check(link.startsWith('korvale://enroll/kve1.'), `the link: ${link}`);
      await page.getByRole('button', { name: 'Copy the link' }).click();
      await page.waitForFunction((l) => navigator.clipboard.readText().then((t) => t === l), link);
      await rowOf(page, 'users', 'carol').waitFor();
      await shot('admin-invite');

      // an invitation from the list; a name taken already is refused in a sentence
      await page.getByRole('button', { name: 'Invite bob: make an enrollment link' }).click();
      await page.locator('#invite-title', { hasText: 'Enrollment link for bob' }).waitFor();
      check((await page.locator('#invite-link').inputValue()) !== link, 'the same link twice');
      await page.getByLabel('New user').fill('bob');
      await page.getByRole('button', { name: 'Add user' }).click();
      await page.locator('#user-result.bad', { hasText: 'The user bob exists already.' }).waitFor();
      await equal(browserDialogs.length, 0, `browser dialogs: ${browserDialogs.join('; ')}`);
    },
  },
  {
    name: 'admin-AdminPages-step-up-theme-language',
    admin: true,
    timeoutMs: 180_000,
    async run(page, url, shot) {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      // the step-up when the key cannot be asked: a sentence, a way to try again and a way back
      await asConsole(page, { theme: 'midnight', language: 'en' });
      await ready(page, url);
      await page.getByRole('link', { name: 'Confirm with a security key' }).click();
      await page.locator('#result.bad', { hasText: 'This device has no security key registered with the organisation' }).waitFor();
      check(!(await page.locator('body').innerText()).includes('{'), 'a raw answer shown');
      await page.getByRole('button', { name: 'Try again' }).waitFor();
      await axeCheck(page, 'the step-up refused');
      await shot('admin-step-up-refused');
      await page.keyboard.press('Alt+ArrowLeft');
      await page.waitForFunction(() => document.title === 'Administration: ready');
      await page.getByRole('link', { name: 'Confirm with a security key' }).click();
      await page.getByRole('link', { name: 'Back to the administration' }).click();
      await page.waitForFunction(() => document.title === 'Administration: ready');
      // the key answered: said in words
      await asConsole(page, { theme: 'midnight', language: 'en', key: { json: { id: 'cred', response: {} } } });
      await page.getByRole('link', { name: 'Confirm with a security key' }).click();
      await page.locator('#result', { hasText: 'Your security key confirmed it is you.' }).waitFor();

      // the application's theme, font and language, in every theme and both languages, with no
      // axe violation of any impact
      const palettes = { blackdark: 'rgb(10, 11, 13)', midnight: 'rgb(13, 19, 32)', light: 'rgb(245, 246, 248)', pearl: 'rgb(243, 241, 236)' };
      for (const language of ['en', 'fr']) {
        for (const [theme, bg] of Object.entries(palettes)) {
          await asConsole(page, { theme, language });
          await ready(page, url);
          const look = await page.evaluate(async () => {
            await document.fonts.ready;
            return {
              bg: getComputedStyle(document.body).backgroundColor,
              lang: document.documentElement.lang,
              heading: document.querySelector('#users-title').textContent,
              font: document.fonts.check('14px "Inter Variable"') && [...document.fonts].some((f) => f.family.includes('Inter') && f.status === 'loaded'),
            };
          });
          await equal(look.bg, bg, `the background in ${theme}`);
          await equal(`${look.lang} ${look.heading}`, language === 'fr' ? 'fr Utilisateurs' : 'en Users', `the language in ${theme}`);
          check(look.font, `the application's font not used in ${theme}`);
          await axeCheck(page, `administration (${theme}, ${language})`);
          if (theme === 'pearl') {
            await page.goto(url + 'webauthn');
            await page.locator('#result.bad').waitFor();
            await axeCheck(page, `the step-up (${theme}, ${language})`);
          }
          await shot(`admin-${theme}-${language}`);
        }
      }
      await equal(page.locator('#result').textContent(), "Cet appareil n’a aucune clé de sécurité enregistrée auprès de l’organisation : il ne peut pas confirmer ainsi.", 'the refusal in French');
      // the app's refusals come as codes with English details: the page says them in its own language
      for (const [error, said] of [
        ['key_not_registered', 'Cette clé de sécurité n’est pas enregistrée pour votre compte.'],
        ['key_something_new', 'La confirmation n’a pas abouti (code key_something_new).'],
      ]) {
        await asConsole(page, { theme: 'pearl', language: 'fr', key: { status: 400, json: { error, detail: 'no security key is registered for this account' } } });
        await page.goto(url + 'webauthn');
        const text = await page.locator('#result.bad').textContent();
        check(text.startsWith(said) && !text.includes('registered'), `the refusal ${error} in French: ${text}`);
      }
      // an account without a key is not offered the step
      await asConsole(page, { theme: 'pearl', language: 'fr' });
      await page.route('**/api/overview', async (r) => {
        const real = await (await r.fetch()).json();
        await r.fulfill({ json: { ...real, security_key: false } });
      });
      await ready(page, url);
      await equal(page.getByRole('link', { name: 'Confirmer avec une clé de sécurité' }).count(), 0, 'the step offered without a key');
      await page.unroute('**/api/overview');
    },
  },
  {
    name: 'admin-ApproveFocus-on-the-device-ten-times',
    admin: true,
    timeoutMs: 180_000,
    async run(page, url, shot, pages) {
      // ten approvals are checked; a few devices more stand in for one whose
      // approval the browser dropped (other tests change the host's interfaces)
      const TIMES = 10;
      const devices = Array.from({ length: TIMES + 3 }, (_, i) => ({ id: `dev-f${i}`, code: String(700000 + i) }));
      for (const d of devices) await pages.addPending(d.id, 'bob', d.code);
      await asConsole(page, { theme: 'light', language: 'en' });
      await ready(page, url);
      // approved from the keyboard one after the other: each time the list is
      // read again and the opener replaced, and the focus ends on the device;
      // the last dialog is closed with Escape while the list is read again
      let checked = 0;
      const dropped = [];
      for (const d of devices) {
        if (checked === TIMES) break;
        const closedEarly = checked === TIMES - 1;
        if (closedEarly) {
          await page.route('**/api/devices', async (r) => {
            await new Promise((resolve) => setTimeout(resolve, 1500));
            await r.continue();
          });
        }
        const name = `Approve ${d.id} of bob`;
        await page.getByRole('button', { name }).focus();
        await page.keyboard.press('Enter');
        const dialog = page.getByRole('dialog', { name });
        await dialog.waitFor();
        await page.keyboard.type(`${d.code.slice(0, 3)} ${d.code.slice(3)}`);
        await page.keyboard.press('Enter');
        if (closedEarly) {
          await page.waitForRequest('**/api/devices');
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'hidden' });
          await rowOf(page, 'devices', d.id).locator('td', { hasText: /^active$/ }).waitFor({ timeout: 30_000 });
        } else {
          // the dialog closes once the list has been read again (a slow server
          // on a loaded machine), or says why the approval failed
          const settled = (wait) => wait.then(() => true, () => false);
          await Promise.race([
            settled(dialog.waitFor({ state: 'hidden', timeout: 30_000 })),
            settled(dialog.getByRole('alert').filter({ hasText: /\S/ }).waitFor({ timeout: 30_000 })),
          ]);
          if (await dialog.isVisible()) {
            dropped.push(`${d.id}: ${await dialog.getByRole('alert').textContent()}`);
            await page.keyboard.press('Escape');
            await ready(page, url);
            continue;
          }
        }
        // still there once whatever the approval started has settled
        await page.waitForTimeout(300);
        const where = await page.evaluate(() => {
          const e = document.activeElement;
          if (e?.id === 'devices-title') return 'the heading';
          return e?.matches('#devices tr') ? `the row of ${e.dataset.device}` : e === document.body ? 'the page' : e?.outerHTML.slice(0, 80);
        });
        const status = await page.locator('#status').textContent();
        check(where === `the row of ${d.id}` || where === 'the heading', `the focus after approving ${d.id}: on ${where} (the page says: ${status})`);
        const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        check(ring !== 'none', `no focus ring on ${where}`);
        checked++;
      }
      await page.unroute('**/api/devices');
      if (dropped.length) console.log(`     approvals that failed and were left out: ${dropped.join('; ')}`);
      check(checked === TIMES, `${checked} approvals checked of ${TIMES}; failed: ${dropped.join('; ')}`);
      await shot('admin-approve-focus');
    },
  },
  {
    name: 'admin-pages-readable-dark-and-light',
    admin: true,
    async run(page, url, shot) {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await ready(page, url);
      for (const colorScheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme });
        const p = await palette(page);
        for (const [what, r] of Object.entries(p.ratios)) check(r >= 4.5, `${what} in ${colorScheme}: ${r.toFixed(2)}:1`);
        check(!['rgb(0, 0, 238)', 'rgb(85, 26, 139)'].includes(p.link), `browser-default link colour in ${colorScheme}`);
        check(!p.linkUnderlined, `browser-default underlined link in ${colorScheme}`);
        await axeCheck(page, `administration (${colorScheme})`);
        await shot(`admin-${colorScheme}`);
      }
      const dark = await page.emulateMedia({ colorScheme: 'dark' }).then(() => palette(page));
      const light = await page.emulateMedia({ colorScheme: 'light' }).then(() => palette(page));
      check(dark.bg !== light.bg, 'the same background in dark and light');
    },
  },
  {
    name: 'admin-AdminPages-approve-attempts',
    admin: true,
    async run(page, url, shot, pages) {
      // five wrong codes for a device end the tries for it, its own code too, and the dialog says so
      await asConsole(page, { theme: 'blackdark', language: 'en' });
      await ready(page, url);
      await page.getByRole('button', { name: 'Approve dev-3 of cy' }).click();
      const dialog = page.getByRole('dialog', { name: 'Approve dev-3 of cy' });
      await dialog.waitFor();
      const alert = dialog.getByRole('alert');
      for (let i = 1; i <= 4; i++) {
        await page.keyboard.press('Control+A');
        await page.keyboard.type(`11111${i}`);
        await page.keyboard.press('Enter');
        await alert.filter({ hasText: 'This code is not the one of this device.' }).waitFor();
        await page.waitForFunction(() => !document.querySelector('#ask button[disabled]'));
        await page.evaluate(() => { document.querySelector('#ask-error').textContent = ''; });
      }
      for (const code of ['111115', '222 222']) {
        await page.keyboard.press('Control+A');
        await page.keyboard.type(code);
        await page.keyboard.press('Enter');
        await alert.filter({ hasText: 'Too many wrong codes were tried for this device: it can no longer be approved.' }).waitFor();
        await page.evaluate(() => { document.querySelector('#ask-error').textContent = ''; });
      }
      await axeCheck(page, 'the approval refused for good');
      await shot('admin-approve-attempts');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      // the list, read again by itself, shows the device locked, with no
      // live "Approve" (only "Revoke"), and a device that enrolls meanwhile
      const locked = rowOf(page, 'devices', 'dev-3');
      await locked.locator('td', { hasText: 'locked: too many wrong codes' }).waitFor({ timeout: 60_000 });
      await equal(locked.getByRole('button', { name: 'Approve dev-3 of cy' }).count(), 0, 'an Approve button of the locked device');
      await equal(locked.getByRole('button', { name: 'Revoke dev-3 of cy' }).count(), 1, 'its Revoke button');
      await pages.addPending('dev-late', 'bob', '654321');
      await page.getByRole('button', { name: 'Approve dev-late of bob' }).waitFor({ timeout: 60_000 });
    },
  },
];
