// One of two people in a real call, in the window "main". First load: enroll
// with the link, sign in, reload. Second load, on the chat screen: the caller
// opens a direct conversation with the peer from the directory and, once the
// peer shows as available (the test's sign that both devices are in the
// conversation's group, which gives both the same call media key), starts a
// video call __CALLS__ time(s), each once the previous one's log line is in
// the conversation; the answerer opens the conversation and waits (its
// incoming window answers). Each side ends when the conversation shows as
// many call log lines as there were calls (or, when another window reports,
// never). The test fills in the placeholders; the shared helpers come first.
(async function () {
  const { report, note, until, text, click, startDirect, sleep } = probe;
  const CALLER = __CALLER__;
  const CALLS = __CALLS__;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const REPORTS = __REPORTS__;
  const LONG = 180000;

  const callLines = () => [...document.querySelectorAll('.cl-call-line')].map((el) => el.textContent.trim());
  const conversation = () => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(PEER)) || null;

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-call-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: CALLER ? 'Caller' : 'Answerer', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-call-probe', 'signed-in');
      return location.reload();
    }
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    if (CALLER) await startDirect(PEER.split(' ')[0], PEER, LONG);
    const conv = await until('the conversation in the list', conversation, LONG);
    if (!conv.classList.contains('active')) conv.click();
    if (CALLER) {
      await until('the peer to show as available', () => {
        const status = document.querySelector('.cl-pane-hint .cl-peer-status');
        return status && status.textContent.includes('Available');
      }, LONG);
    }
    note('ready');
    for (let n = 1; n <= CALLS; n++) {
      if (CALLER) {
        // The other side's last call window is closed by then.
        await sleep(n === 1 ? 1000 : 5000);
        await click('Video call');
        note('calling ' + n);
      }
      await until('call log line ' + n, () => callLines().length >= n, LONG);
      note('logged ' + n);
    }
    if (!REPORTS) return;
    report('OK ' + JSON.stringify({ caller: CALLER, lines: callLines() }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
