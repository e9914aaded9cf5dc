// Injected into the window "main" by the shell's test hook: drives the
// command bridge from inside the page and reports through the page title.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  const within = (ms, what, p) =>
    Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(what + ' timed out'), ms))]);
  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    const info = await within(10000, 'app_info', b.invoke('app_info'));
    let resolveEvent;
    const event = new Promise((resolve) => { resolveEvent = resolve; });
    const handler = b.registerReceiver((message) => resolveEvent(message));
    await within(10000, 'listen', b.invoke('shell:event.listen', { event: 'prefs-changed', target: { kind: 'Any' }, handler }));
    const prefs = await within(10000, 'get_prefs', b.invoke('get_prefs'));
    await within(10000, 'set_prefs', b.invoke('set_prefs', { prefs }));
    const message = await within(10000, 'event', event);
    let refused = '';
    try { await b.invoke('shell:window.close'); } catch (e) { refused = String(e); }
    // Without a notification server the command answers with the failure.
    let notified;
    try { await within(10000, 'notify', b.invoke('notify', { title: 'Korvale', body: 'test', sound: false })); notified = 'shown'; }
    catch (e) { notified = 'failed: ' + String(e); }
    // Neither a navigation nor a new window takes the trusted window to another
    // address: the page stays, and this script with it.
    location.href = 'http://127.0.0.1:9/elsewhere';
    window.open('http://127.0.0.1:9/popup', '_blank');
    await new Promise((r) => setTimeout(r, 1500));  // let the page paint
    report('OK ' + JSON.stringify({
      href: location.href,
      page: document.documentElement.outerHTML.length,
      version: info.version,
      enrolled: info.enrolled,
      event: message.event,
      payload_keys: Object.keys(message.payload).length,
      refused,
      notified,
    }));
  } catch (e) {
    report('FAIL ' + String(e));
  }
})();
