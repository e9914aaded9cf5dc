// Injected into the window "incoming" of the answerer: answers the call once
// it has rung for the time the test asks (the program's call log keeps the
// time of the answer).
(async function () {
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 60000);
  await probe.sleep(__ANSWER_AFTER_MS__);
  answer.click();
})();
