// The call log: one line per event, written by the native side with the time
// in front. Writing it never fails a call.

import { UiBackend } from '../backend/UiBackend';
import { errorString } from '../backend/UiBackend';

export function logCall(line: string): void {
  UiBackend.callLog(line).catch(() => undefined);
}

/** An error in its log form: name and message for an error object, else its error string. */
export function errorLine(e: unknown): string {
  if (e instanceof Error || (e && typeof e === 'object' && 'name' in e && 'message' in e)) {
    const err = e as { name: unknown; message: unknown };
    return `${String(err.name)}: ${String(err.message)}`;
  }
  return errorString(e);
}
