// Demo answers of the update commands: an update offered that installs by
// itself in three and a half hours; installing takes a moment and ends
// nothing, since there is no application to restart.

import type { UpdateStatus } from './types';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const AUTO_DELAY_MS = 3.5 * 3600 * 1000;

export function demoUpdateStatus(now: number = Date.now()): UpdateStatus {
  return {
    supported: true,
    installed: '0.2.8',
    policy: 'user',
    available: { version: '0.2.9', severity: 'normal', notes: 'Faster start-up and clearer call quality indicators.' },
    status: 'idle',
    error: null,
    last_check: now,
    auto_at: now + AUTO_DELAY_MS,
  };
}

export function createDemoUpdate(): Record<string, () => unknown> {
  return {
    update_status: () => demoUpdateStatus(),
    update_check: () => demoUpdateStatus(),
    update_install: async () => {
      await sleep(1500);
      return undefined;
    },
  };
}
