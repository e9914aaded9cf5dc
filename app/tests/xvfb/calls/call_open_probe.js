// Injected into the window "main": opens a video call window and leaves the
// rest to the probe of that window.
(async function () {
  const b = window.__KOR__;
  if (!b) { document.title = 'probe-done FAIL no bridge'; return; }
  try {
    await b.invoke('call_open', { conversation: 'c-1', title: 'Ada & Bo', kind: 'direct', video: true });
  } catch (e) {
    document.title = 'probe-done FAIL call_open ' + String(e);
  }
})();
