// Whether a call this device failed to join is over: the server has no call
// in the conversation any more, or only this person's own devices are in it
// (the other side hung up while the answer was on its way).

import { UiBackend } from '../backend/UiBackend';

/** Reads the server's call record: true when nobody else is in a call there. */
export async function callIsOver(conversation: string): Promise<boolean> {
  const [status, me] = await Promise.all([
    UiBackend.callStatus(conversation).catch(() => undefined),
    UiBackend.me().then(
      (m) => m.user_id,
      () => undefined,
    ),
  ]);
  if (status === undefined) return false; // not known: the failure stands
  if (!status || typeof status !== 'object') return true;
  const participants = (status as { participants?: unknown }).participants;
  if (!Array.isArray(participants)) return true;
  return !participants.some((p) => {
    const user = p && typeof p === 'object' ? (p as { user?: unknown }).user : undefined;
    return typeof user !== 'string' || user !== me;
  });
}
