// Injected into the window "main": reports the language the web view took
// from the system's locale, and the clock (12 or 24 hours) that the page
// writes times with for it.
(async function () {
  await new Promise((r) => setTimeout(r, 1000));  // after the page has set its own title
  const clock = new Intl.DateTimeFormat(navigator.language, { hour: 'numeric' }).resolvedOptions().hourCycle;
  document.title = 'probe-done OK ' + JSON.stringify({ language: navigator.language, clock });
})();
