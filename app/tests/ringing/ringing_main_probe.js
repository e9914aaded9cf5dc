// One program of a call that rings, in the window "main". First load: enroll
// with the link, sign in, reload. Second load: the caller opens a direct
// conversation with the peer, waits until the peer shows as available (the test's sign that
// the callee's devices are on the conversation) and starts a video call
// (`CALLS` of them, each once the one before has ended); a callee opens the
// conversation and waits. Each side reports once the conversation shows
// the log lines of all calls. The test fills in the
// placeholders; the shared helpers come first. Every side accepts the new
// devices the conversation asks about.
(async function () {
  const { report, note, until, text, click, startDirect, sleep } = probe;
  const CALLER = __CALLER__;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const CALLS = __CALLS__;
  const LONG = 180000;

  // The conversation's call lines (not its notices about devices).
  const callLines = () => [...document.querySelectorAll('.cl-call-line')]
    .map((el) => el.textContent.trim())
    .filter((t) => /^(Call|Missed call)/.test(t));
  const conversation = () => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(PEER)) || null;
  const acceptButtons = () => [...document.querySelectorAll('button')]
    .filter((b) => /^Accept this device/.test(b.getAttribute('aria-label') || b.textContent.trim()) && !b.disabled);

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-ring-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: CALLER ? 'Caller' : 'Callee', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-ring-probe', 'signed-in');
      return location.reload();
    }
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    if (CALLER) await startDirect(PEER.split(' ')[0], PEER, LONG);
    const conv = await until('the conversation in the list', conversation, LONG);
    if (!conv.classList.contains('active')) conv.click();
    note('ready');
    if (CALLER) {
      await until('the peer to show as available', () => {
        for (const a of acceptButtons()) a.click();
        const status = document.querySelector('.cl-pane-hint .cl-peer-status');
        return status && status.textContent.includes('Available');
      }, LONG);
      for (let i = 0; i < 20 && acceptButtons().length > 0; i++) {
        for (const a of acceptButtons()) a.click();
        await sleep(500);
      }
      await sleep(1000);
      for (let n = 1; n <= CALLS; n++) {
        if (n > 1) {
          await until('call ' + (n - 1) + ' to end', () => callLines().length >= n - 1, LONG);
          await sleep(6000);  // its window goes a few seconds after the hang-up
        }
        await click('Video call');
        note('calling ' + n + ' ' + Date.now());
      }
    }
    // A person's new device asks every member, its own other devices too,
    // to accept it before the conversation's call key is handed out.
    await until('the call log line', () => {
      for (const a of acceptButtons()) a.click();
      return callLines().length >= CALLS;
    }, LONG);
    report('OK ' + JSON.stringify({ caller: CALLER, lines: callLines() }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
