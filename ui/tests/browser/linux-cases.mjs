// What a Linux computer is told, in English and French: the page runs on a
// stand-in of the native bridge that answers as the Linux build does (the
// platform "linux", the device key kept in a file, no attestation step in
// enrollment), and no text may speak of a TPM, a PC, a Mac or Windows Hello
// it does not have, nor of a list it has not read yet.
import { see, gone, check, button } from './cases.mjs';
import { installFakeShell, bigHistory } from './fake-shell.mjs';
import { loadPage } from './harness.mjs';

const LINK = 'korvale://enroll/kve1.linux';
// What this computer does not have or do: a TPM holding its key, a BIOS
// setting that would help, a PC's or a Mac's name, Windows Hello.
const FOREIGN = /held by the TPM|détenue par le TPM|Enable the TPM|Activez le TPM|BIOS|\bPC\b|this Mac|ce Mac|Windows Hello/;
const said = (text) => text.match(new RegExp(`.{0,60}(${FOREIGN.source}).{0,60}`))?.[0];

/** The words each language shows, for the checks below. */
const WORDS = {
  en: {
    keyStep: "Creating this device's key (stored in software: this computer has no security chip in use)",
    refused: 'Your organisation does not accept device keys stored in software',
    enroll: 'Enroll this device',
    newServer: 'Set up a new server',
    check: 'Check the server',
    unreachable: "that this computer is on the server",
    next: 'then set up the second factor the server asks for',
  },
  fr: {
    keyStep: "Création de la clé de ce poste (conservée de façon logicielle : aucune puce de sécurité n'est utilisée sur cet ordinateur)",
    refused: "Votre organisation n'accepte pas les clés de poste stockées de façon logicielle",
    enroll: 'Enrôler ce poste',
    newServer: 'Installer un nouveau serveur',
    check: 'Vérifier le serveur',
    unreachable: 'que cet ordinateur est sur le réseau du serveur',
    next: 'puis configurez le second facteur que demande le serveur',
  },
};

/**
 * A Linux computer not enrolled yet, in the language `lang` of the address
 * (English by default): with `link` in the address it was opened with an
 * enrollment link. Enrollment names the tunnel
 * and the key, then the server refuses keys kept in software; the first
 * check of a setup address finds no server there, the next one answers
 * without a choice of levels, as the native check does.
 */
async function linuxNotEnrolled(page) {
  await page.addInitScript(
    (link) => {
      const query = new URLSearchParams(location.search);
      const listeners = new Map();
      let handles = 0;
      const emit = (event, payload) => {
        for (const [handler, name] of listeners) if (name === event) callbacks.get(handler)?.({ event, payload });
      };
      const callbacks = new Map();
      let checks = 0;
      const answers = {
        get_prefs: { language: query.get('lang') ?? 'en' },
        app_info: {
          version: '0.2.0', platform: 'linux', enrolled: false, status: null, server_name: null, server_host: null,
          user: null, device_name: null, verification_code: null, key_protection: null, key_storage: 'file',
          connected: false, signed_in: false,
        },
        opened_link: query.has('link') ? link : null,
        inspect_enrollment_link: { valid: true, server_name: 'Korvale — Test', user: 'camille', expired: false },
      };
      window.__KOR__ = {
        invoke(cmd, args) {
          if (cmd === 'shell:event.listen') {
            listeners.set(args.handler, args.event);
            return Promise.resolve(++handles);
          }
          if (cmd === 'enroll') {
            return new Promise((_, reject) => {
              emit('enroll-progress', 'tunnel');
              setTimeout(() => emit('enroll-progress', 'key'), 50);
              setTimeout(() => reject('policy_software_keystore'), 300);
            });
          }
          if (cmd === 'setup_check') {
            checks++;
            if (checks === 1) return Promise.reject('console_unreachable\u001f198.18.0.9:8790: Connection refused');
            return Promise.resolve({ server_name: 'Korvale', rp_id: 'nas.example', version: '1.0.0', resuming: false, password_min: 14 });
          }
          return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null);
        },
        registerReceiver(callback) {
          const handle = ++handles;
          callbacks.set(handle, callback);
          return handle;
        },
      };
    },
    LINK,
  );
}

/**
 * Over the signed-in stand-in: this computer is a Linux one; the account has
 * no key and signs in with an authenticator code at `policy`; its history
 * backup is not protected; the directory answers only when the page calls
 * `__answerDirectory()`.
 */
