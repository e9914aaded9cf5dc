// Injected into the window "main" by the shell's test hook: sets up a new
// server (the local organisation server), enrolls, signs in with password
// and a first authenticator-app code, then reloads the page, which must show
// the chat screen. Reports through the page title. The test fills in
// __ADDRESS__ and __CODE__; the shared helpers come first.
(async function () {
  const { report, sleep, totp } = probe;
  const PASSWORD = 'a long owner password';

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    const done = sessionStorage.getItem('kor-signin-probe');
    if (done) {
      // Second load: the page itself decides what to show.
      for (let i = 0; i < 300 && !document.querySelector('.cl-chat'); i++) await sleep(100);
      if (!document.querySelector('.cl-chat')) return report('FAIL no chat screen: ' + document.body.innerText.slice(0, 300));
      await sleep(1500);  // let the page paint
      const info = await b.invoke('app_info');
      const before = JSON.parse(done);
      // The administration console: a step-up with a fresh code (a code's
      // time step is used once) opens "admin"; its page and script come
      // through the proxy, and the script reports activity to every window.
      // The console is opened in French (the theme stays the default dark
      // one): its probe notes how the page looks, then reports activity a
      // second time.
      let reports = 0;
      const activity = new Promise((resolve) => {
        const handler = b.registerReceiver(() => { if (++reports === 2) resolve(true); });
        b.invoke('shell:event.listen', { event: 'admin-activity', target: { kind: 'Any' }, handler });
      });
      const prefs = await b.invoke('get_prefs');
      await b.invoke('set_prefs', { prefs: { ...prefs, language: 'fr' } });
      while (Math.floor(Date.now() / 30000) <= before.totp_step) await sleep(500);
      const opened = await b.invoke('open_admin', { code: totp(before.secret) });
      const reported = await Promise.race([activity, sleep(30000).then(() => false)]);
      // Signing out closes the console: opening it again then needs a step-up
      // that fails, where an open window would only come to the front.
      await b.invoke('sign_out');
      let reopen = 'brought to front';
      try { await b.invoke('open_admin', { code: null }); } catch (e) { reopen = 'refused'; }
      delete before.secret;
      return report('OK ' + JSON.stringify({ ...before, chat: true, signed_in: info.signed_in,
                                             admin: { opened, activity: reported, after_sign_out: reopen } }));
    }
    const check = await b.invoke('setup_check', { address: '__ADDRESS__', code: '__CODE__' });
    const link = await b.invoke('setup_owner', {
      owner: { display_name: 'Ada Owner', username: 'ada', email: 'ada@example.org', password: PASSWORD,
               language: 'en', auth_level: 'password_totp' },
    });
    const enrolled = await b.invoke('enroll', { link, deviceName: 'Xvfb Mac' });
    await b.invoke('connect');
    // The server approves new devices at once; until then it refuses sign-in.
    let step;
    for (let i = 0; i < 40 && !step; i++) {
      try { step = await b.invoke('sign_in', { password: PASSWORD }); }
      catch (e) { if (!String(e).startsWith('device_not_active')) throw e; await sleep(500); }
    }
    const secret = await b.invoke('totp_setup_begin', { password: null });
    await b.invoke('totp_setup_finish', { code: totp(secret.secret) });
    sessionStorage.setItem('kor-signin-probe', JSON.stringify({
      server: check.server_name, enrolled: enrolled.status, step, account: secret.account,
      secret: secret.secret, totp_step: Math.floor(Date.now() / 30000),
    }));
    location.reload();
  } catch (e) {
    report('FAIL ' + String(e));
  }
})();
