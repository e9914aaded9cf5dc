// Injected into the window "call": waits for the page to say why its call
// cannot go on, then reports that text, whether the page's web engine
// offers RTCPeerConnection, and whether a voice (a live stream in an audio
// element) plays in the window before anyone has clicked in it.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  async function voicePlays() {
    const context = new AudioContext();
    const voice = new Audio();
    voice.srcObject = context.createMediaStreamDestination().stream;
    try {
      await voice.play();
      return 'plays';
    } catch (e) {
      return String(e && e.name);
    } finally {
      voice.pause();
      void context.close();
    }
  }
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const alert = document.querySelector('[role="alert"]');
    const text = alert ? alert.innerText.trim() : '';
    if (text) {
      await new Promise((r) => setTimeout(r, 300));  // let it paint for the picture
      const audio = await voicePlays();
      return report('OK ' + JSON.stringify({ text, webrtc: typeof window.RTCPeerConnection, audio }));
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  report('FAIL no message; page: ' + document.body.innerText.slice(0, 300));
})();
