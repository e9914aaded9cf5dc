// The update status as one view holds it, and the install action. Each view
// keeps its own copy: read once when it is shown, then replaced by every
// "update" event while it lives.

import { useCallback, useEffect, useState } from 'react';
import { UiBackend, errorString } from '../backend/UiBackend';
import type { UpdateStatus } from '../backend/types';
import { useToast } from '../components';
import { useErrorText, useMounted } from './common';
import { readUpdateStatus } from './updateView';

export function useUpdateStatus(): [UpdateStatus | null, (next: unknown) => void] {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const mounted = useMounted();
  const replace = useCallback(
    (next: unknown) => {
      const read = readUpdateStatus(next);
      if (read && mounted.current) setStatus(read);
    },
    [mounted],
  );
  useEffect(() => {
    // An event that came first is newer than this answer: keep it.
    let heard = false;
    const stop = UiBackend.listen('update', (payload) => {
      heard = true;
      replace(payload);
    });
    UiBackend.updateStatus().then(
      (s) => {
        if (!heard) replace(s);
      },
      () => undefined,
    );
    return stop;
  }, [replace]);
  return [status, replace];
}

/** A busy flag and the install action; a refusal is a danger toast. */
export function useUpdateInstall(): { busy: boolean; install: () => Promise<void> } {
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const errorText = useErrorText();
  const mounted = useMounted();
  const install = useCallback(async () => {
    setBusy(true);
    try {
      await UiBackend.updateInstall();
    } catch (e) {
      const error = errorString(e);
      toast('danger', errorText(error) ?? error);
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [toast, errorText, mounted]);
  return { busy, install };
}
