// One side of a conversation between two running programs. First load:
// enroll with the link, sign in with the password and an authenticator-app
// code, reload. Second load, on the chat screen: the starter opens a direct
// conversation with the peer from the directory; the other side waits for it
// in its list and writes first, once the peer shows as available (the test's
// sign that both devices are in the conversation's group, as a device sees
// only what was sent after it joined); the starter answers once that first
// message shows;
// each side ends when both messages are in its message list. With both
// sides starters ('both'), each starts the conversation with the other at
// once and writes in it, and ends when the other's words show too. The test
// fills in the placeholders; the shared helpers come first.
(async function () {
  const { report, until, text, bubbles, startDirect, sleep, fill } = probe;
  const STARTS = __STARTS__;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const DELAY = Number('__DELAY__') || 0;  // ms between the meeting and the click
  const FIRST = 'Hello from the second window, can you read me?';
  const ANSWER = 'Loud and clear, from the first window.';
  const LONG = 180000;

  const shows = (body) => bubbles().includes(body);
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  const send = (body) => probe.send(body, LONG);

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-chat-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Xvfb ' + (STARTS === true ? 'first' : STARTS ? PEER.split(' ')[0] : 'second'), password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-chat-probe', 'signed-in');
      return location.reload();
    }

    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    if (STARTS === 'both') {
      // As a person does it: "Start the conversation", and half a second
      // later a line typed into the composer as soon as it takes one, sent
      // with Enter; it must show, and reach the other side.
      const mine = 'Hello ' + PEER;
      // Both click in the same moment: each shows itself "away" once its
      // dialog is ready, and clicks when it sees the other away too.
      const together = async () => {
        const rows = await b.invoke('directory', { query: PEER.split(' ')[0] });
        const peer = (rows || []).find((u) => u.display_name === PEER);
        if (!peer) throw new Error('no ' + PEER + ' in the directory');
        await b.invoke('set_presence', { status: 'away' });
        for (const end = Date.now() + LONG; ; await sleep(100)) {
          const p = await b.invoke('presence');
          if (p && p.users && p.users[peer.id] === 'away') break;
          if (Date.now() > end) throw new Error('timed out waiting for the other side to be ready');
        }
      };
      await startDirect(PEER.split(' ')[0], PEER, LONG, {
        wait: false,
        beforeStart: async () => {
          await together();
          await sleep(DELAY);
        },
      });
      await sleep(500);
      // Typed where the focus is, as keys go: a key at a time to the focused
      // element (a field that takes text gets the text too), then Enter.
      const typedInto = document.activeElement || document.body;
      const where = typedInto.tagName + '.' + typedInto.className;
      const key = (k) => typedInto.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      const takesText = typedInto instanceof HTMLTextAreaElement || typedInto instanceof HTMLInputElement;
      for (const ch of mine) {
        if (key(ch) && takesText) fill(typedInto, typedInto.value + ch);
      }
      key('Enter');
      try {
        await until('the own words', () => bubbles().includes(mine), 60000);
      } catch (e) {
        throw new Error('the line typed into ' + where + ' is gone: ' + String(e));
      }
      await until('the other side\'s words', () => bubbles().some((t) => t.startsWith('Hello ') && t !== mine), LONG);
    } else if (STARTS) {
      await startDirect(PEER.split(' ')[0], PEER, LONG);
      const conv = await until('the new conversation in the list', () =>
        [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(PEER)), LONG);
      if (!conv.classList.contains('active')) conv.click();
      await until('the first message', () => shows(FIRST), LONG);
      await send(ANSWER);
    } else {
      const conv = await until('the conversation in the list', () =>
        [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(PEER)), LONG);
      conv.click();
      await until('the peer to show as available', () => {
        const status = document.querySelector('.cl-pane-hint .cl-peer-status');
        return status && status.textContent.includes('Available');
      }, LONG);
      await send(FIRST);
      await until('the answer', () => shows(ANSWER), LONG);
    }
    await painted();
    const active = document.querySelector('.cl-conv.active .cl-conv-label');
    report('OK ' + JSON.stringify({ starts: STARTS, title: active ? active.textContent : null, messages: bubbles() }));
  } catch (e) {
    // What the native side holds, to tell a page that missed an event from a message that never came.
    let held = '';
    try {
      const bridge = window.__KOR__;
      const convs = await bridge.invoke('conversations');
      for (const c of convs || []) {
        const list = await bridge.invoke('messages', { conversation: c.id });
        held += ` ${c.id}: ready=${c.ready} messages=${JSON.stringify((list || []).map((m) => m.kind + ':' + (m.body || '').slice(0, 12)))}`;
      }
    } catch (err) {
      held = ' (unreadable: ' + String(err) + ')';
    }
    report('FAIL ' + String(e) + ' | held:' + held + ' | page: ' + text());
  }
})();
