import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoBackend, startDemoMode } from '../../src/backend/demo';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** Runs a demo command to its end, skipping its delays. */
async function run(demo: ReturnType<typeof createDemoBackend>, cmd: string, args?: Record<string, unknown>) {
  const p = demo.call(cmd, args);
  p.catch(() => undefined);
  await vi.runAllTimersAsync();
  return p;
}

describe('demo backend', () => {
  it.each([
    ['ABCD-EFGH-JKLM', 'ok'],
    ['abcd efgh jk1m', 'ok'],
    ['ABCD-EFGH-JKL', 'invalid_code'],
    ['aAaA-EFGH-JKLM', 'setup_code_mismatch'],
    ['AAA-AEFGH-JKLM', 'ok'],
  ])('checks the setup code %s', async (code, expected) => {
    const demo = createDemoBackend('');
    const outcome = await run(demo, 'setup_check', { address: '192.168.1.20', code }).then(
      () => 'ok',
      (e) => e,
    );
    expect(outcome).toBe(expected);
  });

  it('walks a new server from setup to a signed-in owner', async () => {
    const demo = createDemoBackend('');
    const progress: unknown[] = [];
    demo.listen('enroll-progress', (w) => progress.push(w));
    expect(await run(demo, 'setup_owner', {})).toBe('korvale://enroll/kve1.demo');
    const status = (await run(demo, 'enroll', { link: 'korvale://enroll/kve1.demo', deviceName: '' })) as { status: string };
    expect(status.status).toBe('active');
    expect(progress).toEqual(['tunnel', 'key', 'attestation', 'certificate', 'done']);
    const auth = (await run(demo, 'auth_state')) as Record<string, unknown>;
    expect(auth).toMatchObject({ has_password: false, key_count: 0, registration_open: true });
    expect(await run(demo, 'sign_in', { password: '' })).toMatchObject({ step: 'setup', needs_password: true, method: 'key' });
    await run(demo, 'first_setup', { password: 'x', keyName: 'k', platform: null });
    expect(((await run(demo, 'app_info')) as { signed_in: boolean }).signed_in).toBe(true);
  });

  it('keeps a pending device unreachable', async () => {
    const demo = createDemoBackend('?demo=pending');
    await expect(run(demo, 'connect')).rejects.toBe('unreachable');
  });

  it.each([
    ['?demo=signin&policy=password_totp&passwordless', { step: 'totp', method: 'totp' }, 'password_required'],
    ['?demo=signin&passwordless', { step: 'key', can_add_key: false }, 'ok'],
    ['?demo=signin&newkey', { step: 'key', can_add_key: true }, 'password_required'],
  ])('%s', async (search, step, quick) => {
    const demo = createDemoBackend(search);
    expect(await run(demo, 'sign_in', { password: 'pw' })).toMatchObject(step);
    expect(await run(demo, 'sign_in_quick').then(() => 'ok', (e) => e)).toBe(quick);
  });

  it('refuses the TOTP code of six zeros', async () => {
    const demo = createDemoBackend('?demo=signin&policy=password_totp');
    await expect(run(demo, 'sign_in_totp', { code: '000000' })).rejects.toBe('invalid_totp');
    await run(demo, 'sign_in_totp', { code: '123456' });
    expect(((await run(demo, 'app_info')) as { signed_in: boolean }).signed_in).toBe(true);
  });

  it('asks for a new password until it is changed', async () => {
    const demo = createDemoBackend('?demo=signin&temp&passwordless');
    expect(await run(demo, 'auth_state')).toMatchObject({ password_must_change: true, passwordless: false });
    await run(demo, 'change_password', { new: 'x' });
    expect(await run(demo, 'auth_state')).toMatchObject({ password_must_change: false, passwordless: true });
  });

  it.each([
    ['', { enrolled: false, status: null, signed_in: false }],
    ['?demo=pending', { enrolled: true, status: 'pending', signed_in: false, verification_code: '482913' }],
    ['?demo=chat', { enrolled: true, status: 'active', signed_in: true, platform: 'windows' }],
    ['?demo=signin', { enrolled: true, status: 'active', signed_in: false }],
    ['?demo=elsewhere&platform=android', { enrolled: true, status: 'active', signed_in: false, platform: 'android' }],
  ])('starts the stage of %s', async (search, status) => {
    expect(await run(createDemoBackend(search), 'app_info')).toMatchObject(status);
  });

  it('answers nothing to a command it does not know', async () => {
    await expect(run(createDemoBackend('?demo=chat'), 'leave_conversation', { conversation: 'c1' })).resolves.toBeUndefined();
  });

  it('fires four transfer events 250 ms apart before the sent file comes back', async () => {
    const demo = createDemoBackend('?demo=chat');
    const seen: Array<[number, unknown]> = [];
    const start = Date.now();
    demo.listen('transfer', (p) => seen.push([Date.now() - start, p]));
    let answered = -1;
    const sent = demo.call('send_file', { conversation: 'c1', id: 's7', caption: 'Budget', expiresIn: null });
    void sent.then(() => (answered = Date.now() - start));
    await vi.runAllTimersAsync();
    expect(seen).toEqual([1, 2, 3, 4].map((done) => [250 * done, { id: 's7', done, total: 4 }]));
    expect(answered).toBe(1000);
    expect(await sent).toMatchObject({ mine: true, kind: 'file', body: 'Budget', file: { size: 412877 } });
  });

  it('keeps two keys until a third one is added', async () => {
    const demo = createDemoBackend('?demo=chat');
    await run(demo, 'verify_account', { password: 'Correct horse battery 9', code: null });
    await expect(run(demo, 'remove_security_key', { id: 'k1' })).rejects.toBe('min_keys');
    await run(demo, 'add_security_key', { name: 'Backup key', platform: false });
    await run(demo, 'remove_security_key', { id: 'k1' });
    const { keys } = (await run(demo, 'my_keys')) as { keys: Array<{ name: string; kind: string }> };
    expect(keys.map((k) => [k.name, k.kind])).toEqual([
      ['YubiKey 5 Nano (spare)', 'yubikey'],
      ['Backup key', 'yubikey'],
    ]);
  });

  it('asks for the code before the administration opens in TOTP mode', async () => {
    await expect(run(createDemoBackend('?demo=chat&policy=password_totp'), 'open_admin', { code: null })).rejects.toBe(
      'totp_required',
    );
    await expect(run(createDemoBackend('?demo=chat&policy=password_totp'), 'open_admin', { code: '123456' })).resolves.toBeUndefined();
    await expect(run(createDemoBackend('?demo=chat'), 'open_admin', { code: null })).resolves.toBeUndefined();
  });

  it('shows calls inline on a phone and leaves them to the shell elsewhere', async () => {
    for (const search of ['?demo=chat&platform=ios', '?demo=chat']) {
      const demo = createDemoBackend(search);
      const seen: unknown[] = [];
      for (const e of ['incoming-call', 'call-inline', 'call-state']) demo.listen(e, (p) => seen.push([e, p]));
      await run(demo, 'call_open', { conversation: 'c2', title: 'atlas-launch', kind: 'channel' });
      await run(demo, 'call_show');
      await run(demo, 'call_close');
      await run(demo, 'call_show');
      const opened = [
        ['incoming-call', null],
        ['call-inline', { conversation: 'c2', title: 'atlas-launch', kind: 'channel', video: false, show: true }],
        ['call-inline', { conversation: 'c2', show: true }],
      ];
      expect(seen).toEqual([...(search.includes('ios') ? opened : []), ['call-state', null]]);
    }
  });

  it('toggles the full-screen flag unless told', async () => {
    const demo = createDemoBackend('?demo=chat');
    expect(await run(demo, 'call_fullscreen', { on: null })).toBe(true);
    expect(await run(demo, 'call_fullscreen', { on: null })).toBe(false);
    expect(await run(demo, 'call_fullscreen', { on: false })).toBe(false);
  });

  it('rings and asks for the key 2 s after load when the switches say so', async () => {
    const demo = createDemoBackend('?demo=chat&ring&nfc');
    const seen: unknown[] = [];
    demo.listen('incoming-call', (p) => seen.push(p));
    demo.listen('key-status', (p) => seen.push(p));
    demo.startTimers();
    await vi.advanceTimersByTimeAsync(1999);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual([{ conversation: 'c1', from: 'Hugo Bernard', kind: 'direct', title: 'Hugo Bernard' }, 'insert']);
  });

  it('waits for a page slow to listen before it asks for the key', async () => {
    const demo = createDemoBackend('?demo=signin&nfc');
    demo.startTimers();
    await vi.advanceTimersByTimeAsync(5000);
    const seen: unknown[] = [];
    demo.listen('key-status', (p) => seen.push(p));
    demo.listen('key-status', (p) => seen.push(p));
    await vi.advanceTimersByTimeAsync(1999);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(seen).toEqual(['insert', 'insert']);
  });
});

describe('demo mode start', () => {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  afterEach(() => {
    delete g.window;
  });

  it('offers korDemoEmit only outside the shell', () => {
    const demo = createDemoBackend('');
    const seen: unknown[] = [];
    demo.listen('connection', (p) => seen.push(p));
    g.window = { __KOR__: { invoke: () => Promise.resolve(null), registerReceiver: () => 1 } };
    expect(startDemoMode(demo)).toBe(false);
    expect(g.window.korDemoEmit).toBeUndefined();
    g.window = {};
    expect(startDemoMode(demo)).toBe(true);
    (g.window.korDemoEmit as (e: string, p?: unknown) => void)('connection', 'offline');
    (g.window.korDemoEmit as (e: string, p?: unknown) => void)('nobody-listens', 1);
    expect(seen).toEqual(['offline']);
  });
});
