// The page-wide presence snapshot (polled while the chat screen is shown) and
// the caches of object URLs for avatars and picture previews.

import { useSyncExternalStore } from 'react';
import { UiBackend } from '../../backend/UiBackend';
import type { Presence } from '../../backend/types';

export const PRESENCE_POLL_MS = 15_000;
export const EMPTY_PRESENCE: Presence = Object.freeze({ users: {}, mine: '', in_call: false }) as Presence;

/** The own state that others see, from the snapshot. */
export function ownState(p: Presence): string {
  if (p.mine === 'invisible') return 'offline';
  if (p.in_call) return 'in_call';
  if (!p.mine) return 'available';
  return p.mine;
}

interface PresenceBackend {
  presence: () => Promise<Presence>;
  setPresence: (status: string) => Promise<unknown>;
}

interface Timers {
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export function createPresenceStore(
  backend: PresenceBackend,
  timers: Timers = {
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  },
) {
  let snapshot: Presence = EMPTY_PRESENCE;
  const listeners = new Set<() => void>();
  let subscribers = 0;
  let interval: unknown = null;

  const notify = () => {
    for (const l of [...listeners]) l();
  };

  const poll = async (): Promise<void> => {
    try {
      const next = await backend.presence();
      if (!next || typeof next !== 'object') return;
      snapshot = { users: next.users ?? {}, mine: next.mine ?? '', in_call: !!next.in_call };
      notify();
    } catch {
      // keep the last snapshot; the next interval tries again
    }
  };

  return {
    poll,
    startPolling(): () => void {
      subscribers++;
      if (subscribers === 1) {
        void poll();
        interval = timers.setInterval(() => void poll(), PRESENCE_POLL_MS);
      }
      let stopped = false;
      return () => {
        if (stopped) return;
        stopped = true;
        subscribers--;
        if (subscribers === 0 && interval !== null) {
          timers.clearInterval(interval);
          interval = null;
        }
      };
    },
    async setOwnStatus(status: string): Promise<void> {
      snapshot = { ...snapshot, mine: status };
      notify();
      await backend.setPresence(status);
      await poll();
    },
    get: (): Presence => snapshot,
    subscribe(l: () => void): () => void {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    stateOf(user: string | undefined | null): string | undefined {
      if (!user) return undefined;
      return Object.prototype.hasOwnProperty.call(snapshot.users, user) ? snapshot.users[user] : undefined;
    },
    own(): { choice: string; state: string } {
      return { choice: snapshot.mine, state: ownState(snapshot) };
    },
  };
}

export type PresenceStoreType = ReturnType<typeof createPresenceStore>;

export const PresenceStore: PresenceStoreType = createPresenceStore({
  presence: () => UiBackend.presence(),
  setPresence: (s) => UiBackend.setPresence(s),
});

/** The current snapshot; the component draws again on every change. */
export function usePresence(): Presence {
  return useSyncExternalStore(PresenceStore.subscribe, PresenceStore.get, PresenceStore.get);
}

// ---------------------------------------------------------------------------
// Object URLs of fetched pictures

type Bytes = Uint8Array | ArrayBuffer | number[];

export function bytesToObjectUrl(bytes: Bytes, type: string): string {
  const data = bytes instanceof Uint8Array || bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes);
  return URL.createObjectURL(new Blob([data as BlobPart], { type }));
}

/**
 * A page-wide cache of one pending object URL per key; a failed request is
 * forgotten. `ready` gives a URL already received, so that a picture drawn
 * again shows at once instead of after a second render.
 */
export function createUrlCache() {
  const entries = new Map<string, Promise<string>>();
  const received = new Map<string, string>();
  return {
    get(key: string, load: () => Promise<string>): Promise<string> {
      const hit = entries.get(key);
      if (hit) return hit;
      const pending = load();
      entries.set(key, pending);
      pending.then(
        (url) => {
          if (entries.get(key) === pending) received.set(key, url);
        },
        () => {
          if (entries.get(key) === pending) entries.delete(key);
        },
      );
      return pending;
    },
    ready: (key: string): string | undefined => received.get(key),
    has: (key: string) => entries.has(key),
  };
}

const avatarCache = createUrlCache();

// Reconnections: pictures that failed while the server was away are asked
// for again when the connection comes back.
let reconnects = 0;
const reconnectListeners = new Set<() => void>();
export const Reconnects = {
  get: () => reconnects,
  subscribe(listener: () => void): () => void {
    reconnectListeners.add(listener);
    return () => reconnectListeners.delete(listener);
  },
  bump(): void {
    reconnects += 1;
    for (const l of reconnectListeners) l();
  },
};

/** The object URL of a user's picture at a given stamp, when it was already received. */
export function receivedAvatarUrl(user: string, at: string): string | undefined {
  return avatarCache.ready(`${user}/${at}`);
}

/** The object URL of a user's picture at a given stamp (one request per user and stamp). */
export function avatarUrl(user: string, at: string): Promise<string> {
  return avatarCache.get(`${user}/${at}`, async () => bytesToObjectUrl(await UiBackend.avatar(user, at), 'image/png'));
}

const previewCache = createUrlCache();

/** The object URL of a picture message's decrypted image (one request per message). */
export function previewUrl(conversation: string, message: string, mime: string): Promise<string> {
  return previewCache.get(`${conversation}/${message}`, async () =>
    bytesToObjectUrl(await UiBackend.filePreview(conversation, message), mime),
  );
}
