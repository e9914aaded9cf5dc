// One of three programs: Bruno's desktop, Bruno's new laptop, and his
// colleague Carol. First load: enroll with the link, sign in, reload.
// Second load, on the chat screen: the desktop opens a direct conversation
// with Carol. Once the test has started the laptop (both other devices are
// in the group by then), the desktop waits for it among the conversation's
// devices, held, and confirms it under the fingerprint it shows, naming it
// "laptop". Carol waits for the note that says so and writes at once; the
// laptop waits for her message. The test fills in the placeholders; the
// shared helpers come first.
(async function () {
  const { report, note, until, text, bubbles, startDirect, sleep } = probe;
  const ROLE = '__ROLE__';
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const WELCOME = 'Welcome, laptop: you can read this at once.';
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
    if (ROLE === 'desktop') {
      // The laptop, held, as the device list shows it; confirmed under the
      // fingerprint shown there.
      let laptop = null;
      for (const end = Date.now() + LONG; !laptop; await sleep(500)) {
        if (Date.now() > end) throw new Error('timed out waiting for the held laptop');
        laptop = (await b.invoke('member_devices', { conversation: id })).find((d) => d.state === 'new_device') || null;
      }
      await b.invoke('accept_key_change', { conversation: id, device: laptop.identity, fingerprint: laptop.fingerprint, name: 'laptop' });
      accepted = (await b.invoke('member_devices', { conversation: id })).find((d) => d.identity === laptop.identity).state;
      await until('Carol\'s welcome', () => shows(WELCOME), LONG);
    } else if (ROLE === 'colleague') {
      await until('the note that Bruno confirmed his laptop', () => notes().some((n) => n.includes('confirmed his new device')), LONG);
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
