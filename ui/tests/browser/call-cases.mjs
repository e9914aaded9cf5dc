// Calls in the browser. Demo walkthroughs of the call window (scenes and the
// statistics panel), and real calls: two pages, each with the real engine
// behind a stand-in of the shell, calling each other through Debian's coturn
// on loopback with relay-only ICE; the test carries the signalling between
// them. Also the frame format as it leaves a sender, and the voice gate's
// worklet in an offline audio context.
import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { open, see, gone, check, button } from './cases.mjs';
import { axeCheck, focused, focusRing, makeAuditor } from './a11y.mjs';
import { startTurn } from './turn.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const assets = resolve(here, '..', '..', 'dist', 'assets');
const asset = (prefix) => {
  const name = readdirSync(assets).find((f) => f.startsWith(prefix) && f.endsWith('.js'));
  if (!name) throw new Error(`no ${prefix} file in dist/assets`);
  return `assets/${name}`;
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CALL_ROUTE = '#call&c=c2&t=atlas-launch&k=channel';

// ---------------------------------------------------------------------------
// Two pages and a stand-in server

const PEOPLE = {
  a: { user: 'u-ana', name: 'Ana Silva', participant: 'p-ana' },
  b: { user: 'u-ben', name: 'Ben Okoro', participant: 'p-ben' },
};
const other = (side) => (side === 'a' ? 'b' : 'a');

/** The other page's offer, turned into the answer the server would give: its ids become participant ids. */
function answerFrom(offer, participant, setup) {
  const [head, ...sections] = offer.split(/\r\n(?=m=)/);
  const fixed = sections.map((section, i) => {
    let out = section.replace(/a=setup:actpass/g, `a=setup:${setup}`);
    out = out.replace(/^(m=\S+) 0 /, '$1 9 ').replace(/\r\na=bundle-only/g, '');
    const msid = out.match(/a=msid:(\S+) /);
    if (msid) out = out.split(msid[1]).join(i === 2 ? `${participant}.screen` : participant);
    return out;
  });
  return [head, ...fixed].join('\r\n');
}

function callServer(turn, keys, fails = {}, answers = {}) {
  const offers = {};
  let first = null;
  let ended = false;
  const state = { left: new Set(), closed: new Set(), logs: { a: [], b: [] }, emitted: { a: [], b: [] } };
  async function command(side, cmd, args) {
    if (fails[cmd]) throw fails[cmd];
    switch (cmd) {
      case 'call_ice':
        return { urls: turn.urls, username: turn.username, credential: turn.credential };
      case 'call_key':
        return keys[side];
      case 'call_join': {
        offers[side] = args.sdp;
        first ??= side;
        const deadline = Date.now() + 20_000;
        while (!offers[other(side)]) {
          if (Date.now() > deadline) throw 'calls_unavailable';
          await sleep(50);
        }
        const setup = first === side ? 'active' : 'passive';
        return { participant: PEOPLE[side].participant, sdp: answerFrom(offers[other(side)], PEOPLE[other(side)].participant, setup) };
      }
      case 'call_signal': {
        const until = Date.now() + 1000;
        while (!ended && Date.now() < until) await sleep(50);
        if (ended) throw 'no_call';
        return null;
      }
      case 'call_leave':
        state.left.add(side);
        ended = true;
        return null;
      case 'call_log':
        state.logs[side].push(args.line);
        return null;
      case 'call_close':
        state.closed.add(side);
        return null;
      case 'call_fullscreen':
        return false;
      default:
        return answers[cmd] ?? null;
    }
  }
  return { command, state };
}

async function callPage(page, base, side, server, { video = false, webrtc = true, script = true, route = null, language = null, prefsLate = 0 } = {}) {
  await page.exposeFunction('__korCallServer', (cmd, args) =>
    server.command(side, cmd, args).then(
      (v) => ({ v: v ?? null }),
      (e) => ({ e: String(e) }),
    ),
  );
  const me = PEOPLE[side];
  const them = PEOPLE[other(side)];
  await page.addInitScript(
    ({ me, them, people, webrtc, script, language, prefsLate }) => {
      // Debian's WebKitGTK has no RTCPeerConnection: this page can go without it too.
      window.__pcs = [];
      // Without script transforms the engine hands encoded streams to its worker.
      if (!script) delete window.RTCRtpScriptTransform;
      if (!webrtc) delete window.RTCPeerConnection;
      else {
        const NativePC = window.RTCPeerConnection;
        window.RTCPeerConnection = class extends NativePC {
          constructor(config) {
            super(config);
            window.__pcs.push(this);
          }
        };
      }
      const member = (p) => ({ user_id: p.user, username: p.user, display_name: p.name, role: 'member', read_seq: 0, avatar_at: null });
      const answers = {
        app_info: {
          version: '0.2.0', platform: 'macos', enrolled: true, status: 'active', server_name: 'Korvale — Test',
          server_host: 'test.example', user: me.user, device_name: 'TEST', verification_code: null,
          key_protection: 'secure-enclave', connected: true, signed_in: true,
        },
        get_prefs: language ? { language } : {},
        me: { user_id: me.user },
        conversations: [
          {
            id: 'c-ab', kind: 'direct', title: them.name, topic: '', members: people.map(member), last_message: null,
            unread: 0, ready: true,
            call: { id: 'call-1', kind: 'direct', started_by: 'u-ana', answered: true, participants: people.map((p) => ({ id: p.participant, user: p.user })) },
          },
        ],
      };
      const callbacks = new Map();
      const listeners = [];
      let handles = 0;
      window.__korEmitted = [];
      window.__korFire = (event, payload) => {
        for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, payload });
      };
      window.__KOR__ = {
        invoke(cmd, args) {
          if (cmd.startsWith('call_')) {
            return window.__korCallServer(cmd, args ?? {}).then((r) => ('e' in r ? Promise.reject(r.e) : r.v));
          }
          if (cmd === 'shell:event.listen') {
            listeners.push({ event: args.event, handler: args.handler });
            return Promise.resolve(++handles);
          }
          if (cmd === 'get_prefs' && prefsLate > 0) {
            // The preferences (the language) come after the call has begun.
            return new Promise((resolve) => setTimeout(() => resolve(answers.get_prefs), prefsLate));
          }
          if (cmd === 'shell:event.emit') {
            window.__korEmitted.push(args);
            return Promise.resolve(null);
          }
          return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null);
        },
        registerReceiver(cb) {
          const h = ++handles;
          callbacks.set(h, cb);
          return h;
        },
      };
    },
    { me, them, people: [PEOPLE.a, PEOPLE.b], webrtc, script, language, prefsLate },
  );
  await page.goto('about:blank');
  await page.goto(`${base}index.html${route ?? `#call&c=c-ab&t=${encodeURIComponent(them.name)}&k=direct&v=${video ? 1 : 0}`}`);
}

