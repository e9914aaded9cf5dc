// Signs the user out after the organisation's idle time. Only the main window
// runs it, and only while someone is signed in.

export const ACTIVITY_EVENTS = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;
export const IDLE_CHECK_MS = 15_000;
export const POINTERMOVE_STEP_MS = 10_000;

export interface IdleLockDeps {
  orgPolicies: () => Promise<{ idle_lock_minutes?: number }>;
  signOut: () => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
  now?: () => number;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (id: unknown) => void;
}

/** Starts one activation; answers the function that ends it. */
export function startIdleLock(deps: IdleLockDeps, onExpire: (minutes: number) => void): () => void {
  const now = deps.now ?? (() => Date.now());
  const setIv = deps.setInterval ?? ((fn, ms) => setInterval(fn, ms));
  const clearIv = deps.clearInterval ?? ((id) => clearInterval(id as ReturnType<typeof setInterval>));

  let active = true;
  let fired = false;
  let limit = 0;
  let lastActivity = now();
  let lastMove = -Infinity;

  const touch = () => {
    lastActivity = now();
  };
  const onMove = () => {
    const t = now();
    if (t - lastMove >= POINTERMOVE_STEP_MS) {
      lastMove = t;
      lastActivity = t;
    }
  };

  const opts: AddEventListenerOptions = { passive: true };
  for (const e of ACTIVITY_EVENTS) deps.target.addEventListener(e, touch, opts);
  deps.target.addEventListener('pointermove', onMove, opts);

  const unlisteners = [
    deps.listen('transfer', touch),
    deps.listen('admin-activity', touch),
    deps.listen('call-state', (payload) => {
      if (payload !== null && typeof payload === 'object') touch();
    }),
  ];

  deps.orgPolicies().then(
    (p) => {
      if (active) limit = Number(p?.idle_lock_minutes) > 0 ? Number(p.idle_lock_minutes) : 0;
    },
    () => undefined,
  );

  const timer = setIv(() => {
    if (!active || fired || limit <= 0) return;
    if (now() - lastActivity < limit * 60_000) return;
    fired = true;
    const minutes = limit;
    deps.signOut().then(
      () => onExpire(minutes),
      () => onExpire(minutes),
    );
  }, IDLE_CHECK_MS);

  return () => {
    active = false;
    clearIv(timer);
    for (const e of ACTIVITY_EVENTS) deps.target.removeEventListener(e, touch, opts);
    deps.target.removeEventListener('pointermove', onMove, opts);
    for (const u of unlisteners) u();
  };
}
