// Injected into the window "call": waits for the page to say what it can do
// in this web view, then reports its text and whether the web view offers
// RTCPeerConnection.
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
