import { describe, expect, it } from 'vitest';
import { startIdleLock, type IdleLockDeps } from '../../src/app/idleLock';

/** A hand-driven clock, interval and event world for the idle lock. */
function world(minutes: number | 'fail', signOutFails = false) {
  let now = 0;
  let tick: (() => void) | undefined;
  const page = new Map<string, () => void>();
  const native = new Map<string, (p: unknown) => void>();
  let signOuts = 0;
  const expired: number[] = [];
  const deps: IdleLockDeps = {
    orgPolicies: () => (minutes === 'fail' ? Promise.reject('not_connected') : Promise.resolve({ idle_lock_minutes: minutes })),
    signOut: () => {
      signOuts++;
      return signOutFails ? Promise.reject('not_connected') : Promise.resolve(null);
    },
    listen: (e, h) => {
      native.set(e, h);
      return () => native.delete(e);
    },
    target: {
      addEventListener: (e: string, h: EventListenerOrEventListenerObject) => void page.set(e, h as () => void),
      removeEventListener: (e: string) => void page.delete(e),
    },
    now: () => now,
    setInterval: (fn) => {
      tick = fn;
      return 1;
    },
    clearInterval: () => (tick = undefined),
  };
  const stop = startIdleLock(deps, (m) => expired.push(m));
  const flush = () => new Promise((r) => setTimeout(r, 0));
  /** Advances the clock in 15 s steps, running the check at each. */
  const run = async (until: number, each?: (t: number) => void) => {
    await flush();
    while (now + 15_000 <= until) {
      now += 15_000;
      each?.(now);
      tick?.();
      await flush();
    }
  };
  return { deps, page, native, stop, run, expired, signOuts: () => signOuts, at: () => now, setNow: (t: number) => (now = t) };
}

describe('idle lock', () => {
  it('fires on the first check at or after the limit, once, even when signing out fails', async () => {
    const w = world(5, true);
    await w.run(299_999);
    expect(w.expired).toEqual([]);
    await w.run(400_000);
    expect(w.expired).toEqual([5]);
    expect(w.signOuts()).toBe(1);
  });

  it('never locks with a limit of 0 or when the policy cannot be read', async () => {
    for (const limit of [0, 'fail'] as const) {
      const w = world(limit);
      await w.run(3_600_000);
      expect(w.expired).toEqual([]);
    }
  });

  it('counts keys, clicks and pointer movement (once per 10 s) as activity', async () => {
    const w = world(1);
    await w.run(3_600_000, () => w.page.get('pointermove')!());
    expect(w.expired).toEqual([]);
    w.page.get('keydown')!();
    await w.run(3_600_000 + 45_000);
    expect(w.expired).toEqual([]);
    await w.run(3_600_000 + 75_000);
    expect(w.expired).toEqual([1]);
  });

  it('keeps the user signed in while a call reports itself, but not on a null call state', async () => {
    const w = world(1);
    await w.run(600_000, () => w.native.get('call-state')!({ conversation: 'c1' }));
    expect(w.expired).toEqual([]);
    await w.run(700_000, () => w.native.get('call-state')!(null));
    expect(w.expired).toEqual([1]);
  });

  it('removes every listener when it ends', async () => {
    const w = world(1);
    w.stop();
    expect(w.page.size).toBe(0);
    expect(w.native.size).toBe(0);
    await w.run(600_000);
    expect(w.expired).toEqual([]);
  });
});
