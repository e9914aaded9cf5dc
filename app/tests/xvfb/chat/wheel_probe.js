// A long history under a fast wheel in the real web view. First load: enroll
// with the link, sign in, reload. Second load: a direct conversation with
// the peer, COUNT messages written into it through the bridge, reload. Third
// load: the conversation opened at its newest message (only the newest part
// of it held), then a wheel event of 600 px up every 16 ms, each followed by
// the scroll the web view makes of it, until the first message is at the top
// of the view; reports the number of the message at the top of the frame
// drawn after each one.
(async function () {
  const { report, until, text, startDirect, sleep } = probe;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const COUNT = __COUNT__;
  const LONG = 300000;
  const STEP = 'kor-wheel-probe';

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem(STEP)) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Xvfb wheel', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem(STEP, 'signed-in');
      return location.reload();
    }
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    const row = () => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(PEER));
    if (sessionStorage.getItem(STEP) === 'signed-in') {
      await startDirect(PEER.split(' ')[0], PEER, LONG);
      await until('the conversation in the list', row, LONG);
      const conv = (await b.invoke('conversations')).find((c) => c.title === PEER);
      for (let i = 1; i <= COUNT; i++) await b.invoke('send_message', { conversation: conv.id, body: 'wheel ' + i });
      sessionStorage.setItem(STEP, 'written');
      return location.reload();
    }
    (await until('the conversation in the list', row, LONG)).click();
    const newest = 'wheel ' + COUNT;
    await until('the newest message', () => [...document.querySelectorAll('.cl-msg-text')].some((e) => e.textContent.trim() === newest), LONG);
    await sleep(500);
    const list = document.querySelector('.cl-messages');
    const top = () => {
      const edge = list.getBoundingClientRect().top + 1;
      const first = [...list.querySelectorAll('.cl-msg')].find((r) => r.getBoundingClientRect().bottom > edge);
      const m = first && /wheel (\d+)/.exec(first.textContent);
      return m ? Number(m[1]) : 0;
    };
    const seen = [top()];
    for (let i = 0; i < 2000 && seen[seen.length - 1] !== 1; i++) {
      list.dispatchEvent(new WheelEvent('wheel', { deltaY: -600, deltaMode: 0, bubbles: true, cancelable: true }));
      list.scrollTop -= 600;
      await sleep(16);
      // what the next frame shows: its scroll events are handled before it is painted
      await new Promise((r) => requestAnimationFrame(r));
      seen.push(top());
    }
    report('OK ' + JSON.stringify({ seen }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
