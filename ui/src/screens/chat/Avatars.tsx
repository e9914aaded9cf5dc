// A user's picture or initials with an optional presence dot, the dot itself,
// and a peer's state as a dot and a text.

import { useEffect, useState, useSyncExternalStore } from 'react';
import { Avatar } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { avatarUrl, PresenceStore, Reconnects } from './presence';

/** The store's state of one user; draws again only when that state changes. */
export function useUserState(user: string | null | undefined, on = true): string | undefined {
  const read = () => (on ? PresenceStore.stateOf(user) : undefined);
  return useSyncExternalStore(PresenceStore.subscribe, read, read);
}

export function dotSize(size: number): number {
  return Math.max(10, Math.round(size * 0.38));
}

export function PresenceDot({ state, size = 32 }: { state: string; size?: number }) {
  const d = dotSize(size);
  return <span className={`cl-dot cl-dot-${state}`} style={{ width: d, height: d }} aria-hidden="true" />;
}

export interface UserAvatarProps {
  user?: string | null;
  at?: string | null;
  name: string;
  size?: number;
  /** true: the store's state of `user`; a string: that state; absent: no dot. */
  presence?: boolean | string;
}

export function UserAvatar({ user, at, name, size = 32, presence }: UserAvatarProps) {
  const known = useUserState(user, presence === true);
  const reconnects = useSyncExternalStore(Reconnects.subscribe, Reconnects.get, Reconnects.get);
  const [loaded, setLoaded] = useState<{ key: string; url: string } | null>(null);
  const key = user && at ? `${user}/${at}` : '';

  // Asked again after a reconnection: a picture that failed meanwhile comes
  // back; one already loaded is answered from the cache.
  useEffect(() => {
    if (!user || !at) return;
    let live = true;
    avatarUrl(user, at).then(
      (url) => {
        if (live) setLoaded({ key: `${user}/${at}`, url });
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
      {state && <PresenceDot state={state} size={size} />}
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
