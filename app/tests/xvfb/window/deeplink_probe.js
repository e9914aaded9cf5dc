// Injected into the window "main" of the first instance: waits for the
// enrollment link that a second launch hands over, then reads it back. The
// front end takes the link itself when it hears the event, so whichever of
// the two asks first gets it; the page then shows it in its link field.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    let resolveEvent;
    const event = new Promise((resolve) => { resolveEvent = resolve; });
    const handler = b.registerReceiver((message) => resolveEvent(message));
    await b.invoke('shell:event.listen', { event: 'enroll-link', target: { kind: 'Any' }, handler });
    // Ready: storing the preferences tells the test to launch again.
    await b.invoke('set_prefs', { prefs: {} });
    const message = await Promise.race([event, new Promise((_, reject) => setTimeout(() => reject('no link'), 60000))]);
    const opened = await b.invoke('opened_link');
    const again = await b.invoke('opened_link');
    let shown = false;
    for (let i = 0; i < 100 && !shown && opened === null; ++i) {
      shown = [...document.querySelectorAll('input')].some((input) => input.value === message.payload);
      if (!shown) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    report('OK ' + JSON.stringify({ event: message.payload, opened, again, shown }));
  } catch (e) {
    report('FAIL ' + String(e));
  }
})();
