// Injected into the window "main" by the shell's test hook: sets up a new
// server (the local organisation server), enrolls, signs in with password
// and a first authenticator-app code, then reloads the page, which must show
// the chat screen. Reports through the page title. The test fills in
// __ADDRESS__ and __CODE__.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const PASSWORD = 'a long owner password';

  // RFC 6238 code (HMAC-SHA-1, 30 s, 6 digits), computed here so the probe
  // needs nothing from the page's own code.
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
  function totp(base32) {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    const key = [];
    let buffer = 0, bits = 0;
    for (const ch of base32.replace(/=+$/, '')) {
      buffer = (buffer << 5) | alphabet.indexOf(ch);
      bits += 5;
      if (bits >= 8) { key.push((buffer >>> (bits - 8)) & 0xff); bits -= 8; }
    }
    const counter = new Uint8Array(8);
    let step = Math.floor(Date.now() / 30000);
    for (let i = 7; i >= 0; i--) { counter[i] = step & 0xff; step = Math.floor(step / 256); }
    const mac = hmac(new Uint8Array(key), counter);
    const off = mac[19] & 0x0f;
    const bin = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    return String(bin % 1000000).padStart(6, '0');
  }

  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    const done = sessionStorage.getItem('kor-signin-probe');
    if (done) {
      // Second load: the page itself decides what to show.
      for (let i = 0; i < 300 && !document.querySelector('.cl-chat'); i++) await sleep(100);
      if (!document.querySelector('.cl-chat')) return report('FAIL no chat screen: ' + document.body.innerText.slice(0, 300));
      await sleep(1500);  // let the page paint
      const info = await b.invoke('app_info');
      const before = JSON.parse(done);
      // The administration console: a step-up with a fresh code (a code's
      // time step is used once) opens "admin"; its page and script come
      // through the proxy, and the script reports activity to every window.
      const activity = new Promise((resolve) => {
        const handler = b.transformCallback(() => resolve(true));
        b.invoke('plugin:event|listen', { event: 'admin-activity', target: { kind: 'Any' }, handler });
      });
      while (Math.floor(Date.now() / 30000) <= before.totp_step) await sleep(500);
      const opened = await b.invoke('open_admin', { code: totp(before.secret) });
      const reported = await Promise.race([activity, sleep(30000).then(() => false)]);
      // Signing out closes the console: opening it again then needs a step-up
      // that fails, where an open window would only come to the front.
      await b.invoke('sign_out');
      let reopen = 'brought to front';
      try { await b.invoke('open_admin', { code: null }); } catch (e) { reopen = 'refused'; }
      delete before.secret;
      return report('OK ' + JSON.stringify({ ...before, chat: true, signed_in: info.signed_in,
                                             admin: { opened, activity: reported, after_sign_out: reopen } }));
    }
    const check = await b.invoke('setup_check', { address: '__ADDRESS__', code: '__CODE__' });
    const link = await b.invoke('setup_owner', {
      owner: { display_name: 'Ada Owner', username: 'ada', email: 'ada@example.org', password: PASSWORD,
               language: 'en', auth_level: 'password_totp' },
    });
    const enrolled = await b.invoke('enroll', { link, deviceName: 'Xvfb Mac' });
    await b.invoke('connect');
    // The server approves new devices at once; until then it refuses sign-in.
    let step;
    for (let i = 0; i < 40 && !step; i++) {
      try { step = await b.invoke('sign_in', { password: PASSWORD }); }
      catch (e) { if (!String(e).startsWith('device_not_active')) throw e; await sleep(500); }
    }
    const secret = await b.invoke('totp_setup_begin', { password: null });
    await b.invoke('totp_setup_finish', { code: totp(secret.secret) });
    sessionStorage.setItem('kor-signin-probe', JSON.stringify({
      server: check.server_name, enrolled: enrolled.status, step, account: secret.account,
      secret: secret.secret, totp_step: Math.floor(Date.now() / 30000),
    }));
    location.reload();
  } catch (e) {
    report('FAIL ' + String(e));
  }
})();
