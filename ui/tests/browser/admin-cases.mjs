// The organisation's administration pages as the console window shows them,
// served by the test organisation server (kor-admin-pages-fixture, made from
// tests/localserver, named by KOR_ADMIN_FIXTURE) with an owner signed in on
// an active device and a colleague's device waiting with the code 123456.
// The browser presents the owner device's certificate and session as the
// console's proxy does. Users with their device counts, names with markup
// shown as text, a user added with an invitation link to copy, the pending
// device approved by its code then revoked, the device in use never revoked
// there, and the pages readable in dark and in light.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { check, equal } from './cases.mjs';
import { axeCheck } from './a11y.mjs';

/** Starts the fixture; resolves with the pages' address and the browser's context options. */
export async function startAdminPages() {
  const program = process.env.KOR_ADMIN_FIXTURE;
  if (!program) throw new Error('KOR_ADMIN_FIXTURE names no program');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the administration pages fixture ended (${code})`)));
  });
  const o = JSON.parse(first);
  return {
    url: o.url,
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

/** Answers the page's dialogs in order: a text accepts a prompt with it, true accepts, false dismisses. */
function dialogs(page) {
  const answers = [];
  const messages = [];
  page.on('dialog', (d) => {
    messages.push(d.message());
    const a = answers.shift();
    void (a === false || a === undefined ? d.dismiss() : d.accept(typeof a === 'string' ? a : undefined));
  });
  return { answer: (...a) => answers.push(...a), messages };
}

async function waitFor(cond, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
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

export const adminTests = [
  {
    name: 'admin-pages-users-devices-invite',
    admin: true,
    async run(page, url, shot) {
      await ready(page, url);
      await equal(page.locator('#status').textContent(), '2 devices, 2 users', 'the overview');
      const owner = await rowOf(page, 'users', 'ada').locator('td').allTextContents();
      await equal(owner.join(' | '), 'ada (administrator) | Ada Lovelace | 1 device | Invite', 'the owner');
      await equal(rowOf(page, 'users', 'bob').locator('td').nth(2).textContent(), '1 device', 'the colleague');
      check(!(await page.locator('body').innerText()).includes('1 devices'), '"1 devices" shown');
      // what a member chose is shown as text, never read as markup
      await equal(rowOf(page, 'users', 'bob').locator('td').nth(1).textContent(), 'Bob <b>Marley</b>', 'a name with markup');
      await equal(rowOf(page, 'devices', 'dev-2').locator('td').nth(2).textContent(), 'Bob <img src=x>', 'a computer name with markup');
      await equal(page.locator('main b, main img').count(), 0, 'markup from a member in the page');
      const bob = rowOf(page, 'devices', 'dev-2');
      await equal(bob.locator('td').nth(3).textContent(), 'pending, code 123456', 'the pending device');

      // the device in use is not revoked from here: its owner would be locked out
      const mine = rowOf(page, 'devices', 'dev-1');
      await equal(mine.locator('td').nth(4).textContent(), 'this device', 'the own device');
      await equal(mine.getByRole('button', { name: 'Revoke' }).count(), 0, 'revoke offered on the own device');
      const refused = await page.evaluate(() =>
        fetch('api/revoke', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"device":"dev-1"}' })
          .then((r) => r.json().then((j) => `${r.status} ${j.reason}`)));
      await equal(refused, '409 this is the device you are using: revoking it would lock you out', 'revoking the own device');

      // a wrong code is refused; the code the device shows (typed with a space) approves it
      const asked = dialogs(page);
      asked.answer('654 321', true);
      await bob.getByRole('button', { name: 'Approve' }).click();
      await waitFor(() => asked.messages.length === 2, 'the refusal');
      await equal(asked.messages[1], 'no pending device has that code', 'a wrong code');
      asked.answer('123 456');
      await bob.getByRole('button', { name: 'Approve' }).click();
      await bob.locator('td', { hasText: /^active$/ }).waitFor();
      await equal(bob.getByRole('button', { name: 'Approve' }).count(), 0, 'approve left on an active device');
      await shot('admin-approved');

      // revoking asks first; a refusal keeps the device
      asked.answer(false);
      await bob.getByRole('button', { name: 'Revoke' }).click();
      await waitFor(() => asked.messages.length === 4, 'the question');
      await equal(bob.locator('td').nth(3).textContent(), 'active', 'revoked without confirmation');
      asked.answer(true);
      await bob.getByRole('button', { name: 'Revoke' }).click();
      await bob.locator('td', { hasText: /^revoked$/ }).waitFor();
      await equal(bob.getByRole('button', { name: 'Revoke' }).count(), 0, 'revoke left on a revoked device');
      check(asked.messages[4].startsWith('Revoke dev-2?'), `the question: ${asked.messages[4]}`);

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

      // an invitation from the list; a name taken already is refused in words
      await rowOf(page, 'users', 'bob').getByRole('button', { name: 'Invite' }).click();
      await page.locator('#invite-title', { hasText: 'Enrollment link for bob' }).waitFor();
      check((await page.locator('#invite-link').inputValue()) !== link, 'the same link twice');
      await page.getByLabel('New user').fill('bob');
      await page.getByRole('button', { name: 'Add user' }).click();
      await page.locator('#user-result.bad', { hasText: 'the user bob exists already' }).waitFor();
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
];
