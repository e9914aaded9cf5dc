// Browser checks of how the chat looks: one time format everywhere, the read
// receipt by the time, right-to-left texts, a narrow window, rows without a
// preview, disabled controls, colour emoji, codes in the monospaced face; and
// the texts of the first pages.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { open, see, gone, check, equal, button } from './cases.mjs';
import { installFakeShell, bigHistory } from './fake-shell.mjs';
import { setTheme } from './a11y.mjs';
import { launch } from './harness.mjs';

const STRONG = 'Correct horse battery 9';

/** Opens the demo chat; `system` is the locale the computer reports, `prefs` the stored preferences. */
async function openChat(page, base, { prefs = null, system = null, size = null } = {}) {
  if (size) await page.setViewportSize(size);
  if (system) {
    await page.addInitScript((locale) => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => locale, configurable: true });
    }, system);
  }
  await open(page, base, '?demo=chat');
  if (prefs) {
    await page.evaluate((p) => localStorage.setItem('korvale.prefs', JSON.stringify(p)), prefs);
    await open(page, base, '?demo=chat');
  }
  await page.locator('.cl-msg').first().waitFor();
}

/** Where the words of a message's text are drawn. */
const words = (row) =>
  row.locator('.cl-msg-text').evaluate((e) => {
    const r = document.createRange();
    r.selectNodeContents(e.firstChild);
    return r.getBoundingClientRect().toJSON();
  });
const composer = (page) => page.locator('.cl-composer-area');
const box = (locator) => locator.evaluate((e) => e.getBoundingClientRect().toJSON());

async function send(page, text) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
  const row = page.locator('.cl-msg', { hasText: text }).last();
  await row.waitFor();
  return row;
}

/** Whether an element shows all of its text on one line, nothing cut off. */
const oneWholeLine = (locator) =>
  locator.evaluate((e) => {
    const r = document.createRange();
    r.selectNodeContents(e);
    const lines = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
    return lines.size === 1 && e.scrollWidth <= e.clientWidth + 1;
  });

/** The faces the browser drew the text of the first element matching `selector` with (read through the DevTools protocol). */
async function facesOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    if (!nodeId) throw new Error(`nothing matches ${selector}`);
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((f) => f.familyName).sort().join(', ');
  } finally {
    await cdp.detach().catch(() => undefined);
  }
}

/** The faces of a probe with `text` in the font `family`, put for the measure beside the element matching `near`. */
async function probeFaces(page, family, text, near) {
  await page.evaluate(([f, t, n]) => {
    const probe = document.createElement('span');
    probe.id = 'kor-font-probe';
    probe.style.fontFamily = f;
    probe.textContent = t;
    document.querySelector(n).after(probe);
  }, [family, text, near]);
  try {
    // the faces are known once the probe has been laid out
    for (let i = 0; ; i++) {
      const faces = await facesOf(page, '#kor-font-probe');
      if (faces || i === 20) return faces;
      await page.waitForTimeout(100);
    }
  } finally {
    await page.evaluate(() => document.getElementById('kor-font-probe').remove());
  }
}

/** How far a colour is from grey: the spread of its channels. */
const chroma = (css) => {
  const [r, g, b] = (css.match(/[\d.]+/g) ?? []).map(Number);
  return Math.max(r, g, b) - Math.min(r, g, b);
};

/** The times one page shows, all in `form`. */
async function checkTimes(page, base, { system, language, form, what }) {
  await openChat(page, base, { system, prefs: { language } });

  const times = await page.locator('.cl-msg-time, .cl-call-line time').allTextContents();
  check(times.length > 3, `${what}: no message times`);
  for (const t of times) check(form.test(t.replace(/\s/g, ' ')), `${what}: message time "${t}"`);
  const listed = (await page.locator('.cl-conv time').allTextContents()).filter((t) => t.includes(':'));
  check(listed.length > 0, `${what}: no time of day in the list`);
  for (const t of listed) check(form.test(t.replace(/\s/g, ' ')), `${what}: list time "${t}"`);
  // the last message's time reads the same in the list and in the conversation
  const open = page.locator('.cl-conv[aria-current="true"] time');
  await equal(open.textContent(), await page.locator('.cl-msg-time').last().textContent(), `${what}: list and message`);
  const banner = await page.locator('.cl-update-text').textContent();
  check(form.test(banner.replace(/\s/g, ' ').match(/\d{1,2}:\d{2}(\s[AP]M)?/)?.[0] ?? ''), `${what}: banner "${banner}"`);
  // a note's time stays on one line
  for (const note of await page.locator('.cl-call-line time').all()) check(await oneWholeLine(note), `${what}: note time wraps`);
}

