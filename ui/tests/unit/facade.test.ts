import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EVENT_EMIT, EVENT_LISTEN, EVENT_UNLISTEN, type InvokeOptions } from '../../src/backend/bridge';
import { UiBackend, encodeXName, errorString } from '../../src/backend/UiBackend';
import { DEFAULT_PREFS, PREFS_STORAGE_KEY } from '../../src/app/prefs';
import { demoBackend } from '../../src/backend/demo';

interface Call {
  cmd: string;
  args: unknown;
  options: InvokeOptions | undefined;
  argCount: number;
}

/** A bridge that records every invocation and lets the test answer the event-listen command. */
function fakeBridge() {
  const calls: Call[] = [];
  const callbacks = new Map<number, (m: unknown) => void>();
  let nextHandle = 1;
  let listenAnswer: ((id: number) => void) | undefined;
  let autoListenId: number | undefined = 7;
  const answers = new Map<string, unknown>();
  const bridge = {
    invoke(cmd: string, ...rest: unknown[]) {
      calls.push({ cmd, args: rest[0], options: rest[1] as InvokeOptions | undefined, argCount: rest.length });
      if (cmd === EVENT_LISTEN) {
        if (autoListenId !== undefined) return Promise.resolve(autoListenId);
        return new Promise((resolve) => (listenAnswer = resolve));
      }
      if (cmd === 'boom') return Promise.reject('not_connected');
      return Promise.resolve(answers.has(cmd) ? answers.get(cmd) : null);
    },
    registerReceiver(cb: (m: unknown) => void) {
      const h = nextHandle++;
      callbacks.set(h, cb);
      return h;
    },
  };
  return {
    bridge,
    calls,
    answers,
    deliver: (handle: number, payload: unknown) => callbacks.get(handle)?.({ event: 'x', id: 7, payload }),
    holdListen: () => (autoListenId = undefined),
    answerListen: (id: number) => listenAnswer?.(id),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const g = globalThis as unknown as { window?: unknown; localStorage?: unknown };

describe('facade with the shell bridge', () => {
  let fake: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    fake = fakeBridge();
    g.window = { __KOR__: fake.bridge };
  });
  afterEach(() => {
    delete g.window;
  });

  it('offers one method per command plus native, emit and listen', () => {
    const names = `native appInfo getPrefs setPrefs inspectEnrollmentLink openedLink enroll setupCheck setupOwner connect
      authState signIn signInQuick signInTotp totpSetupBegin totpSetupFinish useSecurityKey addKeyHere firstSetup signOut quit
      forgetDevice me conversations messages send directory presence historyStatus setPresence createConversation leave
      acceptKeyChange memberDevices removeHeldDevice takeBackDevice filePolicy pickFiles stageClipboard unstage sendFile filePreview saveFile profile openAdmin orgPolicies react
      editMessage deleteMessage searchMessages callIce callKey callStatus callJoin callSignal callAnswer callLeave callLog
      callAccept callOpen callShow callRinging callHangup callClose callFullscreen callDecline callRingStop markRead notify
      pickAvatar setAvatarImage removeAvatar myKeys verifyAccount changePassword addSecurityKey removeSecurityKey avatar
      updateStatus updateCheck updateInstall keyPin keyCancel emit listen`.split(/\s+/);
    expect(Object.keys(UiBackend)).toEqual(names);
    expect(UiBackend.native()).toBe(true);
  });

  it.each([
    ['send', () => UiBackend.send('c1', 'hi'), 'send_message', { conversation: 'c1', body: 'hi', expiresIn: null }],
    ['sendFile', () => UiBackend.sendFile('c1', 's1', ''), 'send_file', { conversation: 'c1', id: 's1', caption: '', expiresIn: null }],
    ['openAdmin', () => UiBackend.openAdmin(), 'open_admin', { code: null }],
    ['verifyAccount', () => UiBackend.verifyAccount('pw'), 'verify_account', { password: 'pw', code: null }],
    ['callFullscreen', () => UiBackend.callFullscreen(), 'call_fullscreen', { on: null }],
    ['totpSetupBegin', () => UiBackend.totpSetupBegin(null), 'totp_setup_begin', { password: null }],
    ['firstSetup', () => UiBackend.firstSetup(null, 'My key', null), 'first_setup', { password: null, keyName: 'My key', platform: null }],
    ['enroll', () => UiBackend.enroll('korvale://enroll/kve1.x', ''), 'enroll', { link: 'korvale://enroll/kve1.x', deviceName: '' }],
    ['changePassword', () => UiBackend.changePassword('n3w'), 'change_password', { new: 'n3w' }],
    ['keyPin', () => UiBackend.keyPin('1234'), 'key_pin', { pin: '1234' }],
    ['setPrefs', () => UiBackend.setPrefs({ ...DEFAULT_PREFS }), 'set_prefs', { prefs: { ...DEFAULT_PREFS } }],
  ])('%s sends its arguments with explicit nulls', async (_n, run, cmd, args) => {
    await run();
    expect(fake.calls).toEqual([{ cmd, args, options: undefined, argCount: 1 }]);
  });

  it.each([
    ['appInfo', () => UiBackend.appInfo(), 'app_info'],
    ['connect', () => UiBackend.connect(), 'connect'],
    ['keyCancel', () => UiBackend.keyCancel(), 'key_cancel'],
  ])('%s is invoked without an argument object', async (_n, run, cmd) => {
    await run();
    expect(fake.calls).toEqual([{ cmd, args: undefined, options: undefined, argCount: 0 }]);
  });

  it('hands rejections over unchanged, except where failures are swallowed', async () => {
    fake.bridge.invoke = () => Promise.reject('challenge_expired\u001fno step');
    await expect(UiBackend.signInTotp('123456')).rejects.toBe('challenge_expired\u001fno step');
    await expect(UiBackend.keyPin('1234')).resolves.toBeUndefined();
    await expect(UiBackend.keyCancel()).resolves.toBeUndefined();
    await expect(UiBackend.unstage('s1')).resolves.toBeUndefined();
    await expect(UiBackend.emit('call-state', null)).resolves.toBeUndefined();
  });

  it('sends a pasted file as raw bytes with its name percent-encoded in x-name', async () => {
    const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0]);
    await UiBackend.stageClipboard(new Blob([bytes], { type: 'image/png' }), 'Café été.png');
    const [call] = fake.calls;
    expect(call.cmd).toBe('stage_clipboard');
    expect(call.args).toBeInstanceOf(Uint8Array);
    expect(Array.from(call.args as Uint8Array)).toEqual(Array.from(bytes));
    expect(call.options).toEqual({ headers: { 'x-name': 'Caf%C3%A9%20%C3%A9t%C3%A9.png' } });
  });

  it('sends an avatar picture as raw bytes without a header', async () => {
    await UiBackend.setAvatarImage(new Blob([new Uint8Array([1, 2, 3])]));
    const [call] = fake.calls;
    expect(call.cmd).toBe('set_avatar_image');
    expect(Array.from(call.args as Uint8Array)).toEqual([1, 2, 3]);
    expect(call.argCount).toBe(1);
  });

  it('lays the stored preferences over the defaults', async () => {
    fake.answers.set('get_prefs', { theme: 'light', output_volume: 40 });
    expect(await UiBackend.getPrefs()).toEqual({ ...DEFAULT_PREFS, theme: 'light', output_volume: 40 });
  });

  it('delivers only the payload to a listener and unlistens with the event id', async () => {
    const seen: unknown[] = [];
    const off = UiBackend.listen('key-status', (p) => seen.push(p));
    await flush();
    const listen = fake.calls.find((c) => c.cmd === EVENT_LISTEN)!;
    const handler = (listen.args as { handler: number }).handler;
    expect(listen.args).toEqual({ event: 'key-status', target: { kind: 'Any' }, handler });
    fake.deliver(handler, 'touch');
    off();
    off();
    fake.deliver(handler, 'done');
    expect(seen).toEqual(['touch']);
    expect(fake.calls.filter((c) => c.cmd === EVENT_UNLISTEN).map((c) => c.args)).toEqual([{ event: 'key-status', eventId: 7 }]);
  });

  it('ends a registration unlistened before its id arrived once the id comes', async () => {
    fake.holdListen();
    const seen: unknown[] = [];
    const off = UiBackend.listen('enroll-progress', (p) => seen.push(p));
    off();
    await flush();
    expect(fake.calls.some((c) => c.cmd === EVENT_UNLISTEN)).toBe(false);
    const handler = (fake.calls[0].args as { handler: number }).handler;
    fake.deliver(handler, 'tunnel');
    fake.answerListen(42);
    await flush();
    expect(seen).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === EVENT_UNLISTEN).map((c) => c.args)).toEqual([
      { event: 'enroll-progress', eventId: 42 },
    ]);
  });

  it('emits through the shell', async () => {
    await UiBackend.emit('call-state', { conversation: 'c1' });
    expect(fake.calls).toEqual([{ cmd: EVENT_EMIT, args: { event: 'call-state', payload: { conversation: 'c1' } }, options: undefined, argCount: 1 }]);
  });
});

