// Injected into the window "incoming" of the answerer: notes the time and
// answers the call.
(async function () {
  const { note, until, sleep } = probe;
  const answer = await until('the Answer button', () => probe.button('Answer'), 60000);
  note('answered ' + Date.now());
  await sleep(300);  // the note reaches the test before the window closes
  answer.click();
})();
