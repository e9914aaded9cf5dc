// The program asks in its own dialogs. First load: enroll with the link, sign
// in with the password and a code, reload. Second load, on the chat screen:
// the web view's own dialogs are watched (a call would also block the page);
// a channel is made, and "Leave the channel" asks in the page: the
// program's name as the title, the question, Cancel first with the focus,
// the theme's colours, Tab kept inside; Escape cancels and gives the focus
// back; asked again, the leave goes through. The test fills in the
// placeholders; the shared helpers come first.
(async function () {
  const { report, until, button, text } = probe;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const LONG = probe.HANG_LIMIT;
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const key = (name) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  const asker = () => [...document.querySelectorAll('[role="alertdialog"]')].find((d) => d.getClientRects().length > 0) || null;
  const named = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();
  // The text of the elements named, without the marks that isolate a name's direction.
  const byIds = (ids) =>
    (ids || '').split(' ').map((id) => document.getElementById(id)?.textContent.trim() ?? '').join(' ').replace(/[\u2066-\u2069]/g, '');

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-dialogs-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Xvfb dialogs', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-dialogs-probe', 'signed-in');
      return location.reload();
    }
    const raw = [];
    for (const name of ['alert', 'confirm', 'prompt']) window[name] = (...args) => { raw.push(name + ': ' + args.join(' ')); return null; };

    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    const id = await b.invoke('create_conversation', { kind: 'channel', name: 'dialogs', topic: '', members: [] });
    const row = await until('the new channel', () => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes('dialogs')), LONG);
    row.click();
    const leave = await until('the leave button', () => {
      const el = button('Leave the channel');
      return el && !el.disabled ? el : null;
    }, LONG);
    leave.focus();
    leave.click();
    const d = await until('the question', asker, 20000);
    await painted();
    const surface = getComputedStyle(document.documentElement).getPropertyValue('--surface').trim();
    const probeColour = document.createElement('div');
    probeColour.style.color = surface;
    document.body.appendChild(probeColour);
    const asked = {
      title: byIds(d.getAttribute('aria-labelledby')),
      question: byIds(d.getAttribute('aria-describedby')),
      modal: d.getAttribute('aria-modal'),
      focus: named(document.activeElement),
      buttons: [...d.querySelectorAll('.kv-modal-footer button')].map(named),
      background: getComputedStyle(d).backgroundColor === getComputedStyle(probeColour).color,
      theme: document.documentElement.dataset.theme || '',
    };
    probeColour.remove();
    // Tab from the last button comes back to the first one inside.
    const inside = [...d.querySelectorAll('button')];
    inside[inside.length - 1].focus();
    key('Tab');
    await painted();
    asked.tabKept = d.contains(document.activeElement);
    // Escape cancels: the channel stays, the focus goes back to the button.
    key('Escape');
    await until('the question to go', () => !asker(), 20000);
    await painted();
    asked.focusBack = document.activeElement === leave;
    asked.kept = (await b.invoke('conversations')).some((c) => c.id === id);
    // Asked again, "Leave the channel" in the dialog leaves it.
    leave.click();
    const again = await until('the question again', asker, 20000);
    (await until('the dialog button', () => button('Leave the channel', again))).click();
    await until('the channel to go', () => ![...document.querySelectorAll('.cl-conv')].some((c) => c.textContent.includes('dialogs')), LONG);
    asked.raw = raw;
    report('OK ' + JSON.stringify(asked));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
