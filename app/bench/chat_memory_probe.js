// The memory run's page script, after the shared probe helpers. First load:
// enroll with the link, sign in, reload. Second load, on the chat screen: the
// bench's peer makes two channels with this account, 1000
// messages in the first and 3 in the second; the first is opened until its
// last message shows; a marker message in the second tells the bench to
// measure. Then the two are opened in turn 100 times, and a second marker
// asks for the second measure. The bench fills in the placeholders and ends
// the program.
(async function () {
  const { report, until, sleep } = probe;
  const LINK = '__LINK__';
  const PASSWORD = '__PASSWORD__';
  const SECRET = '__SECRET__';
  const MANY = __MANY__;
  const LONG = 900000;

  const shows = (body) => [...document.querySelectorAll('.cl-msg .cl-msg-text')].some((el) => el.textContent.trim() === body);
  const row = (name) => [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(name));

  // Opens a conversation once its row shows its last message (all of it has
  // arrived), and waits for that message in the list.
  async function open(name, last) {
    (await until(name + ' with its last message', () => {
      const r = row(name);
      return r && r.textContent.includes(last) ? r : null;
    }, LONG)).click();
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
    const lastOne = 'Message number ' + MANY + ' of the long conversation';
    await open('Bench one', lastOne);
    const two = (await b.invoke('conversations')).find((c) => c.title === 'Bench two');
    if (!two) return report('FAIL no second conversation');
    await sleep(3000);
    await b.invoke('send_message', { conversation: two.id, body: 'measure open', expiresIn: null });
    await sleep(8000);
    for (let i = 0; i < 50; i++) {
      await open('Bench two', 'measure open');
      await open('Bench one', lastOne);
    }
    await sleep(3000);
    await b.invoke('send_message', { conversation: two.id, body: 'measure switched', expiresIn: null });
    await sleep(600000);
  } catch (e) {
    report('FAIL ' + (e && e.message ? e.message : e));
  }
})();
