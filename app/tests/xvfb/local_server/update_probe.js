// The self-update as a person sees it, in a program run from an installed
// bundle against the local organisation server that offers the next
// version. Old version, first load: first setup, this device, a password
// and an authenticator app, reload. Old version on the chat screen:
// settings, updates, the offered version installed with "Restart to
// update"; the program ends and the update guard starts the new version.
// New version: settings, updates, a check that finds nothing newer, and
// About with the version and the platform. The test fills in the
// placeholders; the shared helpers come first.
(async function () {
  const { report, note, until, click, text, totp, sleep } = probe;
  const OLD = '__OLD__';
  const NEW = '__NEW__';
  const PASSWORD = 'a long owner password';
  const LONG = 240000;

  const shown = (s) => document.body.innerText.includes(s);
  async function openSettings() {
    const where = await until('the chat or the sign-in screen', () =>
      document.querySelector('.cl-me') || probe.button('Settings'), LONG);
    where.click();
    if (where.classList.contains('cl-me')) await click('Settings');
    await click('Updates');
  }

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    const info = await b.invoke('app_info');
    if (info.version === OLD && !info.enrolled) {
      await b.invoke('setup_check', { address: '__ADDRESS__', code: '__CODE__' });
      const link = await b.invoke('setup_owner', {
        owner: { display_name: 'Ada Owner', username: 'ada', email: 'ada@example.org', password: PASSWORD,
                 language: 'en', auth_level: 'password_totp' },
      });
      await b.invoke('enroll', { link, deviceName: 'Ada desktop' });
      await b.invoke('connect');
      await b.invoke('sign_in', { password: PASSWORD });
      const secret = await b.invoke('totp_setup_begin', { password: null });
      await b.invoke('totp_setup_finish', { code: totp(secret.secret) });
      return location.reload();
    }
    if (info.version === OLD) {
      await openSettings();
      await until('the offer of ' + NEW, () => shown('Korvale ' + NEW + ' is available.'), LONG);
      note('offered ' + NEW);
      await click('Restart to update');
      // The program ends while installing; still here means it did not.
      await until('the program to end for the update', () => shown('failed'), LONG);
      return report('FAIL the install did not end the program: ' + text());
    }
    if (info.version !== NEW) return report('FAIL running ' + info.version);

    await openSettings();
    await until('the installed version', () => shown('v' + NEW), LONG);
    await click('Check now');
    const line = await until('the check', () => {
      const s = document.querySelector('.cl-update-actions [role="status"]');
      return s && /up to date|failed/.test(s.textContent) ? s.textContent : null;
    }, LONG);
    const offered = shown(' is available.');
    await click('About');
    const about = await until('the version in About', () => {
      const el = document.querySelector('.cl-about .kv-hint');
      return el && el.textContent.includes('Version') ? el.textContent.replace(/\s+/g, ' ').trim() : null;
    }, LONG);
    const status = await b.invoke('update_status');
    await sleep(300);
    report('OK ' + JSON.stringify({ about, check: line, offered_again: offered, installed: status.installed,
                                    available: status.available || null }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