async function linuxSignedIn(page, policy) {
  await installFakeShell(page, bigHistory(3));
  await page.addInitScript((level) => {
    const bridge = window.__KOR__;
    const invoke = bridge.invoke.bind(bridge);
    const people = [
      { id: 'u-ana', username: 'ana', display_name: 'Ana Silva', job_title: null, department: null, avatar_at: null },
      { id: 'u-ben', username: 'ben', display_name: 'Ben Okoro', job_title: null, department: null, avatar_at: null },
    ];
    let answered = false;
    const waiting = [];
    window.__answerDirectory = () => {
      answered = true;
      for (const go of waiting.splice(0)) go();
    };
    bridge.invoke = (cmd, args) => {
      if (cmd === 'app_info') return invoke(cmd, args).then((info) => ({ ...info, platform: 'linux', key_storage: 'file', key_protection: 'software' }));
      if (cmd === 'my_keys') {
        return Promise.resolve({ keys: [], allowed_authenticators: level, has_totp: true, password_min: 12, min: 1, verified: false });
      }
      if (cmd === 'history_status') return Promise.resolve({ state: 'no_key', key_protects: false });
      if (cmd === 'directory') {
        const q = String(args?.query ?? '').toLowerCase();
        const list = () => people.filter((p) => p.display_name.toLowerCase().includes(q));
        return answered ? Promise.resolve(list()) : new Promise((resolve) => waiting.push(() => resolve(list())));
      }
      return invoke(cmd, args);
    };
  }, policy);
}

async function load(page, base, query = '') {
  await page.goto('about:blank');
  await loadPage(page, `${base}index.html${query}`);
}

const bodyText = (page) => page.locator('body').innerText();

export const linuxTests = [
  {
    name: 'TextsTrueOnLinux: enrollment and server setup',
    async run(page, base) {
      await linuxNotEnrolled(page);
      for (const lang of ['en', 'fr']) {
        const words = WORDS[lang];
        // Enrollment: the step list names what this computer does, and keeps
        // saying so once the server has refused it.
        await load(page, base, `?lang=${lang}&link`);
        await button(page, words.enroll).click();
        await see(page, words.refused);
        await see(page, words.keyStep);
        const refusedText = await bodyText(page);
        check(!FOREIGN.test(refusedText), `${lang}: enrollment says ${said(refusedText)}`);
        const stepList = await page.locator('.cl-progress').innerText();
        check(!/TPM/.test(stepList), `${lang}: the steps name a TPM: ${stepList}`);
        // Setup of a new server: no server at the address, then the owner form.
        await load(page, base, `?lang=${lang}`);
        await page.locator('button', { hasText: words.newServer }).last().click();
        const [address, code] = await page.locator('.cl-enroll input').all();
        await address.fill('198.18.0.9');
        await code.fill('ABCD-EFGH-JKLM');
        await button(page, words.check).click();
        await see(page, words.unreachable);
        await button(page, words.check).click();
        await see(page, words.next);
        const setupText = await bodyText(page);
        check(!/YubiKey/.test(setupText), `${lang}: the owner form names a YubiKey the server may not ask for`);
        check(!FOREIGN.test(setupText), `${lang}: the setup says ${said(setupText)}`);
      }
    },
  },
  {
    name: 'TextsTrueOnLinux: privacy page and the list of colleagues',
    async run(page, base) {
      await linuxSignedIn(page, 'fido2_any');
      await load(page, base, '#settings');
      await page.getByRole('navigation').getByRole('button', { name: 'Privacy & security', exact: true }).click();
      await see(page, 'Your organisation accepts FIDO2 security keys.');
      await see(page, 'Nothing protects the backup yet');
      const privacy = await page.locator('main').innerText();
      check(!/Windows Hello|TPM|this PC/.test(privacy), `a Windows wording on the Linux privacy page: ${privacy.match(/.{0,80}(Windows Hello|TPM|this PC).{0,80}/)?.[0]}`);
      check(!/YubiKey again|again above/.test(privacy), 'an account without a key is told to add it again');

      // While the directory has not answered, the dialog says it is loading, not that nobody matches.
      await load(page, base);
      await page.locator('.cl-chat').waitFor();
      await button(page, 'New conversation').click();
      await see(page, 'Loading colleagues…');
      await page.waitForTimeout(400);
      check((await page.getByText('Nobody matches.').count()) === 0, '"Nobody matches." before the directory answered');
      await page.evaluate(() => window.__answerDirectory());
      await see(page, 'Ana Silva');
      await gone(page, 'Loading colleagues…');
      await page.locator('.cl-new-search').fill('zzz');
      await see(page, 'Nobody matches.');
    },
  },
];
