// A call answered and hung up before its window joined it: the server has
// not heard the answer, so the caller would ring on and both sides would log
// a missed call. The device joins with an offer of the engine's shape and
// leaves at once, so that the call ends as answered for everyone.

import { UiBackend } from '../backend/UiBackend';
import { logCall } from './log';

/** Whether the server's call record is a call somebody is in that nobody answered yet. */
function ringsUnanswered(status: unknown): boolean {
  if (!status || typeof status !== 'object') return false;
  const s = status as { answered?: unknown; participants?: unknown };
  return s.answered === false && Array.isArray(s.participants) && s.participants.length > 0;
}

/** Tells the server of an answer hung up before the join, when the call still rings. */
export async function answerHungUpEarly(conversation: string): Promise<void> {
  const status = await UiBackend.callStatus(conversation).catch(() => null);
  if (!ringsUnanswered(status)) return;
  // The same sections as the engine's offer (voice, camera, screen), so that
  // a peer that takes it as a new offer can answer it.
  const pc = new RTCPeerConnection();
  try {
    pc.addTransceiver('audio', { direction: 'sendrecv' });
    pc.addTransceiver('video', { direction: 'sendrecv' });
    pc.addTransceiver('video', { direction: 'sendrecv' });
    const offer = await pc.createOffer();
    const joined = await UiBackend.callJoin(conversation, offer.sdp ?? '');
    logCall('hung up before joining: the answer is told, then the call is left');
    await UiBackend.callLeave(conversation, joined.participant);
  } finally {
    pc.close();
  }
}
