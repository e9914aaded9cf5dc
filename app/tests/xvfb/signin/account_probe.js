// The password changed the way a user changes it. First load: enroll with
// the link, sign in with the password and an authenticator-app code, reload.
// Second load, on the chat screen: account menu, settings, privacy and
// security, the password dialog with its fresh proof (current password and a
// new code) and the new password; back, sign out; on the sign-in screen the
// old password is refused and the new one leads, with a code, back to the
// chat screen. The test fills in the placeholders; the shared helpers come
// first.
(async function () {
  const { report, until, click, type, dialog, text } = probe;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const NEW_PASSWORD = '__NEW_PASSWORD__';
  const LONG = probe.HANG_LIMIT;

  const toast = () => [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent.trim()).join(' | ');
  // The refusal shown on the sign-in form (not a notice about the connection).
  const refusal = () => {
    const el = document.querySelector('form .kv-callout-danger');
    return el ? el.textContent.trim() : '';
  };
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  async function accountMenu(item) {
    (await until('the account menu', () => document.querySelector('.cl-me'), LONG)).click();
    await click(item);
  }

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-account-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Xvfb account', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-account-probe', 'signed-in');
      return location.reload();
    }

    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    await accountMenu('Settings');
    await click('Privacy & security');
    await click('Change password');
    const d = await until('the password dialog', dialog);
    await type('Current password', PASSWORD, d);
    await type('6-digit code', await probe.freshCode(SECRET), d);
    await type('New password', NEW_PASSWORD, d);
    await type('Confirm the new password', NEW_PASSWORD, d);
    await click('Change password', d);
    await until('the dialog to close', () => !dialog(), LONG);
    const changed = await until('the confirmation', toast);
    // This device stays signed in: the server still answers its session.
    const kept = Array.isArray((await b.invoke('my_keys')).keys);

    await click('Back');
    await accountMenu('Sign out');
    await until('the sign-in screen', () => !document.querySelector('.cl-chat') && probe.field('Password'), LONG);
    await type('Password', PASSWORD);
    await click('Continue');
    const refused = await until('the old password refused', refusal, LONG);

    await type('Password', NEW_PASSWORD);
    await click('Continue');
    await until('the code step', () => probe.field('6-digit code'), LONG);
    await type('6-digit code', await probe.freshCode(SECRET));
    await click('Sign in');
    await until('the chat screen again', () => document.querySelector('.cl-chat'), LONG);
    const info = await b.invoke('app_info');
    await painted();
    report('OK ' + JSON.stringify({ changed, kept, refused, signed_in: info.signed_in }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
