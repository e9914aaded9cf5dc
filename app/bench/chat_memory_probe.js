// The memory run's page script, after the shared probe helpers. First load:
// enroll with the link, sign in, reload. Second load, on the chat screen: two
// group conversations, 1000 messages in the first and 3 in the second; the
// first opened until its last message shows; a marker message in the second
// tells the bench to measure. Then the two are opened in turn 100 times, and
// a second marker asks for the second measure. The bench fills in the
// placeholders and ends the program.
(async function () {
  const { report, until, sleep } = probe;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const PEER = '__PEER__';
  const LONG = 300000;
  const MANY = 1000;

  const shows = (body) => [...document.querySelectorAll('.cl-msg .cl-msg-text')].some((el) => el.textContent.trim() === body);
  const row = (name) => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(name));

  async function open(name, last) {
    (await until(name + ' in the list', () => row(name), LONG)).click();
    await until('the last message of ' + name, () => shows(last), LONG);
  }

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem('kor-memory-probe')) {
      const failure = await probe.enrollAndSignIn(b, { link: LINK, deviceName: 'Memory bench', password: PASSWORD, secret: SECRET });
      if (failure) return report('FAIL ' + failure);
      sessionStorage.setItem('kor-memory-probe', 'signed-in');
      return location.reload();
    }
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    const one = await b.invoke('create_conversation', { kind: 'group', name: 'Bench one', topic: '', members: [PEER] });
    const two = await b.invoke('create_conversation', { kind: 'group', name: 'Bench two', topic: '', members: [PEER] });
    for (let i = 1; i <= MANY; i++)
      await b.invoke('send_message', { conversation: one, body: 'Message number ' + i + ' of the long conversation', expiresIn: null });
    for (let i = 1; i <= 3; i++) await b.invoke('send_message', { conversation: two, body: 'Short ' + i, expiresIn: null });
    const lastOne = 'Message number ' + MANY + ' of the long conversation';
    await open('Bench one', lastOne);
    await sleep(3000);
    await b.invoke('send_message', { conversation: two, body: 'measure open', expiresIn: null });
    await sleep(8000);
    for (let i = 0; i < 50; i++) {
      await open('Bench two', 'measure open');
      await open('Bench one', lastOne);
    }
    await sleep(3000);
    await b.invoke('send_message', { conversation: two, body: 'measure switched', expiresIn: null });
    await sleep(600000);
  } catch (e) {
    report('FAIL ' + (e && e.message ? e.message : e));
  }
})();