/** What the page's peer connection receives and how: audio energy, decoded video frames, the route. */
const media = (page) =>
  page.evaluate(async () => {
    const pc = window.__pcs[0];
    if (!pc) return null;
    const all = [...(await pc.getStats()).values()];
    const byId = new Map(all.map((r) => [r.id, r]));
    const inAudio = all.filter((r) => r.type === 'inbound-rtp' && r.kind === 'audio');
    const inVideo = all.filter((r) => r.type === 'inbound-rtp' && r.kind === 'video');
    const pair = all.find((r) => r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded');
    const local = pair && byId.get(pair.localCandidateId);
    return {
      energy: inAudio.reduce((s, r) => s + (r.totalAudioEnergy ?? 0), 0),
      audioBytes: inAudio.reduce((s, r) => s + (r.bytesReceived ?? 0), 0),
      frames: inVideo.reduce((s, r) => s + (r.framesDecoded ?? 0), 0),
      videoBytes: inVideo.reduce((s, r) => s + (r.bytesReceived ?? 0), 0),
      route: local ? `${local.candidateType} ${local.relayProtocol ?? local.protocol}` : null,
    };
  });

async function connected(page) {
  await page.waitForFunction(
    () => window.__korEmitted.some((e) => e.event === 'call-state' && e.payload?.status === 'connected' && e.payload?.others === 1),
    null,
    { timeout: 30_000 },
  );
}

/** Waits until a condition on the server's state holds. */
async function until(what, cond, ms = 15_000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function withCall(page, base, keys, opts, body) {
  const turn = await startTurn();
  const server = callServer(turn, keys);
  const pageB = await page.context().newPage();
  pageB.setDefaultTimeout(10_000);
  try {
    await Promise.all([callPage(page, base, 'a', server, opts.a), callPage(pageB, base, 'b', server, opts.b)]);
    await body(page, pageB, server.state, turn);
  } catch (e) {
    const logs = `a: ${server.state.logs.a.slice(-12).join(' / ')}\n    b: ${server.state.logs.b.slice(-12).join(' / ')}`;
    throw new Error(`${e.message}\n    call logs: ${logs}`);
  } finally {
    await pageB.close().catch(() => undefined);
    await turn.stop();
  }
}

const KEY = Buffer.alloc(32, 7).toString('base64');
const WRONG = Buffer.alloc(32, 9).toString('base64');

// ---------------------------------------------------------------------------

const cases = [
  {
    name: 'call: demo scene screen, statistics, light and dark themes',
    async run(page, base, shot) {
      await open(page, base, `?scene=screen&stats${CALL_ROUTE}`);
      await see(page, 'Screen of Hugo Bernard');
      await see(page, 'relay udp');
      await see(page, 'Hugo Bernard · voice');
      // The slide is on the stage, both cameras in the strip beside it.
      const spot = page.locator('.cw-tile.stage figcaption');
      check((await spot.textContent()) === 'Screen of Hugo Bernard', 'the shared slide takes the stage');
      check((await page.locator('.cw-strip .cw-tile').count()) === 2, 'two cameras in the strip');
      await page.waitForFunction(() => [...document.querySelectorAll('.cw-tile video')].every((v) => v.videoWidth > 0));
      await shot('call-demo-screen-stats');
      for (const theme of ['light', 'pearl', 'midnight', 'blackdark']) {
        await page.evaluate((t) => window.korDemoEmit('prefs-changed', { theme: t }), theme);
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        await axeCheck(page, `call window, ${theme}`);
        // the stage keeps its own dark palette and sizes whatever the theme
        const looks = await page.evaluate(() => {
          const css = (sel) => getComputedStyle(document.querySelector(sel));
          const btn = document.querySelector('.cw-tile .cw-tile-btn').getBoundingClientRect();
          return {
            window: [css('.cw').backgroundColor, css('.cw').color],
            stage: css('.cw-stage').paddingLeft,
            head: [css('.cw-head').paddingTop, css('.cw-head').paddingLeft],
            tile: css('.cw-tile').borderRadius,
            tileBtn: [btn.width, btn.height],
            stats: [css('.cw-stats').backgroundColor, css('.cw-stats').width, css('.cw-stats').right],
            label: css('.cw-stats-row dt').color,
          };
        });
        const want = {
          window: ['rgb(7, 9, 12)', 'rgb(232, 234, 237)'],
          stage: '16px',
          head: ['12px', '20px'],
          tile: '12px',
          tileBtn: [32, 32],
          stats: ['rgba(16, 18, 22, 0.92)', '300px', '24px'],
          label: 'rgb(154, 160, 166)',
        };
        check(JSON.stringify(looks) === JSON.stringify(want), `${theme}: call window looks ${JSON.stringify(looks)}`);
      }
      await shot('call-demo-screen-stats-dark');
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      await gone(page, 'Round trip');
      // Pinning a camera moves the slide to the strip; unpinning brings it back.
      await page.locator('.cw-strip .cw-tile').first().click();
      await page.waitForFunction(() => document.querySelector('.cw-tile.stage figcaption')?.textContent === 'Hugo Bernard');
      await page.locator('.cw-tile.stage').click();
      await page.waitForFunction(() => document.querySelector('.cw-tile.stage figcaption')?.textContent === 'Screen of Hugo Bernard');
    },
  },
  {
    name: 'call: demo scene audio shows the people',
    async run(page, base, shot) {
      await open(page, base, `?scene=audio${CALL_ROUTE}`);
      await see(page, '2 participants');
      const names = await page.locator('.cw-people .cw-person').allTextContents();
      check(names.join('|') === 'HBHugo Bernard|NLNina Laurent', `portraits: ${names.join('|')}`);
      check((await page.locator('.cw-tile').count()) === 0, 'no video tile');
      await shot('call-demo-audio');
    },
  },
  {
    // the header leaves the screen in full screen, but the window keeps its heading for screen readers
    name: 'call: full screen keeps the heading',
    async run(page, base) {
      await open(page, base, `?scene=audio${CALL_ROUTE}`);
      await see(page, '2 participants');
      await button(page, 'Full screen').click();
      await page.locator('.cw.full').waitFor();
      await page.getByRole('heading', { level: 1, name: 'atlas-launch' }).waitFor({ state: 'attached' });
      const head = await page.locator('.cw-head').evaluate((e) => e.getBoundingClientRect().toJSON());
      check(head.width <= 1 && head.height <= 1, `header drawn ${head.width} x ${head.height} px in full screen`);
      await page.audit();
      await page.keyboard.press('Escape');
      await page.locator('.cw.full').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'call: demo scene self, keyboard walk of the controls',
    async run(page, base, shot) {
      await open(page, base, `?scene=self${CALL_ROUTE}`);
      await see(page, 'You');
      await shot('call-demo-self');
      // the own camera sits in the corner at its size, mirrored
      const self = await page.locator('.cw-self').evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.width, s.right, s.bottom, s.borderRadius, el.classList.contains('mirror'), s.zIndex];
      });
      check(JSON.stringify(self) === JSON.stringify(['200px', '28px', '12px', '12px', true, '2']), `own camera ${JSON.stringify(self)}`);
      // the controls are as wide as each other and a label that wraps is cut into lines of like length
      const bar = await page.locator('.cw-bar').evaluate((nav) =>
        [...nav.querySelectorAll('.cw-btn')].map((b) => {
          const range = document.createRange();
          range.selectNodeContents(b.querySelector('.cw-btn-label'));
          const lines = [...range.getClientRects()].map((r) => r.width);
          return { width: Math.round(b.getBoundingClientRect().width), lines, text: b.textContent };
        }),
      );
      check(new Set(bar.map((b) => b.width)).size === 1, `control widths ${JSON.stringify(bar.map((b) => b.width))}`);
      for (const b of bar) {
        if (b.lines.length > 1) check(Math.min(...b.lines) >= 0.4 * Math.max(...b.lines), `"${b.text}" wraps as ${JSON.stringify(b.lines)}`);
      }
      const mute = button(page, 'Mute the microphone');
      await mute.focus();
      const ring = await focusRing(page);
      check(ring && ring.style !== 'none' && ring.width >= 2 && ring.ratio >= 3, `focus ring ${JSON.stringify(ring)}`);
      await page.keyboard.press('Enter');
      await button(page, 'Turn the microphone back on').waitFor();
      check((await button(page, 'Turn the microphone back on').getAttribute('aria-pressed')) === 'true', 'mute is pressed');
      await page.keyboard.press('Tab');
      check((await focused(page)).includes('Turn the camera off'), `focus on ${await focused(page)}`);
      await page.keyboard.press('Enter');
      await page.locator('.cw-self').waitFor({ state: 'detached' });
      await page.keyboard.press('Tab');
      check((await focused(page)).includes('Share'), `focus on ${await focused(page)}`);
      await page.keyboard.press('Enter');
      await page.getByText('What do you want to share?').waitFor();
      await page.waitForTimeout(400); // the dialog's fade-in
      await page.audit();
      await page.keyboard.press('Escape');
      await gone(page, 'What do you want to share?');
      check((await focused(page)).includes('Share'), `focus back on ${await focused(page)}`);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await see(page, 'Round trip');
      for (let i = 0; i < 2; i++) await page.keyboard.press('Tab');
      check((await focused(page)).includes('Hang up'), `focus on ${await focused(page)}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.cw-tile').length === 0);
    },
  },
  {
    name: 'call: frames leave the sender encrypted in the shared format',
    async run(page, base) {
      await open(page, base, '');
      const r = await page.evaluate(async (workerUrl) => {
        const key = crypto.getRandomValues(new Uint8Array(32));
        const sender = new Worker(workerUrl, { type: 'module' });
        sender.postMessage({ type: 'key', epoch: 300, key });
        const tapSource = `onrtctransform = (e) => { const t = e.transformer;
          t.readable.pipeThrough(new TransformStream({ transform(f, c) {
            self.postMessage({ data: new Uint8Array(f.data.slice(0)), type: f.type }); c.enqueue(f); } })).pipeTo(t.writable); };`;
        const tap = new Worker(URL.createObjectURL(new Blob([tapSource], { type: 'text/javascript' })));
        const frames = [];
        tap.onmessage = (e) => frames.push(e.data);
        const pc1 = new RTCPeerConnection();
        const pc2 = new RTCPeerConnection();
        pc1.onicecandidate = (e) => e.candidate && pc2.addIceCandidate(e.candidate);
        pc2.onicecandidate = (e) => e.candidate && pc1.addIceCandidate(e.candidate);
        await new Promise((r) => setTimeout(r, 200));
        const camera = await navigator.mediaDevices.getUserMedia({ video: true });
        const s = pc1.addTrack(camera.getVideoTracks()[0], camera);
        s.transform = new RTCRtpScriptTransform(sender, { side: 'send' });
        pc2.ontrack = (e) => {
          e.receiver.transform = new RTCRtpScriptTransform(tap, {});
        };
        await pc1.setLocalDescription();
        await pc2.setRemoteDescription(pc1.localDescription);
        await pc2.setLocalDescription();
        await pc1.setRemoteDescription(pc2.localDescription);
        // The receiver may hand the same frame over again (it cannot decode
        // what the tap leaves encrypted): repeats are byte for byte the same.
        const distinct = () => new Set(frames.map((f) => f.data.join(','))).size;
        const deadline = Date.now() + 15000;
        while (distinct() < 8 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        const k = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
        const out = { count: distinct(), bad: [], reused: 0, prefixes: new Set(), changed: 0, checked: 0 };
        const byCounter = new Map();
        const seen = new Set();
        for (const f of frames) {
          const d = f.data;
          const text = d.join(',');
          if (seen.has(text)) continue;
          seen.add(text);
          const n = d.length;
          if (d[n - 1] !== 0x4b || d[n - 2] !== 300 % 256) out.bad.push(`trailer ${d[n - 2]} ${d[n - 1]}`);
          const h = Math.min(f.type === 'key' ? 10 : 3, n - 30);
          const iv = d.slice(n - 14, n - 2);
          out.prefixes.add([...iv.slice(0, 4)].join(','));
          const counter = new DataView(iv.buffer).getBigUint64(4);
          if (byCounter.has(counter)) out.reused++;
          byCounter.set(counter, text);
          out.checked++;
          try {
            const plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: d.slice(0, h) }, k, d.slice(h, n - 14)));
            if (plain.length !== n - 30 - h) out.bad.push(`length ${plain.length} of ${n}`);
            if (plain.some((b, i) => b !== d[h + i])) out.changed++;
          } catch {
            out.bad.push('does not decrypt');
          }
        }
        pc1.close();
        pc2.close();
        camera.getTracks().forEach((t) => t.stop());
        return { ...out, prefixes: out.prefixes.size };
      }, asset('frameWorker'));
      check(r.count >= 8, `only ${r.count} frames seen`);
      check(r.bad.length === 0, r.bad.join('; '));
      check(r.prefixes === 1, 'one IV prefix per worker');
      check(r.reused === 0, `${r.reused} IVs used for two different frames`);
      check(r.changed === r.checked, `${r.checked - r.changed} frames went out in clear`);
    },
  },
  {
    name: 'call: the voice gate worklet lowers the line between words',
    async run(page, base) {
      await open(page, base, '');
      const r = await page.evaluate(async (gateUrl) => {
        const rate = 48000;
        const ctx = new OfflineAudioContext(1, rate * 3, rate);
        await ctx.audioWorklet.addModule(gateUrl);
        const buf = ctx.createBuffer(1, rate * 3, rate);
        const data = buf.getChannelData(0);
        // quiet (below the opening level), a word, quiet again
        for (let i = 0; i < data.length; i++) data[i] = i >= rate && i < 1.5 * rate ? 0.1 : 0.002;
        const src = ctx.createBufferSource();
        src.buffer = buf;
        const gate = new AudioWorkletNode(ctx, 'kor-voice-gate', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
        src.connect(gate).connect(ctx.destination);
        src.start();
        const out = (await ctx.startRendering()).getChannelData(0);
        const gain = (t) => out[Math.floor(t * rate)] / data[Math.floor(t * rate)];
        return { before: gain(0.9), word: gain(1.4), hold: gain(1.7), after: gain(2.9) };
      }, asset('voiceGateWorklet'));
      check(r.before < 0.15 && r.after < 0.15, `closed gain ${r.before} / ${r.after}`);
      check(r.word > 0.95 && r.hold > 0.9, `open gain ${r.word} / ${r.hold}`);
    },
  },
  {
    name: 'call: two pages through the TURN relay, encrypted, with mute, camera, statistics and hang-up',
    timeoutMs: 120_000,
    async run(page, base, shot) {
      const keys = { a: { epoch: 7, key: KEY }, b: { epoch: 7, key: KEY } };
      // A with script transforms, B with encoded streams: both paths, and they agree.
      await withCall(page, base, keys, { a: {}, b: { script: false } }, async (a, b, state) => {
        await Promise.all([connected(a), connected(b)]);
        for (const [side, mode] of [['a', 'script'], ['b', 'streams']]) {
          const logs = state.logs[side];
          const offer = logs.find((l) => l.startsWith('offer: '));
          const shape = new RegExp(`^offer: [1-9]\\d* relay candidate\\(s\\), 0 host candidate\\(s\\), mode ${mode}$`);
          check(shape.test(offer ?? ''), `${side}: ${offer}`);
          check(logs.includes('key for epoch 7'), `${side}: no key line`);
          // The voice chain is made while the call is joined: its line may follow.
          await until(`${side}: voice gate on`, () => logs.some((l) => l.startsWith('microphone ') && l.endsWith('; voice gate on')));
        }
        // Voice flows both ways, decrypted (the energy comes only from decoded sound).
        const [a0, b0] = [await media(a), await media(b)];
        await sleep(2500);
        let [a1, b1] = [await media(a), await media(b)];
        // On a busy machine the side that nominates may do so a moment after
        // "connected": the routes are read once both sides have a nominated pair.
        for (const deadline = Date.now() + 15_000; !(a1?.route && b1?.route) && Date.now() < deadline; ) {
          await sleep(200);
          [a1, b1] = [await media(a), await media(b)];
        }
        const heard = (b1.energy - b0.energy) / 2.5;
        check(a1.route === 'relay udp' && b1.route === 'relay udp', `routes ${a1.route} / ${b1.route}`);
        check(a1.energy > a0.energy && b1.energy > b0.energy, `voice energy ${a0.energy}→${a1.energy}, ${b0.energy}→${b1.energy}`);

        // Camera on at A: B shows it.
        await button(a, 'Turn the camera on').click();
        await a.locator('.cw-self').waitFor();
        await b.locator('.cw-tile figcaption', { hasText: 'Ana Silva' }).waitFor({ timeout: 15_000 });
        // The first frames wait for the encoder's start; on a busy machine the
        // connection may also drop for a moment and come back by itself.
        await b.waitForFunction(() => [...document.querySelectorAll('.cw-tile video')].some((v) => v.videoWidth > 0), null, { timeout: 30_000 });

        // Statistics at B.
        await button(b, 'Statistics').click();
        await b.getByText('relay udp').waitFor();
        await b.getByText('Ana Silva · voice').waitFor();
        await b.getByText('Ana Silva · camera').waitFor();
        await b.waitForFunction(() => {
          const s = [...document.querySelectorAll('.cw-stats-stream')].find((e) => e.textContent.includes('Ana Silva · camera'));
          return s && /[1-9]\d* kb\/s/.test(s.textContent) && /\d+×\d+/.test(s.textContent);
        }, null, { timeout: 30_000 });
        await axeCheck(b, 'call window with statistics');
        await b.screenshot({ path: join(here, '..', '..', 'test-results', 'call-relay-stats.png') });
        await shot('call-relay-caller');

        // Mute at A: B's decoded voice goes silent, and comes back.
        await button(a, 'Mute the microphone').click();
        await sleep(600);
        const m0 = await media(b);
        await sleep(2000);
        const m1 = await media(b);
        // Silence, give or take the fading tail of the last words.
        check((m1.energy - m0.energy) / 2 < heard / 50, `muted voice still heard: ${(m1.energy - m0.energy) / 2} against ${heard}`);
        check(m1.audioBytes > m0.audioBytes, 'the muted line still carries packets');
        await button(a, 'Turn the microphone back on').click();
        await sleep(600);
        const u0 = await media(b);
        await sleep(2000);
        check((await media(b)).energy > u0.energy, 'the voice did not come back');

        // Camera off at A: B's tile goes once frames stop.
        await button(a, 'Turn the camera off').click();
        await b.locator('.cw-tile').first().waitFor({ state: 'detached', timeout: 6000 });

        // A shares the screen: at B it takes the stage by itself; stopping removes it.
        await button(a, 'Share').click();
        await a.getByRole('button', { name: /A whole screen/ }).click();
        await a.getByText('You are sharing your screen').waitFor();
        await b.locator('.cw-tile.stage figcaption', { hasText: 'Screen of Ana Silva' }).waitFor({ timeout: 15_000 });
        await shot('call-relay-screen');
        await button(a, 'Stop sharing').first().click();
        await b.locator('.cw-spot').waitFor({ state: 'detached', timeout: 6000 });
        check(state.logs.a.includes('screen sharing on (monitor)'), 'no screen sharing line');

        // Hang up at A; B ends on its own when the server drops the call.
        await button(a, 'Hang up').click();
        await until('both sides to leave and close', () => state.left.size === 2 && state.closed.size === 2);
        check(state.logs.a.includes('left') && state.logs.b.includes('left'), 'a side did not log leaving');
        check((await a.evaluate(() => window.__pcs[0].connectionState)) === 'closed', 'A still connected');
        check((await b.evaluate(() => window.__pcs[0].connectionState)) === 'closed', 'B still connected');
        // No report once the call has ended.
        const reports = (p) => p.evaluate(() => window.__korEmitted.filter((e) => e.event === 'call-state').map((e) => e.payload.status));
        const before = await reports(a);
        check(!before.includes('ended'), 'a report said "ended"');
        await sleep(1500);
        check((await reports(a)).length === before.length, 'reports go on after the end');
      });
    },
  },
  {
    name: 'call: a receiver with the wrong key renders nothing',
    timeoutMs: 90_000,
    async run(page, base) {
      const keys = { a: { epoch: 7, key: KEY }, b: { epoch: 7, key: WRONG } };
      await withCall(page, base, keys, { a: { video: true }, b: {} }, async (a, b, state) => {
        await a.locator('.cw-self').waitFor({ timeout: 30_000 });
        await until('frames to reach B', () => state.logs.b.some((l) => l.startsWith('frame dropped: authentication failed (')), 30_000);
        await sleep(3000);
        const m = await media(b);
        check(m.videoBytes > 0 && m.audioBytes > 0, 'nothing reached B');
        check(m.frames === 0 && m.energy === 0, `B decoded ${m.frames} frames, energy ${m.energy}`);
        check((await b.locator('.cw-tile').count()) === 0, 'B shows a video');
        // The window's close button reaches the page as "call-hangup": the call is left first.
        await b.evaluate(() => window.__korFire('call-hangup', null));
        await until('both sides to leave', () => state.left.size === 2 && state.closed.size === 2, 15_000);
      });
    },
  },
  {
    name: 'call: a page without WebRTC says calls are unsupported',
    async run(page, base, shot) {
      const server = callServer({ urls: [], username: '', credential: '' }, {});
      await callPage(page, base, 'a', server, { webrtc: false });
      await see(page, 'The call could not start');
      await see(page, 'Calls are not available on this device (WebRTC or microphone missing).');
      await shot('call-unsupported');
      const caps = server.state.logs.a.find((l) => l.startsWith('capabilities '));
      check(caps && JSON.parse(caps.slice(13)).webrtc === false, `capabilities line ${caps}`);
      check(!server.state.logs.a.some((l) => l.startsWith('offer')), 'an offer was made');
      check((await focused(page)).includes('Close'), `focus on ${await focused(page)}`);
      await page.keyboard.press('Enter');
      await until('the window to close', () => server.state.closed.has('a'), 5000);
    },
  },
  {
    name: 'call: a page without WebRTC says so in one language',
    async run(page, base) {
      // The language arrives after the call failed (as under load): the
      // reason follows it like the rest of the window.
      const server = callServer({ urls: [], username: '', credential: '' }, {});
      await callPage(page, base, 'a', server, { webrtc: false, language: 'fr', prefsLate: 1000 });
      await see(page, "L'appel n'a pas pu démarrer");
      const text = await page.locator('main').innerText();
      const expected = ["L'appel n'a pas pu démarrer", 'Les appels ne sont pas disponibles sur ce poste (WebRTC ou micro absent).', 'Fermer'];
      for (const part of expected) check(text.includes(part), `"${part}" missing from ${JSON.stringify(text)}`);
      const rest = expected.reduce((left, part) => left.replace(part, ''), text).trim();
      check(rest === '', `text besides the French reason: ${JSON.stringify(rest)}`);
    },
  },
  {
    name: 'call: the incoming window in a light and a dark theme',
    async run(page, base, shot) {
      for (const theme of ['light', 'blackdark']) {
        await page.goto(`${base}index.html`);
        await page.evaluate((t) => localStorage.setItem('korvale.prefs', JSON.stringify({ theme: t })), theme);
        await open(page, base, '#incoming&c=c-ab&f=Ana%20Silva&k=direct&t=');
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        await see(page, '\u2068Ana Silva\u2069 is calling you');
        await axeCheck(page, `incoming window, ${theme}`);
        const looks = await page.evaluate(() => {
          const css = (sel) => getComputedStyle(document.querySelector(sel));
          const root = css('.cl-incoming');
          return {
            padding: root.padding,
            gap: root.columnGap,
            actions: [css('.cl-incoming-actions').flexDirection, css('.cl-incoming-actions').columnGap],
            answer: css('.cl-answer').color,
          };
        });
        const want = { padding: '14px 16px', gap: '10px', actions: ['row', '8px'], answer: 'rgb(6, 43, 28)' };
        for (const [k, v] of Object.entries(want)) {
          check(JSON.stringify(looks[k]) === JSON.stringify(v), `${theme}: incoming ${k} ${JSON.stringify(looks[k])}`);
        }
        await shot(`call-incoming-${theme}`);
      }
      await page.evaluate(() => localStorage.removeItem('korvale.prefs'));
    },
  },
  {
    name: 'call: a failing answer in the incoming window is shown and logged',
    async run(page, base, shot) {
      const server = callServer({ urls: [], username: '', credential: '' }, {}, { call_accept: 'call_busy' });
      await callPage(page, base, 'b', server, { route: '#incoming&c=c-ab&f=Ana%20Silva&k=direct&t=' });
      await see(page, '\u2068Ana Silva\u2069 is calling you');
      await button(page, 'Answer').focus();
      await page.keyboard.press('Enter');
      await see(page, 'You are already in a call');
      await shot('call-incoming-failed');
      check(server.state.logs.b.includes('incoming: answer failed: call_busy'), `log ${server.state.logs.b}`);
      check(await button(page, 'Answer').isEnabled(), 'the buttons stay disabled');
      check(await button(page, 'Decline').isEnabled(), 'the buttons stay disabled');
    },
  },
  {
    name: 'call: an incoming call answered on another device says so and can no longer be answered here',
    async run(page, base, shot) {
      const server = callServer({ urls: [], username: '', credential: '' }, {});
      await callPage(page, base, 'b', server, { route: '#incoming&c=c-ab&f=Ana%20Silva&k=direct&t=' });
      await see(page, '\u2068Ana Silva\u2069 is calling you');
      // The buttons go: the focus moves from Answer to the sentence that says why.
      await button(page, 'Answer').focus();
      // Another conversation's call taken elsewhere changes nothing here.
      await page.evaluate(() => window.__korFire('call-event', { type: 'answered', conversation: 'c-other', call_id: 'k0' }));
      check(await button(page, 'Answer').isEnabled(), 'answer still possible');
      await page.evaluate(() => window.__korFire('call-event', { type: 'answered', conversation: 'c-ab', call_id: 'k1' }));
      await see(page, 'Answered on another device');
      check(await page.getByRole('status').filter({ hasText: 'Answered on another device' }).count() === 1, 'announced');
      check((await page.locator('.cl-incoming-actions').count()) === 0, 'the buttons stay');
      check((await focused(page)).includes('Answered on another device'), `focus on ${await focused(page)}`);
      await axeCheck(page, 'incoming window answered elsewhere');
      await shot('call-incoming-answered-elsewhere');
    },
  },
  {
    // The window is kIncomingWidth x kIncomingHeight of the native side and
    // cannot grow: a long name and every state's sentence show whole, in
    // both languages, with the buttons below the text.
    name: 'call: CallerNameWhole in the incoming window, every state and language',
    async run(page, base) {
      await open(page, base, '#incoming&c=c-ab&f=Ana%20Silva&k=direct&t=');
      await page.setViewportSize({ width: 380, height: 200 });
      const LONG = 'Hugo Alexandre Bernard-Delacroix';
      const CHANNEL = 'atlas-launch-coordination';
      for (const language of ['en', 'fr']) {
        for (const [state, route, fails] of [
          ['direct', `#incoming&c=c-ab&f=${encodeURIComponent(LONG)}&k=direct&t=`, {}],
          ['channel', `#incoming&c=c-ab&f=${encodeURIComponent(LONG)}&k=channel&t=${CHANNEL}`, {}],
          ['refused', `#incoming&c=c-ab&f=${encodeURIComponent(LONG)}&k=direct&t=`, { call_accept: 'call_busy' }],
          ['elsewhere', `#incoming&c=c-ab&f=${encodeURIComponent(LONG)}&k=direct&t=`, {}],
        ]) {
          const tab = await page.context().newPage();
          try {
            await tab.setViewportSize({ width: 380, height: 200 });
            await callPage(tab, base, 'b', callServer({ urls: [], username: '', credential: '' }, {}, fails), { route, language });
            await tab.locator('.cl-incoming-actions button').first().waitFor();
            await tab.waitForFunction(() => document.documentElement.lang !== '' && document.querySelector('.cl-incoming-sentence')?.textContent !== '');
            if (state === 'refused') {
              await tab.locator('.cl-answer').click();
              await tab.locator('.cl-incoming-error:not(:empty)').waitFor();
            }
            if (state === 'elsewhere') {
              await tab.evaluate(() => window.__korFire('call-event', { type: 'answered', conversation: 'c-ab', call_id: 'k1' }));
              await tab.locator('.cl-incoming-actions').waitFor({ state: 'detached' });
            }
            const cut = await tab.evaluate(() => {
              const out = [];
              const root = document.querySelector('.cl-incoming');
              if (root.scrollHeight > root.clientHeight + 1) out.push(`the window needs ${root.scrollHeight} px`);
              for (const e of document.querySelectorAll('.cl-incoming h1, .cl-incoming p, .cl-incoming button')) {
                const r = e.getBoundingClientRect();
                if (e.scrollWidth > e.clientWidth + 1 || r.right > innerWidth || r.bottom > innerHeight)
                  out.push(`"${e.textContent}" cut (${Math.round(r.right)} x ${Math.round(r.bottom)})`);
              }
              const name = document.querySelector('.cl-incoming-sentence').textContent;
              return { out, name };
            });
            check(cut.out.length === 0, `${language} ${state}: ${cut.out.join('; ')}`);
            if (state !== 'elsewhere') check(cut.name.includes(LONG), `${language} ${state}: the name reads ${cut.name}`);
          } finally {
            await tab.close();
          }
        }
      }
    },
  },
  {
    name: 'call: StaleCallWindowGivesWay, a new call of the conversation takes over a failed call window',
    async run(page, base) {
      const turn = await startTurn();
      try {
        const fails = { call_ice: 'calls_unavailable' };
        const server = callServer(turn, { a: { epoch: 7, key: KEY } }, fails);
        await callPage(page, base, 'a', server);
        await see(page, 'The call could not start');
        // Another conversation's answer leaves it alone (the native side closes it then).
        await page.evaluate(() => window.__korFire('call-accept', 'c-other'));
        await page.waitForTimeout(300);
        await see(page, 'The call could not start');
        delete fails.call_ice;
        await page.evaluate(() => window.__korFire('call-accept', 'c-ab'));
        await gone(page, 'The call could not start');
        await button(page, 'Hang up').waitFor();
        await until('the new call to join', () => server.state.logs.a.some((l) => l.startsWith('offer')), 15_000).catch((e) => {
          throw new Error(`${e.message}\n    log: ${server.state.logs.a.join(' / ')}`);
        });
        check(server.state.logs.a.includes('call window: a new call takes over after a failed one'), `log ${server.state.logs.a}`);
        check(!server.state.closed.has('a'), 'the window closed');
        await button(page, 'Hang up').click();
      } finally {
        await turn.stop();
      }
    },
  },
  {
    name: 'call: HangUpAfterAnswerSaysEnded, an answer whose join the caller hung up on ends the call',
    async run(page, base, shot) {
      const turn = await startTurn();
      try {
        // The server refuses the join while the caller hangs up: the call is
        // gone, or the caller is still in it (the refusal stands then).
        const still = { id: 'call-1', kind: 'audio', started_by: 'u-ana', answered: true, participants: [{ id: 'p-ana', user: 'u-ana' }] };
        for (const status of [still, null]) {
          // The ended one last, in the test's own page, which is checked after.
          const tab = status === null ? page : await page.context().newPage();
          try {
            const server = callServer(turn, { b: { epoch: 7, key: KEY } }, { call_join: 'call_unreachable' }, { call_status: status });
            await callPage(tab, base, 'b', server);
            if (status === null) {
              await tab.locator('.cw').getByText('Call ended', { exact: true }).waitFor();
              await shot('call-ended-after-answer');
              await until('the window to close by itself', () => server.state.closed.has('b'));
              await gone(tab, 'The call could not start');
              await gone(tab, 'The server does not answer');
              check(server.state.logs.b.some((l) => l.endsWith('the call is over')), `log ${server.state.logs.b}`);
            } else {
              await see(tab, 'The call could not start');
              check(!server.state.closed.has('b'), 'a failed start closed its window');
            }
          } finally {
            if (tab !== page) await tab.close();
          }
        }
      } finally {
        await turn.stop();
      }
    },
  },
  {
    // Every state of the call and incoming windows, with every axe rule in the
    // page's theme and the colour rules in the other three.
    name: 'call: axe finds no violation in any call window state, in every theme',
    timeoutMs: 240_000,
    async run(page, base) {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const THEMES = ['blackdark', 'midnight', 'light', 'pearl'];
      const audit = async (p) => {
        // the pages of the stand-in shell hear the theme as the shell's event
        await p.evaluate(() => {
          if (!window.korDemoEmit && window.__korFire) window.korDemoEmit = (e, v) => window.__korFire(e, v);
        });
        await makeAuditor(p, { themes: THEMES })();
      };
      for (const scene of ['audio', 'self', 'screen']) {
        await open(page, base, `?scene=${scene}${CALL_ROUTE}`);
        await button(page, 'Hang up').waitFor();
        await page.waitForFunction(() => document.querySelector('.cw-sub [role="status"]')?.textContent !== '');
        await audit(page);
      }
      await button(page, 'Statistics').click();
      await see(page, 'Round trip');
      await audit(page);
      await button(page, 'Statistics').click();
      await button(page, 'Share').click();
      await see(page, 'What do you want to share?');
      await audit(page);
      await page.keyboard.press('Escape');
      await button(page, 'Full screen').click();
      await page.locator('.cw.full').waitFor();
      await audit(page);
      await page.keyboard.press('Escape');

      const tab = await page.context().newPage();
      try {
        await tab.emulateMedia({ reducedMotion: 'reduce' });
        await callPage(tab, base, 'a', callServer({ urls: [], username: '', credential: '' }, {}), { webrtc: false });
        await tab.getByText('The call could not start').waitFor();
        await audit(tab);
      } finally {
        await tab.close();
      }
      for (const state of ['ringing', 'channel', 'refused', 'elsewhere']) {
        const t = await page.context().newPage();
        try {
          await t.emulateMedia({ reducedMotion: 'reduce' });
          await t.setViewportSize({ width: 380, height: 200 });
          const fails = state === 'refused' ? { call_accept: 'call_busy' } : {};
          const route = `#incoming&c=c-ab&f=Ana%20Silva&k=${state === 'channel' ? 'channel' : 'direct'}&t=general`;
          await callPage(t, base, 'b', callServer({ urls: [], username: '', credential: '' }, {}, fails), { route });
          await t.locator('.cl-incoming-actions button').first().waitFor();
          if (state === 'refused') {
            await t.locator('.cl-answer').click();
            await t.locator('.cl-incoming-error:not(:empty)').waitFor();
          }
          if (state === 'elsewhere') {
            await t.evaluate(() => window.__korFire('call-event', { type: 'answered', conversation: 'c-ab', call_id: 'k1' }));
            await t.locator('.cl-incoming-actions').waitFor({ state: 'detached' });
          }
          await audit(t);
        } finally {
          await t.close();
        }
      }
    },
  },
];

export const callTests = cases.map((c) => ({ ...c, media: true }));
