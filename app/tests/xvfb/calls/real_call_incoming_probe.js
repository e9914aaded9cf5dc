// Injected into the window "incoming" of the answerer: answers the call once
// it has rung for the time the test asks (the program's call log keeps the
// time of the answer). The window loads while signed in, long before a call
// comes: the wait for one ends only with the test.
(async function () {
  const answer = await probe.until('the Answer button', () => probe.button('Answer'), 3600000);
  await probe.sleep(__ANSWER_AFTER_MS__);
  answer.click();
})();
