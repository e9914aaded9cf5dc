// A device whose enrollment the administrator refuses, in the real program:
// first load, enroll with the link and reload; then the pending screen,
// which it notes for the test to refuse the device only then, until the
// server's refusal shows on the device's own screen with the way
// to start over, which leads back to the welcome screen. The test fills in
// the placeholders; the shared helpers come first.
(async function () {
  const { report, note, until, text, button, dialog, click } = probe;
  const LINK = '__LINK__';
  const LONG = 240000;
  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-refused-probe')) {
      await b.invoke('enroll', { link: LINK, deviceName: 'Xvfb refused' });
      sessionStorage.setItem('kor-refused-probe', 'enrolled');
      return location.reload();
    }
    await until('the pending screen', () => text().includes('Awaiting approval'), LONG);
    note('pending shown');
    const alert = await until('the refusal', () =>
      [...document.querySelectorAll('[role="alert"]')].find((a) => a.textContent.includes('The server refuses this device')), LONG);
    const told = alert.textContent.replace(/\s+/g, ' ').trim();
    (await until('the way to start over', () => button('Enroll this computer again'))).click();
    await until('the question', dialog);
    await click('Remove the enrollment', dialog());
    await until('the welcome screen', () => text().includes('Connect this device to your organisation'), LONG);
    report('OK ' + JSON.stringify({ told }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
