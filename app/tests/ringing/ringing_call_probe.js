// Injected into the call window (the call host's page): notes when the call
// shows its hang-up control, and hangs up after the time the test asks (or
// never, for -1: the call then ends by itself or by the other side).
(function () {
  const HANG_UP_AFTER_MS = __HANG_UP_AFTER_MS__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const note = async (text) => { document.title = 'probe-note ' + text; await sleep(300); };
  const hangUp = () => [...document.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') || b.textContent || '').replace(/\s+/g, ' ').trim() === 'Hang up') || null;
  async function run() {
    const end = Date.now() + 180000;
    while (!hangUp()) {
      if (Date.now() > end) return note('call-failed no hang-up control');
      await sleep(50);
    }
    await note('call-window ' + Date.now());
    if (HANG_UP_AFTER_MS < 0) return;
    await sleep(HANG_UP_AFTER_MS);
    const b = hangUp();
    if (b) b.click();
  }
  const start = () => run().catch((e) => note('call-failed ' + String(e)));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
