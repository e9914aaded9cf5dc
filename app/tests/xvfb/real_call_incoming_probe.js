// Injected into the window "incoming" of the answerer: answers the call and
// notes when (the note leaves before the answer's command closes the window).
(async function () {
  const { note, until } = probe;
  const answer = await until('the Answer button', () => probe.button('Answer'), 60000);
  const at = Date.now();
  answer.click();
  note('answered ' + at);
})();
