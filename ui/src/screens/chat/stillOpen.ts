// Which conversation stays open when the list is read again.

import type { ConversationSummary } from '../../backend/types';

/**
 * The open conversation, or the one that now stands in for it (a second
 * direct conversation with the same person folded into the first), or the
 * first of the list when none is open.
 */
export function stillOpen(selected: string | null, list: ConversationSummary[]): string | null {
  if (selected === null) return list[0]?.id ?? null;
  if (list.some((c) => c.id === selected)) return selected;
  return list.find((c) => c.replaces?.includes(selected))?.id ?? selected;
}
