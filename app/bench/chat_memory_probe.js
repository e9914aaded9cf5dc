// The memory run's page script, after the shared probe helpers. First load:
// enroll with the link, sign in, reload. Second load, on the chat screen: the
// bench's peer makes two channels with this account, 1000
// messages in the first and 3 in the second; the first is opened until its
// last message shows; a marker message in the second tells the bench to
// measure. Then the two are opened in turn 100 times, with a marker after
// every 25 that asks for a measure; the last opens the long conversation,
// which stays open while the bench measures its rounds. The bench fills in
// the placeholders and ends the program.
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
    // Each marker is the second conversation's last message from then on.
    let lastTwo = '';
    async function marker(body) {
      await sleep(3000);
      // a loaded machine may lose a request on the way: the marker is sent again
      for (let tries = 1; ; tries++) {
        try {
          await b.invoke('send_message', { conversation: two.id, body, expiresIn: null });
          break;
        } catch (e) {
          if (tries === 3) throw e;
        }
      }
      lastTwo = body;
      await sleep(8000);  // the bench measures meanwhile
    }
    // The 1000 messages arrived while the chat screen showed: a quiet time
    // before the first measure, for the engine to collect what that left.
    await sleep(20000);
    await marker('measure open');
    // 100 switches, a marker after every 25.
    for (let n = 1; n <= 100; n++) {
      if (n % 2) await open('Bench two', lastTwo);
      else await open('Bench one', lastOne);
      if (n % 25 === 0) await marker('measure switched ' + n);
    }
    await sleep(600000);
  } catch (e) {
    report('FAIL ' + (e && e.message ? e.message : e));
  }
})();
