// One of three programs: Bruno's desktop, Bruno's new laptop, and his
// colleague Carol. First load: enroll with the link, sign in, reload.
// Second load, on the chat screen: the desktop opens a direct conversation
// with Carol. Once the test has started the laptop (both other devices are
// in the group by then), the desktop waits for it among the conversation's
// devices, held, and confirms it under the fingerprint it shows, naming it
// NAME (with none given, it goes by the name it was enrolled under). Carol
// waits for the note that says so and writes at once; the laptop waits for
// her message.
// With REMOVE set, nobody confirms the laptop: Carol removes it from her
// banner (asked once), waits until the test tells her it is back in the
// group (a member shown as "busy"), finds no new note and no banner, and
// writes; the desktop waits for her message; the laptop, once the test
// tells it Carol's message is on the server, reports what it shows.
// With REMOVE "owner", the desktop removes its own new laptop from its
// banner instead; Carol waits for the note that says so, and from then on
// as above. The test fills in the placeholders; the shared helpers come
// first.
(async function () {
  const { report, note, until, text, bubbles, startDirect, sleep } = probe;
  const ROLE = '__ROLE__';
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const WELCOME = 'Welcome, laptop: you can read this at once.';
  const NAME = '__NAME__';
  const OWNER = '__REMOVE__' === 'owner';
  const REMOVE = '__REMOVE__' === 'yes' || OWNER;
  const AFTER = 'Only for Bruno: the laptop was removed.';
  const LONG = 300000;

  const shows = (body) => bubbles().includes(body);
  const notes = () => [...document.querySelectorAll('.cl-system-line span')].map((el) => el.textContent.trim());
  const conversationWith = (name) =>
    [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(name)) || null;

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-vouch-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Xvfb ' + ROLE, password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-vouch-probe', 'signed-in');
      return location.reload();
    }

    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    if (ROLE === 'desktop') await startDirect(PEER.split(' ')[0].toLowerCase(), PEER, LONG);
    const conv = await until('the conversation in the list', () => conversationWith(PEER), LONG);
    if (!conv.classList.contains('active')) conv.click();
    const id = (await b.invoke('conversations')).find((c) => c.title.includes(PEER)).id;
    note('in the conversation');

    let accepted = null;
    // A member shown in `state`: the test's sign.
    const shown = async (state) => Object.values((await b.invoke('presence')).users || {}).includes(state);
    const signal = async (state, what) => {
      for (const end = Date.now() + LONG; !(await shown(state)); await sleep(500))
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    };
    // Removes the held laptop from the banner, asked once: the question.
    const removeHeld = async () => {
      const held = await until('the held laptop', () => document.querySelector('.cl-key-change button[data-action="remove"]'), LONG);
      held.click();
      const confirm = await until('the question', () => document.querySelector('.cl-key-change button[data-action="confirm-remove"]'));
      const asked = document.querySelector('.cl-held-confirm').textContent;
      confirm.click();
      await until('the removal note', () => notes().some((n) => n.includes('was removed from this conversation')), LONG);
      return asked;
    };
    if (REMOVE && ROLE === 'colleague') {
      let asked = null;
      if (OWNER) {
        await until('the note that Bruno removed it', () => notes().some((n) => n.includes('removed their device')), LONG);
      } else {
        asked = await removeHeld();
      }
      const after = notes().length;
      note('removed');
      await signal('busy', 'the laptop back in the group');
      // Given time to show anything its return would show.
      await sleep(3000);
      const banner = !!document.querySelector('.cl-key-change');
      const added = notes().slice(after);
      await probe.send(AFTER, LONG);
      const devices = await b.invoke('member_devices', { conversation: id });
      return report('OK ' + JSON.stringify({ role: ROLE, asked, banner, added, notes: notes(), messages: bubbles(),
        devices: devices.map((d) => ({ state: d.state, name: d.name || null })) }));
    }
    if (REMOVE && ROLE === 'desktop') {
      if (OWNER) await removeHeld();
      await until('Carol\'s message', () => shows(AFTER), LONG);
      return report('OK ' + JSON.stringify({ role: ROLE, messages: bubbles() }));
    }
    if (REMOVE) {
      await signal('away', 'Carol\'s message on the server');
      await sleep(5000);
      return report('OK ' + JSON.stringify({ role: ROLE, messages: bubbles(), notes: notes() }));
    }
    if (ROLE === 'desktop') {
      // The laptop, held, as the device list shows it; confirmed under the
      // fingerprint shown there.
      let laptop = null;
      for (const end = Date.now() + LONG; !laptop; await sleep(500)) {
        if (Date.now() > end) throw new Error('timed out waiting for the held laptop');
        laptop = (await b.invoke('member_devices', { conversation: id })).find((d) => d.state === 'new_device') || null;
      }
      const named = NAME ? { name: NAME } : {};
      await b.invoke('accept_key_change', { conversation: id, device: laptop.identity, fingerprint: laptop.fingerprint, ...named });
      accepted = (await b.invoke('member_devices', { conversation: id })).find((d) => d.identity === laptop.identity).state;
      await until('Carol\'s welcome', () => shows(WELCOME), LONG);
    } else if (ROLE === 'colleague') {
      await until('the note that Bruno confirmed his laptop', () => notes().some((n) => n.includes('confirmed their new device')), LONG);
      await probe.send(WELCOME, LONG);
    } else {
      await until('Carol\'s welcome', () => shows(WELCOME), LONG);
    }
    const devices = await b.invoke('member_devices', { conversation: id });
    report('OK ' + JSON.stringify({ role: ROLE, accepted, notes: notes(), messages: bubbles(),
      devices: devices.map((d) => ({ state: d.state, name: d.name || null })) }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
