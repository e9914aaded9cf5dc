// Keeps the objects of a list that a fresh copy from the native side did not
// change, so that memoised rows draw again only for what changed, and
// coalesces reloads asked for while one is running.

/** Whether two JSON values are equal member by member. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    if (a.length !== other.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], other[i])) return false;
    return true;
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  for (const k of keys) {
    if (!Object.prototype.hasOwnProperty.call(y, k) || !sameValue(x[k], y[k])) return false;
  }
  return true;
}

/**
 * The fresh list with every entry equal to the previous entry of the same key
 * replaced by that previous object; the previous list itself when nothing
 * changed at all.
 */
export function keepUnchanged<T>(previous: readonly T[], fresh: T[], keyOf: (item: T) => string): T[] {
  if (previous.length === 0) return fresh;
  const byKey = new Map<string, T>();
  for (const item of previous) byKey.set(keyOf(item), item);
  let same = previous.length === fresh.length;
  const out = fresh.map((item, i) => {
    const old = byKey.get(keyOf(item));
    if (old !== undefined && sameValue(old, item)) {
      if (previous[i] !== old) same = false;
      return old;
    }
    same = false;
    return item;
  });
  return same ? (previous as T[]) : out;
}

/**
 * A task that runs at most once at a time: asked again while it runs, it runs
 * once more after the running pass, however often it was asked meanwhile.
 */
export function coalesced(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  const loop = async () => {
    do {
      again = false;
      try {
        await task();
      } catch {
        // the task reports its own failures
      }
    } while (again);
    running = null;
  };
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = loop();
    return running;
  };
}