const TWELVE = /^\d{1,2}:\d{2}\s(AM|PM)$/;
const TWENTY_FOUR = /^\d{2}:\d{2}$/;

export const looksTests = [
  {
    // the list, the messages, the notes and the update banner write a time
    // the same way: the interface language on the system's clock
    name: 'looks-one-time-format',
    async run(page, base) {
      // at noon the demo's latest message, a few minutes old, is of today
      // and the list writes its time (just after midnight it would write
      // yesterday's date)
      await page.clock.setFixedTime(new Date('2026-03-10T12:00:00'));
      for (const [system, language, form] of [
        ['en-US', 'en', TWELVE],
        ['en-GB', 'en', TWENTY_FOUR],
        ['fr-FR', 'fr', TWENTY_FOUR],
        ['en-US', 'fr', TWELVE],
      ]) {
        // the last locale given wins: each case adds its own
        await checkTimes(page, base, { system, language, form, what: `${language} on a ${system} system` });
      }
    },
  },
  {
    name: 'looks-receipt-and-right-to-left',
    async run(page, base) {
      await openChat(page, base);
      // short messages: the receipt sits right after the time, or after the
      // text of a message grouped under another
      const first = await send(page, 'ok');
      const time = await box(first.locator('.cl-msg-time'));
      let receipt = await box(first.locator('.cl-receipt'));
      check(receipt.left - time.right >= 0 && receipt.left - time.right < 16, `receipt ${receipt.left - time.right}px from the time`);
      check(receipt.top < time.bottom && receipt.bottom > time.top, 'receipt not on the time line');
      const second = await send(page, 'ok!');
      await equal(second.evaluate((e) => e.classList.contains('grouped')), true, 'second message grouped');
      const text = await words(second);
      receipt = await box(second.locator('.cl-receipt'));
      check(receipt.left - text.right >= 0 && receipt.left - text.right < 16, `receipt ${receipt.left - text.right}px from the text`);
      check(receipt.top < text.bottom && receipt.bottom > text.top, 'receipt not on the line of the text');

      // a right-to-left text keeps the row's layout and only reads from the right
      const rtl = await send(page, 'مرحبا، الاجتماع غدا');
      const textOf = rtl.locator('.cl-msg-text');
      await equal(textOf.evaluate((e) => getComputedStyle(e).direction), 'rtl', 'text direction');
      const bodyLeft = (await box(rtl.locator('.cl-msg-body'))).left;
      const rtlText = await box(textOf);
      check(Math.abs(rtlText.left - bodyLeft) < 2, `right-to-left text starts ${rtlText.left - bodyLeft}px from the row's start`);
      // its receipt follows its last word, on the left
      const rtlReceipt = await box(rtl.locator('.cl-receipt'));
      const rtlWords = await words(rtl);
      check(rtlWords.left - rtlReceipt.right >= 0 && rtlWords.left - rtlReceipt.right < 16, `receipt ${rtlWords.left - rtlReceipt.right}px from the right-to-left text`);
      await equal(page.locator('.cl-pane').evaluate((e) => getComputedStyle(e).direction), 'ltr', 'conversation layout');
    },
  },
  {
    name: 'looks-NarrowWindow',
    async run(page, base) {
      // The offered update installs itself three and a half hours from now: at
      // noon that is the same day, written as a time alone (the short text).
      await page.clock.setFixedTime(new Date('2026-03-10T12:00:00'));
      for (const [size, narrow] of [
        [{ width: 800, height: 600 }, true],
        [{ width: 1440, height: 900 }, false],
      ]) {
        const what = `${size.width} px`;
        await openChat(page, base, { size });
        await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
        await see(page, 'Launch of Atlas');
        const side = await box(page.locator('.cl-side'));
        check(narrow ? side.width < 300 : side.width === 300, `${what}: side bar ${side.width} px`);
        // the name wins over the badge, which keeps its shield and its name
        check(await oneWholeLine(page.locator('.cl-pane-heading h2')), `${what}: channel name cut`);
        const badge = await box(page.locator('.cl-pane-badge'));
        check(narrow ? badge.width < 40 : badge.width > 100, `${what}: badge ${badge.width} px`);
        await equal(page.locator('.cl-pane-badge').getAttribute('title'), 'End-to-end encrypted', `${what}: badge title`);
        await page.getByText('End-to-end encrypted', { exact: true }).first().waitFor({ state: 'attached' });
        // the topic keeps a part of itself before " · 3 members"
        const topic = await box(page.locator('.cl-topic'));
        check(topic.width > 60, `${what}: topic ${topic.width} px`);
        check(await oneWholeLine(page.locator('.cl-pane-hint > span').last()), `${what}: member count cut`);
        // the update banner keeps to one line, all of its text shown
        check(await oneWholeLine(page.locator('.cl-update-text')), `${what}: update banner wraps or is cut`);
        const banner = await box(page.locator('.cl-update'));
        check(banner.height < 52, `${what}: update banner ${banner.height} px high`);
      }
      // a longer text at 800 x 600 is whole, on two lines at most: French (a
      // longer text and button), and English in the evening, when the install
      // time falls on the next day and takes its weekday
      for (const [what, time, prefs] of [
        ['French', '2026-03-10T12:00:00', { language: 'fr' }],
        ['English, evening', '2026-03-10T22:00:00', { language: 'en' }],
      ]) {
        await page.clock.setFixedTime(new Date(time));
        await openChat(page, base, { size: { width: 800, height: 600 }, prefs });
        const text = page.locator('.cl-update-text');
        check(await text.evaluate((e) => e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1), `${what}: update banner cut`);
        const lines = await text.evaluate((e) => {
          const r = document.createRange();
          r.selectNodeContents(e);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        });
        check(lines <= 2, `${what}: update banner on ${lines} lines`);
        const button = await box(page.locator('.cl-update .kv-btn'));
        check(button.right <= 800, `${what}: update button ends at ${button.right} px`);
      }
    },
  },
  {
    // a long note wraps around a whole shield; a French day heading starts
    // with a capital and writes its month in lower case; a held device's date
    // takes the time as the messages write it (French on a 12-hour system)
    name: 'looks-wrapped-note-and-day-heading',
    async run(page, base) {
      await page.setViewportSize({ width: 800, height: 600 });
      await page.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, 'language', { get: () => 'en-US', configurable: true });
      });
      await open(page, base, '?demo=chat');
      await page.evaluate(() => localStorage.setItem('korvale.prefs', JSON.stringify({ language: 'fr' })));
      await open(page, base, '?demo=chat&keychange');
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      const note = page.locator('.cl-system-line.warning').first();
      await note.waitFor();
      const lines = await note.locator('span').evaluate((e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
      });
      check(lines > 1, `the note holds on ${lines} line`);
      const icon = await box(note.locator('svg'));
      check(icon.width >= 14 && icon.height >= 14, `the note's shield is ${icon.width} x ${icon.height} px`);
      const day = page.locator('.cl-day').first();
      const drawn = await day.evaluate((e) => (getComputedStyle(e).textTransform === 'none' ? e.textContent : `${getComputedStyle(e).textTransform} ${e.textContent}`));
      check(/^\p{Lu}\p{Ll}+ \d{1,2} \p{Ll}+$/u.test(drawn), `day heading drawn as "${drawn}"`);
      const seen = await page.locator('.cl-device-line .kv-badge', { hasText: 'vu' }).allTextContents();
      check(seen.length > 0, 'no held device shown');
      for (const text of seen) check(/ 20\d\d, [1-9]\d?:\d\d\s[AP]M /.test(text), `held device badge "${text}"`);
      await page.audit();
      await page.evaluate(() => localStorage.removeItem('korvale.prefs'));
    },
  },
  {
    // a right-to-left channel name stays beside the channel's sign, read from the right
    name: 'looks-right-to-left-title',
    async run(page, base) {
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await page.locator('.cl-pane-heading h2', { hasText: 'atlas-launch' }).waitFor();
      const title = page.locator('.cl-pane-heading h2');
      // the demo names no conversation in a right-to-left script: the title's
      // words are swapped in place, under a topic longer than them
      await title.evaluate((e) => {
        e.firstChild.data = 'فريق';
      });
      await equal(title.evaluate((e) => getComputedStyle(e).direction), 'rtl', 'title direction');
      const sign = await box(page.locator('.cl-pane-title .cl-conv-hash'));
      const words = await title.evaluate((e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        return r.getBoundingClientRect().toJSON();
      });
      check(words.left - sign.right >= 0 && words.left - sign.right <= 14, `title ${Math.round(words.left - sign.right)} px from its sign`);
      await page.audit();
    },
  },
  {
    name: 'looks-row-without-preview',
    async run(page, base) {
      await installFakeShell(page, bigHistory(30));
      await open(page, base);
      const rows = page.locator('.cl-conv');
      await rows.nth(2).waitFor();
      const shape = (row) =>
        row.evaluate((r) => {
          const top = r.getBoundingClientRect().top;
          const at = (s) => Math.round(r.querySelector(s).getBoundingClientRect().top - top);
          return [Math.round(r.getBoundingClientRect().height), at('.cl-conv-label'), at('.cl-conv-last')];
        });
      const quiet = rows.filter({ hasText: 'Quiet room' });
      await equal(quiet.locator('.cl-conv-last').textContent(), 'No messages yet', 'line of an empty channel');
      const want = JSON.stringify(await shape(rows.filter({ hasText: 'Short chat' })));
      await equal(JSON.stringify(await shape(quiet)), want, 'row without a preview');
    },
  },
  {
    name: 'looks-disabled-controls',
    async run(page, base) {
      await openChat(page, base);
      const sendButton = button(page, 'Send');
      for (const theme of ['blackdark', 'midnight', 'light', 'pearl']) {
        await setTheme(page, theme);
        await composer(page).fill('');
        check(await sendButton.isDisabled(), `${theme}: Send enabled`);
        await page.mouse.move(0, 0);
        // colours are read at the end of the button's transition, not during it
        const off = await sendButton.evaluate((e) => {
          for (const a of e.getAnimations()) a.finish();
          return { bg: getComputedStyle(e).backgroundColor, fg: getComputedStyle(e).color, opacity: getComputedStyle(e).opacity };
        });
        await composer(page).fill('x');
        const on = await sendButton.evaluate((e) => {
          for (const a of e.getAnimations()) a.finish();
          return getComputedStyle(e).backgroundColor;
        });
        check(chroma(on) > 80, `${theme}: enabled Send is ${on}`);
        check(chroma(off.bg) < 40 && chroma(off.fg) < 50, `${theme}: disabled Send is ${off.bg} on ${off.fg}`);
        await equal(off.opacity, '1', `${theme}: disabled Send faded instead of greyed`);
      }
      await composer(page).fill('');
    },
  },
  {
    // fontconfig holds a text face with black-and-white drawings of some
    // emoji and the colour emoji face the install puts in, nothing else: the
    // page must ask for the colour one by name
    name: 'looks-colour-emoji',
    timeoutMs: 90_000,
    async run(page, base) {
      await openChat(page, base);
      const dir = await mkdtemp(join(tmpdir(), 'kor-fonts-'));
      const conf = join(dir, 'fonts.conf');
      await writeFile(
        conf,
        `<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n` +
          `  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <dir>/usr/share/fonts/truetype/noto</dir>\n` +
          `  <cachedir>${dir}/cache</cachedir>\n</fontconfig>\n`,
      );
      const browser = await launch([], { env: { ...process.env, FONTCONFIG_FILE: conf } });
      try {
        const limited = await browser.context.newPage();
        await openChat(limited, base);
        // a heart, a smile and a victory hand: drawn by the text face unless the page names the colour one
        const row = await send(limited, '❤ ☺ ✌');
        await limited.locator('.cl-reaction').first().waitFor();
        await limited.waitForTimeout(300);
        for (const [what, target] of [
          ['message', row.locator('.cl-msg-text')],
          ['reaction', limited.locator('.cl-reaction').first()],
        ]) {
          const shot = await target.screenshot({ path: join('test-results', `looks-colour-emoji-${what}.png`) });
          const colourful = await limited.evaluate(async (b64) => {
            const img = new Image();
            img.src = `data:image/png;base64,${b64}`;
            await img.decode();
            const c = document.createElement('canvas');
            c.width = img.width;
            c.height = img.height;
            const g = c.getContext('2d');
            g.drawImage(img, 0, 0);
            const d = g.getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 90) n++;
            return n;
          }, shot.toString('base64'));
          check(colourful > (what === 'message' ? 300 : 100), `${what}: ${colourful} colour pixels`);
        }
        await limited.close();
      } finally {
        await browser.close();
        await rm(dir, { recursive: true, force: true });
      }
    },
  },
  {
    // the colour emoji face (installed by the install script) holds the digits
    // too: the codes and fingerprints people read to each other must be drawn
    // by the system's monospaced face, not by it
    name: 'looks-MonoDigits-codes-in-the-monospaced-face',
    async run(page, base) {
      const monospaced = async (where, selector) => {
        const faces = await facesOf(page, selector);
        const plain = await probeFaces(page, 'monospace', '0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ', selector);
        check(!/emoji/i.test(faces), `${where} drawn with ${faces}`);
        await equal(faces, plain, `the faces of ${where}`);
      };
      await open(page, base, '?demo=pending');
      await see(page, 'Awaiting approval');
      const emoji = await probeFaces(page, '"Noto Color Emoji"', '0123456789', '.cl-code');
      check(emoji.includes('Noto Color Emoji'), `the colour emoji face is not installed (digits drawn with ${emoji})`);
      await monospaced('the verification code', '.cl-code > span');
      await monospaced('the verification code', '.cl-code > span:last-child');

      // the key of the authenticator app wraps between its groups, never inside one
      await open(page, base, '?demo=setup&policy=password_totp');
      await page.getByLabel('New password').fill(STRONG);
      await page.getByLabel('Confirm the password').fill(STRONG);
      await button(page, 'Continue').click();
      const key = page.locator('.cl-totp-secret');
      await key.waitFor();
      await monospaced('the authenticator key', '.cl-totp-secret');
      // at every width of its box, down to the narrowest the screen gives it
      const broken = await key.evaluate((e) => {
        const text = e.firstChild;
        const box = e.parentElement;
        const found = [];
        let wrapped = false;
        for (let width = 160; width <= 340; width += 3) {
          box.style.maxWidth = `${width}px`;
          const tops = new Set();
          for (const m of text.textContent.matchAll(/\S+/g)) {
            const r = document.createRange();
            r.setStart(text, m.index);
            r.setEnd(text, m.index + m[0].length);
            const lines = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
            if (lines.size !== 1) found.push(`${m[0]} at ${width} px`);
            tops.add([...lines][0]);
          }
          wrapped ||= tops.size > 1;
        }
        box.style.maxWidth = '';
        return wrapped ? found : ['the key never wrapped'];
      });
      check(broken.length === 0, `the key broken inside its groups: ${broken.slice(0, 6).join(', ')}`);

      // the fingerprints of the devices of a conversation
      await openChat(page, base);
      await button(page, 'Devices and fingerprints').click();
      await page.getByRole('dialog', { name: 'Devices in this conversation' }).locator('.cl-fingerprint').first().waitFor();
      await monospaced('a device fingerprint', '.kv-modal .cl-fingerprint');
    },
  },
  {
    name: 'texts-first-pages',
    async run(page, base) {
      // Linux has no Windows Hello and enrollment asks for no key: the steps
      // say what comes, in its order
      for (const [platform, lines, never] of [
        ['linux', ['Sign in', 'then your security key or the code of your authenticator app'], ['Windows Hello', 'Touch your YubiKey']],
        ['macos', ['Sign in'], ['Windows Hello', 'Touch your YubiKey']],
        ['windows', ['Touch your YubiKey (or use Windows Hello if your organisation allows it).'], []],
      ]) {
        await open(page, base, `?platform=${platform}`);
        await see(page, 'How enrollment works');
        for (const line of lines) await see(page, line);
        const aside = await page.locator('.cl-steps').textContent();
        for (const bad of never) check(!aside.includes(bad), `${platform}: "${bad}" on the welcome page`);
      }

      // the server's setup texts no longer send the user through a menu path of
      // one NAS system's logs, in both languages,
      // and an error under a field goes once the field is right
      for (const [lang, hints, short, mismatch, linuxStep, linuxKey] of [
        [
          'en',
          [
            "Its IP address on the local network, for example 192.168.1.20: the server's event log shows it on the setup code's line. This computer must be on the same network.",
            "In the server's event log, on the Korvale line “setup code”. It works only once.",
          ],
          'The setup code has 12 characters (XXXX-XXXX-XXXX).',
          "This code does not match the server at this address: check the code in the server's event log, and that the address is the server's.",
          'At the first sign-in: security key or authenticator app, depending on the level chosen.',
          'Device key kept in a sealed file on this computer',
        ],
        [
          'fr',
          [
            "Son adresse IP sur le réseau local, par exemple 192.168.1.20 : le journal des événements du serveur l'indique sur la ligne du code d'installation. Cet ordinateur doit être sur le même réseau.",
            "Dans le journal des événements du serveur, sur la ligne Korvale « code d'installation ». Il ne sert qu'une fois.",
          ],
          "Le code d'installation compte 12 caractères (XXXX-XXXX-XXXX).",
          "Ce code ne correspond pas au serveur à cette adresse : vérifiez le code dans le journal des événements du serveur, et que l'adresse est bien celle du serveur.",
          "À la première connexion : clé de sécurité ou application d'authentification, selon le niveau choisi.",
          'Clé du poste conservée dans un fichier scellé sur cet ordinateur',
        ],
      ]) {
        await open(page, base, '?platform=linux');
        await page.evaluate((l) => localStorage.setItem('korvale.prefs', JSON.stringify({ language: l })), lang);
        await open(page, base, '?platform=linux');
        await page.locator('.cl-steps').waitFor();
        await page.locator('button', { hasText: lang === 'fr' ? 'Installer un nouveau serveur' : 'Set up a new server' }).last().click();
        for (const hint of hints) await see(page, hint);
        await see(page, linuxStep);
        await see(page, linuxKey);
        const text = await page.locator('body').textContent();
        check(!/System Logs|Event Logs\)|Journaux système|NAS system|système du NAS/.test(text), `${lang}: the old log menu path on the setup page`);
        // nor a device, a chip or a program this computer does not have
        check(!/This PC|Ce PC|ce PC|TPM|antivirus/.test(text), `${lang}: a Windows PC's wording on the Linux setup page`);
        const [address, code] = await page.locator('.cl-enroll input').all();
        const checkButton = page.locator('.cl-enroll button[type="submit"]');
        await address.fill('192.168.1.20');
        await code.fill('ABCD-EFGH-JKL');
        await checkButton.click();
        await see(page, short);
        await code.press('End');
        await code.type('M');
        await gone(page, short);
        await equal(code.getAttribute('aria-invalid'), null, `${lang}: corrected code still marked invalid`);
        await code.fill('aaaa-EFGH-JKLM');
        await checkButton.click();
        await see(page, mismatch);
        await code.fill('ABCD-EFGH-JKLM');
        await gone(page, mismatch);
      }

      // the channel name's example
      await open(page, base, '?demo=chat');
      await page.evaluate(() => localStorage.removeItem('korvale.prefs'));
      await open(page, base, '?demo=chat');
      await page.locator('.cl-msg').first().waitFor();
      await page.getByRole('button', { name: 'New conversation' }).first().click();
      await page.getByRole('radio', { name: 'Channel' }).click();
      await equal(page.getByLabel('Channel name').getAttribute('placeholder'), 'e.g. Projet Atlas', 'channel name placeholder');
    },
  },
];