describe('facade without the shell', () => {
  const store = new Map<string, string>();
  beforeEach(() => {
    store.clear();
    g.window = {};
    g.localStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    };
  });
  afterEach(() => {
    delete g.window;
    delete g.localStorage;
  });

  it('answers from the demo backend and keeps preferences in local storage', async () => {
    expect(UiBackend.native()).toBe(false);
    expect((await UiBackend.appInfo()).enrolled).toBe(false);
    expect(await UiBackend.getPrefs()).toEqual(DEFAULT_PREFS);
    await UiBackend.setPrefs({ ...DEFAULT_PREFS, language: 'fr' });
    expect(JSON.parse(store.get(PREFS_STORAGE_KEY)!)).toEqual({ ...DEFAULT_PREFS, language: 'fr' });
    store.set(PREFS_STORAGE_KEY, '{"theme":"pearl"}');
    expect((await UiBackend.getPrefs()).theme).toBe('pearl');
    store.set(PREFS_STORAGE_KEY, 'not json');
    expect(await UiBackend.getPrefs()).toEqual(DEFAULT_PREFS);
  });

  it('answers every method locally: nothing reaches the shell or the network', async () => {
    // every way out of the page fails the test
    const ways = ['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource'] as const;
    const gg = globalThis as unknown as Record<string, unknown>;
    const saved = ways.map((w) => gg[w]);
    const out: string[] = [];
    for (const w of ways) gg[w] = vi.fn(() => out.push(w));
    // the shell's bridge object appears only when the page looked for it as a bridge; a look-up is fine, a call is not
    const touched: string[] = [];
    g.window = new Proxy({} as Record<string, unknown>, {
      get: (_t, key) => {
        if (key === '__KOR__') touched.push('looked up');
        return undefined;
      },
    });
    vi.useFakeTimers();
    try {
      const picture = new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
      const args: Record<string, unknown[]> = {
        stageClipboard: [picture, 'shot.png'],
        setAvatarImage: [picture],
        setPrefs: [{ ...DEFAULT_PREFS }],
        listen: ['connection', () => undefined],
        emit: ['call-state', null],
      };
      const demoCalls = vi.spyOn(demoBackend, 'call');
      const failures: string[] = [];
      const settled = Object.entries(UiBackend).map(([name, method]) => {
        const before = demoCalls.mock.calls.length;
        const result = (method as (...a: unknown[]) => unknown)(...(args[name] ?? ['c1', 'x', 'y', false]));
        const answeredBy = demoCalls.mock.calls.slice(before).map((c) => c[0]);
        return Promise.resolve(result).then(
          () => [name, answeredBy],
          // a demo refusal is a plain code; anything else is a fault of the facade
          (e) => {
            if (typeof e !== 'string' && !['avatar', 'filePreview'].includes(name)) failures.push(`${name}: ${e}`);
            return [name, answeredBy];
          },
        );
      });
      await vi.runAllTimersAsync();
      const answered: Record<string, unknown[]> = Object.fromEntries(await Promise.all(settled));
      expect(failures).toEqual([]);
      // every command method went to the demo backend exactly once; preferences, events and
      // `native` stay in the page without it
      const local = ['native', 'getPrefs', 'setPrefs', 'emit', 'listen'];
      for (const [name, cmds] of Object.entries(answered)) expect([name, cmds.length]).toEqual([name, local.includes(name) ? 0 : 1]);
      expect(answered.setAvatarImage).toEqual(['pick_avatar']);
      expect(answered.stageClipboard).toEqual(['stage_clipboard']);
      expect(demoCalls.mock.calls.find((c) => c[0] === 'stage_clipboard')?.[1]).toEqual({ name: 'shot.png', size: 3, mime: 'image/png' });
      demoCalls.mockRestore();
    } finally {
      vi.useRealTimers();
      ways.forEach((w, i) => (gg[w] = saved[i]));
    }
    expect(out).toEqual([]);
    expect(touched.length).toBeGreaterThan(0);
  });

  it('delivers emitted events to demo listeners until unlistened', async () => {
    const seen: unknown[] = [];
    const off = UiBackend.listen('connection', (p) => seen.push(p));
    await UiBackend.emit('connection', 'online');
    off();
    await UiBackend.emit('connection', 'offline');
    expect(seen).toEqual(['online']);
  });
});

describe('errorString and x-name', () => {
  it.each([
    ['invalid_totp', 'invalid_totp'],
    [new Error('no call relay in the tunnel'), 'no call relay in the tunnel'],
    [42, 'internal'],
    [{ code: 'x' }, 'internal'],
    [null, 'internal'],
  ])('%s', (e, expected) => expect(errorString(e)).toBe(expected));

  it.each([
    ["a-b_c.d!e~f*g'h(i)j", "a-b_c.d!e~f*g'h(i)j"],
    ['a b/c?d#é', 'a%20b%2Fc%3Fd%23%C3%A9'],
    ['x\uD800y', 'x%EF%BF%BDy'],
  ])('%s', (name, expected) => expect(encodeXName(name)).toBe(expected));
});
