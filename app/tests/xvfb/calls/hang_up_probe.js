// Injected into the call windows of a call the caller hangs up on as it is
// answered. The caller's window hangs up the moment the answer reaches it
// (the server's offer for the answering device), before answering it; the
// answerer's window reports what it then shows: that the call ended, or
// that it could not start.
(function () {
  const ANSWERER = __ANSWERER__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (text) => { document.title = 'probe-done ' + text; };
  const note = (text) => { document.title = 'probe-note ' + text; };
  const button = (name) => [...document.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') || b.textContent || '').replace(/\s+/g, ' ').trim() === name) || null;

  if (!ANSWERER) {
    const NativePeer = window.RTCPeerConnection;
    if (typeof NativePeer !== 'function') return;
    window.RTCPeerConnection = class extends NativePeer {
      setRemoteDescription(description) {
        if (!description || description.type !== 'offer') return super.setRemoteDescription(description);
        // The answer is here: hang up, and never answer it.
        const hangUp = button('Hang up');
        note('caller hangs up ' + (hangUp ? 'by its button' : 'without a button'));
        if (hangUp) hangUp.click();
        return new Promise(() => {});
      }
    };
    return;
  }

  async function watch() {
    const end = Date.now() + 180000;
    while (Date.now() < end) {
      const text = (document.body ? document.body.innerText : '').replace(/\s+/g, ' ');
      if (text.includes('Call ended')) return report('OK ' + JSON.stringify({ saw: 'Call ended' }));
      if (text.includes('The call could not start')) return report('OK ' + JSON.stringify({ saw: text.slice(0, 300) }));
      await sleep(50);
    }
    report('FAIL the call window showed no end | ' + document.body.innerText.slice(0, 300));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
})();
