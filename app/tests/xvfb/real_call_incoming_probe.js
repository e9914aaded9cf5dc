// Injected into the window "incoming" of the answerer: answers the call (the
// program's call log keeps the time of the answer).
(async function () {
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 60000);
  answer.click();
})();
