// Pure rules of the call window: the video tiles of a call, who is on the
// stage, the grid class, and the participants' names.

import type { ConversationSummary } from '../../backend/types';
import type { TFunction } from '../../i18n/i18n';
import type { RemoteEntry } from '../../calls/types';

export interface TileEntry {
  key: string;
  stream: MediaStream;
  label: string;
  screen: boolean;
}

/** The display name of a call participant, or `unknown` ("…" unless given) when it cannot be found. */
export function participantName(conv: ConversationSummary | null, participant: string | undefined, unknown = '…'): string {
  const user = conv?.call?.participants?.find((p) => p.id === participant)?.user;
  const member = user ? conv?.members.find((m) => m.user_id === user) : undefined;
  return member?.display_name || unknown;
}

/** The participants the conversation's call record does not name yet (joined since it was read). */
export function unnamedParticipants(remotes: RemoteEntry[], conv: ConversationSummary | null): string[] {
  return remotes.filter((r) => participantName(conv, r.id, '') === '').map((r) => r.id);
}

/** One tile per remote video held by the engine: per participant its screen share, then its camera. */
export function buildTiles(remotes: RemoteEntry[], conv: ConversationSummary | null, t: TFunction): TileEntry[] {
  const tiles: TileEntry[] = [];
  for (const r of remotes) {
    // a tile is always named: someone the call record does not know yet is "Participant"
    const name = participantName(conv, r.id, t('call.participant'));
    if (r.screen) tiles.push({ key: `${r.id}-screen`, stream: r.screen, label: t('call.screenOf', { name }), screen: true });
    if (r.camera) tiles.push({ key: `${r.id}-camera`, stream: r.camera, label: name, screen: false });
  }
  return tiles;
}

/** The tile on the stage: the pinned one while it exists, else the first screen share, else none. */
export function stageKey(tiles: TileEntry[], pinned: string | null): string | null {
  if (pinned && tiles.some((t) => t.key === pinned)) return pinned;
  return tiles.find((t) => t.screen)?.key ?? null;
}

export function gridClass(count: number): string {
  return `n${Math.min(Math.max(count, 1), 4)}`;
}

export interface Portrait {
  key: string;
  name: string;
}

/**
 * The people shown when there is no video: the others of the call record (the
 * own user is left out once known), or nobody, when the title portrait shows.
 */
export function portraits(conv: ConversationSummary | null, me: string | null): Portrait[] {
  const list = conv?.call?.participants ?? [];
  return list
    .filter((p) => me === null || p.user !== me)
    .map((p) => ({ key: p.id, name: conv?.members.find((m) => m.user_id === p.user)?.display_name || '…' }));
}
