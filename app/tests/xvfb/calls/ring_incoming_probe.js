// Injected into the window "incoming", which loads while signed in and waits
// for a call: once a call has filled it, notes when its Answer button is
// there, then answers after the time the test asks (the program's call log
// keeps the time of the answer), or, for -1, notes the moment it says that
// the call was answered on another device. Each call gets a window of its own, so the
// script sees one call.
(async function () {
  const ANSWER_AFTER_MS = __ANSWER_AFTER_MS__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Short polls: the notes are the measure.
  const soon = async (fn) => {
    for (;;) {
      const v = fn();
      if (v) return v;
      await sleep(10);
    }
  };
  await probe.until('a call', () => location.hash.startsWith('#incoming'), 3600000);
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 180000);
  probe.note('ring-buttons ' + Date.now());
  await sleep(300);
  if (ANSWER_AFTER_MS >= 0) {
    await sleep(ANSWER_AFTER_MS);
    answer.click();
    return;
  }
  await soon(() => document.body.innerText.includes('Answered on another device'));
  probe.note('answered-elsewhere ' + Date.now());
})();
