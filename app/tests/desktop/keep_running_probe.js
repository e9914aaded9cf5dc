// Injected into the window "main": turns "keep running" and "open at login"
// on or off (KEEP_RUNNING), then turns "open at login" off when a later start
// hands over a link. Everything else is the test's, from outside the page.
(async function () {
  const note = (text) => { document.title = 'probe-note ' + text; };
  try {
    const b = window.__KOR__;
    if (!b) return note('no bridge');
    const set = async (changes) => {
      const prefs = await b.invoke('get_prefs');
      await b.invoke('set_prefs', { prefs: { ...prefs, ...changes } });
    };
    const handler = b.registerReceiver(() => set({ start_at_login: false }).then(() => note('login off')));
    await b.invoke('shell:event.listen', { event: 'enroll-link', target: { kind: 'Any' }, handler });
    await set({ minimize_to_tray: KEEP_RUNNING, start_at_login: KEEP_RUNNING });
    note('ready');
  } catch (e) {
    note('failed ' + String(e));
  }
})();
