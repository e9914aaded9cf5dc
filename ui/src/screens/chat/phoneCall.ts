// Calls shown inside the main window on a phone: what the events
// "incoming-call" and "call-inline" and the answer of `call_ringing` mean.

import type { CallRoute, IncomingRoute } from '../../app/routes';

/** The call shown over the conversations, and whether it is in front or minimised. */
export interface InlineCall {
  route: CallRoute;
  shown: boolean;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** An incoming call from an event or `call_ringing`; anything without a conversation is none. */
export function readIncoming(payload: unknown): IncomingRoute | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const conversation = text(p.conversation);
  if (!conversation) return null;
  return {
    conversation,
    from: text(p.from) ?? '',
    kind: text(p.kind) ?? 'direct',
    title: text(p.title) ?? '',
  };
}

/**
 * The inline call after a "call-inline" event. A payload with a title or kind
 * opens that call; one with only the conversation shows or hides the call
 * already held for it; anything else leaves it as it was.
 */
export function nextInline(current: InlineCall | null, payload: unknown): InlineCall | null {
  if (!payload || typeof payload !== 'object') return current;
  const p = payload as Record<string, unknown>;
  const conversation = text(p.conversation);
  if (!conversation) return current;
  const shown = p.show !== false;
  const opens = 'title' in p || 'kind' in p;
  if (current && current.route.conversation === conversation && !opens) return { ...current, shown };
  if (!opens) return current;
  return {
    route: {
      conversation,
      title: text(p.title) ?? '',
      kind: text(p.kind) ?? 'direct',
      video: p.video === true,
    },
    shown,
  };
}
