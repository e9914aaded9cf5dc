// What the probes share, put in front of each probe by the window tests:
// waiting for a condition, reporting (and noting) through the page title,
// driving the page's own controls the way a user would (by their visible
// names), and authenticator-app codes. Everything lives in one object, `probe`, so the
// page's own names stay untouched.
const probe = (() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (text) => { document.title = 'probe-done ' + text; };
  // Tells the test something while the program goes on (a line of its notes).
  const note = (text) => { document.title = 'probe-note ' + text; };

  // How long a screen or a first frame may take to show before it counts as
  // a hang: on a machine busy with the rest of the suite a sanitized program
  // takes many times what it takes alone, so this limit only ends a wait for
  // something that never comes (the browser tests' HANG_MS is the same).
  const HANG_LIMIT = 180000;

  // Waits for `fn` to return something truthy; throws `what` at the limit.
  async function until(what, fn, ms = HANG_LIMIT) {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(100);
    }
  }

  const visible = (el) => !!el && el.getClientRects().length > 0;
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();

  // The visible button named `text` (its label or its text), within `root`.
  function button(text, root = document) {
    return [...root.querySelectorAll('button')].find((b) => visible(b) && name(b) === text) || null;
  }
  // The visible field whose label starts with `text`.
  function field(text, root = document) {
    for (const l of root.querySelectorAll('label')) {
      if (!visible(l) || !name(l).startsWith(text)) continue;
      const el = l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea');
      if (el) return el;
    }
    return null;
  }
  // Types into a field the page controls: the value goes through the
  // element's own setter, then an input event tells the page.
  function fill(el, value) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  async function click(text, root = document) {
    const b = await until('button "' + text + '"', () => {
      const el = button(text, root);
      return el && !el.disabled ? el : null;
    });
    b.click();
  }
  async function type(label, value, root = document) {
    fill(await until('field "' + label + '"', () => field(label, root)), value);
  }
  const dialog = () => [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].find(visible) || null;
  const text = () => document.body.innerText.replace(/\s+/g, ' ').slice(0, 400);

  // The chat screen: the texts of the open conversation's messages; a
  // message typed into the composer and sent, waited for in the list; a
  // direct conversation with the person the directory finds for `search`.
  const bubbles = () => [...document.querySelectorAll('.cl-msg .cl-msg-text')].map((el) => el.textContent.trim());
  async function send(body, ms) {
    const area = await until('the composer', () => {
      const a = document.querySelector('.cl-composer-area');
      return a && !a.disabled ? a : null;
    }, ms);
    area.focus();
    fill(area, body);
    await click('Send');
    await until('the sent message in the list', () => bubbles().includes(body), ms);
  }
  // With `wait: false`, it returns at the click on "Start the conversation";
  // `beforeStart` runs once the person is chosen, before that click.
  async function startDirect(search, name, ms, { wait = true, beforeStart = null } = {}) {
    await click('New conversation');
    const d = await until('the new-conversation dialog', dialog);
    fill(await until('the directory search', () => d.querySelector('.cl-new-search')), search);
    const person = await until(name + ' in the directory', () =>
      [...d.querySelectorAll('.cl-person')].find((p) => p.textContent.includes(name)), ms);
    person.click();
    if (beforeStart) await beforeStart();
    // Clicked as with the mouse: the button takes the focus first.
    const start = await until('button "Start the conversation"', () => {
      const el = button('Start the conversation', d);
      return el && !el.disabled ? el : null;
    });
    start.focus();
    start.click();
    if (wait) await until('the dialog to close', () => !dialog(), ms);
  }

  // RFC 6238 (HMAC-SHA-1, 30 s, 6 digits), computed here so the probes
  // need nothing from the page's own code.
  function sha1(bytes) {
    const total = Math.ceil((bytes.length + 9) / 64) * 64;
    const m = new Uint8Array(total);
    m.set(bytes);
    m[bytes.length] = 0x80;
    const dv = new DataView(m.buffer);
    dv.setUint32(total - 4, (bytes.length * 8) >>> 0);
    let h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0];
    const w = new Uint32Array(80);
    for (let off = 0; off < total; off += 64) {
      for (let i = 0; i < 16; i++) w[i] = dv.getUint32(off + i * 4);
      for (let i = 16; i < 80; i++) { const x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16]; w[i] = (x << 1) | (x >>> 31); }
      let [a, b, c, d, e] = h;
      for (let i = 0; i < 80; i++) {
        const f = i < 20 ? (b & c) | (~b & d) : i < 40 || i >= 60 ? b ^ c ^ d : (b & c) | (b & d) | (c & d);
        const k = i < 20 ? 0x5a827999 : i < 40 ? 0x6ed9eba1 : i < 60 ? 0x8f1bbcdc : 0xca62c1d6;
        const t = (((a << 5) | (a >>> 27)) + f + e + k + w[i]) >>> 0;
        e = d; d = c; c = ((b << 30) | (b >>> 2)) >>> 0; b = a; a = t;
      }
      h = [h[0] + a, h[1] + b, h[2] + c, h[3] + d, h[4] + e].map((x) => x >>> 0);
    }
    const out = new Uint8Array(20);
    const o = new DataView(out.buffer);
    h.forEach((x, i) => o.setUint32(i * 4, x));
    return out;
  }
  const concat = (a, b) => { const r = new Uint8Array(a.length + b.length); r.set(a); r.set(b, a.length); return r; };
  function hmac(key, msg) {
    const k = new Uint8Array(64);
    k.set(key.length > 64 ? sha1(key) : key);
    return sha1(concat(k.map((x) => x ^ 0x5c), sha1(concat(k.map((x) => x ^ 0x36), msg))));
  }
  const step = () => Math.floor(Date.now() / 30000);
  function totp(base32, at = step()) {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    const key = [];
    let buffer = 0, bits = 0;
    for (const ch of base32.replace(/=+$/, '')) {
      buffer = (buffer << 5) | alphabet.indexOf(ch);
      bits += 5;
      if (bits >= 8) { key.push((buffer >>> (bits - 8)) & 0xff); bits -= 8; }
    }
    const counter = new Uint8Array(8);
    let s = at;
    for (let i = 7; i >= 0; i--) { counter[i] = s & 0xff; s = Math.floor(s / 256); }
    const mac = hmac(new Uint8Array(key), counter);
    const off = mac[19] & 0x0f;
    const bin = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    return String(bin % 1000000).padStart(6, '0');
  }
  // A code the server has not seen yet: each time step is taken once, and a
  // server also accepts the step after its own, so the next unused step from
  // now on is taken (waiting while that is further ahead). The last step
  // taken survives a reload of the page.
  async function freshCode(base32) {
    const key = 'kor-probe-totp-step';
    const last = Number(sessionStorage.getItem(key) || '0');
    const at = Math.max(last + 1, step());
    while (at > step() + 1) await sleep(500);
    sessionStorage.setItem(key, String(at));
    return totp(base32, at);
  }

  // First load of a run against the organisation server: enroll with the
  // link, wait while the test approves the device (the server refuses
  // sign-in until then), sign in with the password and a fresh code.
  // Returns what went wrong, or null.
  async function enrollAndSignIn(bridge, { link, deviceName, password, secret }) {
    await bridge.invoke('enroll', { link, deviceName });
    await bridge.invoke('connect');
    let signIn;
    for (let i = 0; i < 240 && !signIn; i++) {
      try { signIn = await bridge.invoke('sign_in', { password }); }
      catch (e) { if (!String(e).startsWith('device_not_active')) throw e; await sleep(500); }
    }
    if (!signIn || signIn.step !== 'totp') return 'sign-in step ' + JSON.stringify(signIn);
    await bridge.invoke('sign_in_totp', { code: await freshCode(secret) });
    return null;
  }

  return { HANG_LIMIT, sleep, report, note, until, button, field, fill, click, type, dialog, text, bubbles, send, startDirect, totp,
           freshCode, step, enrollAndSignIn };
})();
