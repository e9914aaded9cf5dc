// A user's picture or initials with an optional presence dot, the dot itself,
// and a peer's state as a dot and a text.

import { useEffect, useState, useSyncExternalStore } from 'react';
import { Avatar } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { avatarUrl, PresenceStore, receivedAvatarUrl, Reconnects } from './presence';

/** The states the screens draw; the server may report others, which show as nothing. */
export const PRESENCE_STATES: readonly string[] = ['available', 'busy', 'dnd', 'away', 'in_call', 'offline'];

/** The store's state of one user, when it is one the screens draw; draws again only when it changes. */
export function useUserState(user: string | null | undefined, on = true): string | undefined {
  const read = () => {
    const state = on ? PresenceStore.stateOf(user) : undefined;
    return state !== undefined && PRESENCE_STATES.includes(state) ? state : undefined;
  };
  return useSyncExternalStore(PresenceStore.subscribe, read, read);
}

export function dotSize(size: number): number {
  return Math.max(10, Math.round(size * 0.38));
}

/** The dot of a state; with `label` it carries the state's name, so that the state is not told by colour alone. */
export function PresenceDot({ state, size = 32, label = false }: { state: string; size?: number; label?: boolean }) {
  const { t } = useI18n();
  const d = dotSize(size);
  const style = { width: d, height: d };
  if (!label) return <span className={`cl-dot cl-dot-${state}`} style={style} aria-hidden="true" />;
  const name = t(`presence.state.${state}`);
  return <span className={`cl-dot cl-dot-${state}`} style={style} role="img" aria-label={name} title={name} />;
}

export interface UserAvatarProps {
  user?: string | null;
  at?: string | null;
  name: string;
  size?: number;
  /** true: the store's state of `user`; a string: that state; absent: no dot. */
  presence?: boolean | string;
  /** The dot names the state (true unless the state is written beside the avatar). */
  presenceLabel?: boolean;
}

export function UserAvatar({ user, at, name, size = 32, presence, presenceLabel = true }: UserAvatarProps) {
  const known = useUserState(user, presence === true);
  const reconnects = useSyncExternalStore(Reconnects.subscribe, Reconnects.get, Reconnects.get);
  const key = user && at ? `${user}/${at}` : '';
  // a picture already received shows in the first render
  const [loaded, setLoaded] = useState<{ key: string; url: string } | null>(() => {
    const url = user && at ? receivedAvatarUrl(user, at) : undefined;
    return url ? { key, url } : null;
  });

  // Asked again after a reconnection: a picture that failed meanwhile comes
  // back; one already loaded is answered from the cache.
  useEffect(() => {
    if (!user || !at) return;
    let live = true;
    avatarUrl(user, at).then(
      (url) => {
        const next = `${user}/${at}`;
        if (live) setLoaded((was) => (was && was.key === next && was.url === url ? was : { key: next, url }));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [user, at, reconnects]);
  const src = loaded && loaded.key === key ? loaded.url : null;

  const avatar = <Avatar name={name} size={size} src={src} />;
  if (presence === undefined || presence === false) return avatar;
  const state = presence === true ? known : presence;
  return (
    <span className="cl-avatar-dot" style={{ width: size, height: size }}>
      {avatar}
      {state && <PresenceDot state={state} size={size} label={presenceLabel && presence === true} />}
    </span>
  );
}

export function PeerStatus({ user }: { user: string | undefined }) {
  const { t } = useI18n();
  const state = useUserState(user);
  if (!state) return null;
  return (
    <span className="cl-peer-status">
      <PresenceDot state={state} size={24} />
      {t(`presence.state.${state}`)}
    </span>
  );
}
