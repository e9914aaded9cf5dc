// Injected into the call window (the call host's page) as its document is
// created. It keeps the page's peer connections and counts what the frame
// worker reports as dropped; once the call is connected the answerer turns
// its camera on; then each side notes the time of the first decoded remote
// video frame and what getStats says was received and decoded over five
// seconds. Then the caller turns its camera off, and once the answerer sees
// that (or, without frames, a while later) it hangs up. Notes go to the test
// through the page title.
(function () {
  const ANSWERER = __ANSWERER__;
  const EXPECT_FRAMES = __EXPECT_FRAMES__;
  const peers = [];
  const NativePeer = window.RTCPeerConnection;
  if (typeof NativePeer === 'function') {
    window.RTCPeerConnection = class extends NativePeer {
      constructor(...args) {
        super(...args);
        peers.push(this);
      }
    };
  }
  let drops = 0;
  const NativeWorker = window.Worker;
  window.Worker = class extends NativeWorker {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => { if (e.data && e.data.type === 'drop') drops++; });
    }
  };

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const note = async (text) => { document.title = 'probe-note ' + text; await sleep(300); };
  async function until(what, fn, ms) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }
  async function received() {
    const out = { audio: 0, video: 0, decoded: 0 };
    for (const pc of peers) {
      (await pc.getStats()).forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        if (s.kind === 'audio') out.audio += s.packetsReceived || 0;
        if (s.kind === 'video') { out.video += s.packetsReceived || 0; out.decoded += s.framesDecoded || 0; }
      });
    }
    return out;
  }
  const button = (name) => [...document.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') || b.textContent || '').replace(/\s+/g, ' ').trim() === name) || null;
  const remoteTile = () => [...document.querySelectorAll('.cw-tile:not(.cw-self) video')].some((v) => v.videoWidth > 0);

  async function run() {
    const role = ANSWERER ? 'answerer' : 'caller';
    await until('the peer connection', () => peers.length > 0, 60000);
    await until('the connection', () => ['connected', 'completed'].includes(peers[0].iceConnectionState), 60000);
    if (ANSWERER) (await until('the camera button', () => button('Turn the camera on'), 20000)).click();
    if (EXPECT_FRAMES) {
      await until('a decoded remote frame', async () => (await received()).decoded > 0, 60000);
      await note('first-frame ' + role + ' ' + Date.now());
      await until('the remote video tile', remoteTile, 20000);
    } else {
      await until('remote video packets', async () => (await received()).video > 0, 60000);
    }
    const before = await received();
    await sleep(5000);
    const after = await received();
    await note('call-stats ' + role + ' ' + JSON.stringify({
      audio: after.audio - before.audio, video: after.video - before.video, decoded: after.decoded - before.decoded,
      total_decoded: after.decoded, drops, tile: remoteTile(),
    }));
    if (EXPECT_FRAMES && !ANSWERER) {
      // The caller's sign that it has its figures: its camera goes off.
      (await until('the camera-off button', () => button('Turn the camera off'), 20000)).click();
    } else if (EXPECT_FRAMES) {
      await until('the caller\'s camera off', () => !remoteTile(), 120000);
    } else {
      await sleep(__HANG_UP_AFTER_MS__);
    }
    if (ANSWERER) button('Hang up').click();
  }
  const start = () => run().catch((e) => note('call-failed ' + String(e) + ' | ' + document.body.innerText.slice(0, 300)));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
