// Injected into the window "call": waits for the page to say why its call
// cannot go on, then reports that text and whether the page's web engine
// offers RTCPeerConnection.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const alert = document.querySelector('[role="alert"]');
    const text = alert ? alert.innerText.trim() : '';
    if (text) {
      await new Promise((r) => setTimeout(r, 300));  // let it paint for the picture
      return report('OK ' + JSON.stringify({ text, webrtc: typeof window.RTCPeerConnection }));
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  report('FAIL no message; page: ' + document.body.innerText.slice(0, 300));
})();
