import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoBackend } from '../../src/backend/demo';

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
});
