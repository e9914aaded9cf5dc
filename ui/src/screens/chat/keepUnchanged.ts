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
  // counted rather than listed: no key arrays for the thousands of messages compared on each change
  let members = 0;
  for (const k in x) {
    if (!Object.prototype.hasOwnProperty.call(x, k)) continue;
    if (!Object.prototype.hasOwnProperty.call(y, k) || !sameValue(x[k], y[k])) return false;
    members++;
  }
  for (const k in y) if (Object.prototype.hasOwnProperty.call(y, k)) members--;
  return members === 0;
}

/**
 * The fresh list with every entry equal to the previous entry of the same key
 * replaced by that previous object; the previous list itself when nothing
 * changed at all. Entries still at their place (the usual case: messages added
 * at the end) are matched by position; the others by key.
 */
export function keepUnchanged<T>(previous: readonly T[], fresh: T[], keyOf: (item: T) => string): T[] {
  if (previous.length === 0) return fresh;
  let byKey: Map<string, T> | null = null;
  const previousOf = (key: string, i: number): T | undefined => {
    if (i < previous.length && keyOf(previous[i]) === key) return previous[i];
    if (byKey === null) {
      byKey = new Map();
      for (const item of previous) byKey.set(keyOf(item), item);
    }
    return byKey.get(key);
  };
  let same = previous.length === fresh.length;
  const out = fresh.map((item, i) => {
    const old = previousOf(keyOf(item), i);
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
