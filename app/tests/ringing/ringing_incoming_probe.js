// Injected into the window "incoming": notes when it shows the call, answers
// after the time the test asks (or never, for -1), and notes when it says
// that the call was answered on another device.
(async function () {
  const ANSWER_AFTER_MS = __ANSWER_AFTER_MS__;
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 60000);
  probe.note('incoming-shown ' + Date.now());
  if (ANSWER_AFTER_MS >= 0) {
    await probe.sleep(ANSWER_AFTER_MS);
    answer.click();
    return;
  }
  await probe.until('"Answered on another device"', () => document.body.innerText.includes('Answered on another device'), 300000);
  await probe.sleep(300);
  probe.note('answered-elsewhere ' + Date.now());
})();
