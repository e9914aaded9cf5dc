// Injected into the window "incoming": once a call fills it, first holds the
// page's thread for the time the test asks (a machine under load), then notes when the window
// shows the call and whether its sentence shows whole, answers after the
// time the test asks (or never, for -1), and notes when it says that the
// call was answered on another device.
(async function () {
  const BUSY_MS = __BUSY_MS__;
  const ANSWER_AFTER_MS = __ANSWER_AFTER_MS__;
  // The window loads while signed in and waits for a call: the page is held
  // from the moment the call's route comes, before the page can draw it.
  if (!location.hash.startsWith('#incoming'))
    await new Promise((resolve) => {
      addEventListener('hashchange', function seen() {
        if (!location.hash.startsWith('#incoming')) return;
        removeEventListener('hashchange', seen);
        resolve();
      });
    });
  for (const end = Date.now() + BUSY_MS; Date.now() < end;) { /* the page waits, as under load */ }
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 60000);
  probe.note('incoming-shown ' + Date.now());
  await probe.sleep(300);
  const sentence = document.querySelector('.cl-incoming-sentence');
  const whole = (el) => {
    const r = el.getBoundingClientRect();
    return el.scrollWidth <= el.clientWidth + 1 && r.right <= innerWidth && r.bottom <= innerHeight;
  };
  const all = [...document.querySelectorAll('.cl-incoming h1, .cl-incoming p, .cl-incoming button')];
  probe.note('incoming-whole ' + (sentence && all.every(whole) ? 'yes ' : 'no ') + (sentence ? sentence.textContent : ''));
  await probe.sleep(300);
  if (ANSWER_AFTER_MS >= 0) {
    await probe.sleep(ANSWER_AFTER_MS);
    answer.click();
    return;
  }
  await probe.until('"Answered on another device"', () => document.body.innerText.includes('Answered on another device'), 300000);
  await probe.sleep(300);
  probe.note('answered-elsewhere ' + Date.now());
})();
