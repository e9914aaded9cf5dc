// One of two people on the local organisation server, as each would go
// through the windows: the owner sets the server up on the welcome screen
// (this device approved at once) and signs in with an authenticator app;
// the colleague, invited by the administrator, pastes the link, enrolls,
// and notes the verification code the window shows for the test to approve
// on the server's terminal, then signs in with the initial password, links
// an authenticator app and chooses a password. On the chat screen the owner
// opens a direct conversation with the colleague, who writes first, once,
// as soon as the conversation shows; the owner answers. Then the server restarts: each
// window shows the connection lost, then, back online, its conversation and
// its messages again, and the two write once more. The test fills in the
// placeholders; the shared helpers come first.
(async function () {
  const { report, note, until, click, type, text, totp, bubbles, startDirect } = probe;
  const OWNER = '__ROLE__' === 'owner';
  const LONG = 240000;
  const OWNER_NAME = 'Ada Owner';
  const OWNER_PASSWORD = 'Ada owner password 2026';
  const COLLEAGUE = 'bob';
  const NEW_PASSWORD = 'bob chose this long password';
  const FIRST = 'Hello Ada, bob here: can you read me?';
  const ANSWER = 'Loud and clear, welcome aboard.';
  const AGAIN = 'The server restarted, still there?';
  const AGAIN_ANSWER = 'Still here, nothing lost.';
  const KEY = 'kor-team-probe';

  const shows = (body) => bubbles().includes(body);
  const offline = () => !!document.querySelector('.cl-offline');
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const conversationWith = (name) =>
    [...document.querySelectorAll('.cl-conv')].find((c) => c.textContent.includes(name)) || null;

  const send = (body) => probe.send(body, LONG);

  // The first sign-in on the sign-in screens: the password, then the
  // authenticator app linked by the key the screen shows.
  async function firstSignIn(password) {
    await type('Password', password);
    await click('Continue');
    const key = await until('the authenticator key', () => document.querySelector('.cl-totp-secret'), LONG);
    await type('6-digit code', totp(key.textContent.replace(/\s+/g, '')));
    await click('Activate and sign in');
  }

  // First load of the owner: "Set up a new server" with the address and
  // code the server printed, the owner's account (at the server's level:
  // a password and an authenticator app); this device is approved at once.
  async function setUpServer() {
    await click('Set up a new server');
    await type('Server address', '__ADDRESS__');
    await type('Setup code', '__CODE__');
    await click('Check the server');
    await type('Full name', OWNER_NAME);
    await type('Username', 'ada');
    await type('Email', 'ada@example.org');
    await type('Password', OWNER_PASSWORD);
    await type('Confirm the password', OWNER_PASSWORD);
    await type('Name of this device', 'Ada desktop');
    // The level is offered only when the server lets the owner choose it.
    const basic = [...document.querySelectorAll('.cl-level')].find((l) => l.textContent.includes('Password + 2FA app'));
    if (basic) basic.click();
    await click('Create the account and enroll this computer');
    await until('the sign-in screen', () =>
      !probe.button('Create the account and enroll this computer') && (document.querySelector('.cl-code') || probe.field('Password')), LONG);
    if (document.querySelector('.cl-code')) throw new Error('the owner device waits for approval');
    await firstSignIn(OWNER_PASSWORD);
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
  }

  // First load of the colleague: the link pasted on the welcome screen, the
  // code the pending screen shows, approval, then the first sign-in.
  async function joinWithLink(b) {
    await type('Enrollment link', '__LINK__');
    await click('Continue');
    await type('Name of this device', 'Bob laptop');
    await click('Enroll this device');
    const code = await until('the verification code', () => document.querySelector('.cl-code'), LONG);
    const digits = code.getAttribute('aria-label').replace(/\s+/g, '');
    note('code ' + digits);
    // The pending screen asks again by itself until the device is approved;
    // then the first sign-in: the initial password, the authenticator app
    // linked by its key, and a password of the colleague's own.
    await until('the approval', () => !document.querySelector('.cl-code') && probe.field('Password'), LONG);
    await firstSignIn('__PASSWORD__');
    const forced = !!(await until('the own password asked for', () => probe.field('New password'), LONG));
    await type('New password', NEW_PASSWORD);
    await type('Confirm the new password', NEW_PASSWORD);
    await click('Change password');
    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    if ((await b.invoke('auth_state')).password_must_change) throw new Error('the initial password is still in force');
    return { code: digits, forced };
  }

  async function openConversation() {
    if (OWNER) await startDirect(COLLEAGUE, COLLEAGUE, LONG);
    const conv = await until('the conversation in the list', () => conversationWith(OWNER ? COLLEAGUE : OWNER_NAME), LONG);
    if (!conv.classList.contains('active')) conv.click();
  }

  // The colleague writes once and waits for the owner's answer; the owner
  // answers once the colleague's message has come.
  async function talk(first, answer) {
    if (OWNER) {
      await until('the message "' + first + '"', () => shows(first), LONG);
      await send(answer);
      return;
    }
    await send(first);
    await until('the answer "' + answer + '"', () => shows(answer), LONG);
  }

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    if (!sessionStorage.getItem(KEY)) {
      const joined = OWNER ? await setUpServer() : await joinWithLink(b);
      sessionStorage.setItem(KEY, JSON.stringify(joined || {}));
      return location.reload();
    }
    const joined = JSON.parse(sessionStorage.getItem(KEY));

    await until('the chat screen', () => document.querySelector('.cl-chat'), LONG);
    note('signed-in');
    await openConversation();
    await talk(FIRST, ANSWER);
    note('chatted');

    // The test restarts the server: the window says the connection is lost,
    // then comes back with the conversation and its messages by itself.
    await until('the connection lost', offline, LONG);
    note('offline');
    await until('the connection back', () => !offline(), LONG);
    const conv = await until('the conversation listed again', () => conversationWith(OWNER ? COLLEAGUE : OWNER_NAME), LONG);
    if (!conv.classList.contains('active')) conv.click();
    await until('the messages shown again', () => shows(FIRST) && shows(ANSWER), LONG);
    await talk(AGAIN, AGAIN_ANSWER);
    await painted();
    const after = await b.invoke('app_info');
    const active = document.querySelector('.cl-conv.active .cl-conv-label');
    report('OK ' + JSON.stringify({
      owner: OWNER, ...joined, title: active ? active.textContent : null,
      status: after.status, signed_in: after.signed_in, messages: bubbles(),
    }));
  } catch (e) {
    report('FAIL ' + String(e) + ' | page: ' + text());
  }
})();
