import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UpdateStatus } from '../../src/backend/types';
import { createDemoBackend } from '../../src/backend/demo';
import { makeT } from '../../src/i18n/i18n';
import { bannerView, formatUpdateTime, lastCheckText, readUpdateStatus, statusLine } from '../../src/screens/updateView';

const t = makeT('en');
const NOW = new Date(2026, 4, 6, 10, 0).getTime(); // a Wednesday, local time
const LATER_TODAY = new Date(2026, 4, 6, 13, 30).getTime();
const texts = { t, lang: 'en', now: NOW };

const offered = (over: Partial<UpdateStatus> = {}, severity = 'normal'): UpdateStatus => ({
  supported: true,
  installed: '1.4.0',
  policy: 'user',
  available: { version: '1.5.0', severity, notes: '' },
  status: 'idle',
  error: null,
  last_check: NOW,
  auto_at: LATER_TODAY,
  ...over,
});

describe('update time', () => {
  it('shows only the time today and the weekday on another day', () => {
    expect(formatUpdateTime(LATER_TODAY, 'en', NOW, 'h23')).toBe(new Date(LATER_TODAY).toLocaleString('en', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }));
    const tomorrow = new Date(2026, 4, 7, 9, 5).getTime();
    const shown = formatUpdateTime(tomorrow, 'fr', NOW, 'h23');
    expect(shown).toMatch(/jeudi/);
    expect(shown).toMatch(/09:05/);
  });

  it('shows a placeholder for a time no date can hold', () => {
    expect(formatUpdateTime(9_000_000_000_000_000, 'en', NOW)).toBe('—');
    expect(formatUpdateTime(Number.NaN, 'fr', NOW)).toBe('—');
  });
});

describe('update status as read', () => {
  it('counts absent or mistyped members as empty', () => {
    expect(readUpdateStatus({ supported: true, available: { version: '', severity: 'normal' }, error: '', last_check: 'x' })).toEqual({
      supported: true,
      installed: '',
      policy: '',
      available: null,
      status: '',
      error: null,
      last_check: null,
      auto_at: null,
    });
    expect(readUpdateStatus(null)).toBeNull();
    expect(readUpdateStatus('idle')).toBeNull();
  });
});

describe('update banner', () => {
  const when = formatUpdateTime(LATER_TODAY, 'en', NOW);
  it.each<[string, UpdateStatus | null, boolean, string | null, string | null, boolean]>([
    ['nothing loaded', null, false, null, null, false],
    ['unsupported', offered({ supported: false }), false, null, null, false],
    ['nothing offered', offered({ available: null, status: 'up_to_date' }), false, null, null, false],
    ['idle', offered(), false, `Korvale 1.5.0 is available. It installs by itself at ${when}.`, 'Restart to update', false],
    ['before any check', offered({ status: '', auto_at: null }), false, 'Korvale 1.5.0 is available.', 'Restart to update', false],
    ['installing', offered({ status: 'installing' }), false, 'Installing Korvale 1.5.0… Korvale restarts by itself.', 'Restart to update', false],
    ['own install busy', offered(), true, 'Installing Korvale 1.5.0… Korvale restarts by itself.', 'Restart to update', false],
    ['failed install', offered({ status: 'failed', error: 'bad signature' }), false, 'The update to 1.5.0 failed: bad signature', 'Try again', true],
    ['policy it', offered({ policy: 'it' }), false, 'Korvale 1.5.0 is available. Your IT department installs it.', null, false],
  ])('%s', (_, status, busy, text, button, alarming) => {
    const view = bannerView(status, busy, texts);
    if (text === null) {
      expect(view).toBeNull();
      return;
    }
    expect(view?.text).toBe(text);
    expect(view?.button?.label ?? null).toBe(button);
    expect(view?.alarming).toBe(alarming);
    expect(view?.installing).toBe(busy || status?.status === 'installing');
  });

  it.each(['security', 'critical'])('treats a %s update as urgent', (severity) => {
    const view = bannerView(offered({}, severity), false, texts);
    expect(view).toMatchObject({ urgent: true, alarming: true, button: { primary: true } });
    expect(view?.text).toMatch(/^Security update: Korvale 1.5.0 is available\./);
  });
});

describe('updates section status line', () => {
  it.each<[string, UpdateStatus, boolean, string | null, boolean]>([
    ['native check running', offered({ status: 'checking' }), false, 'Checking…', false],
    ['own check running', offered({ status: 'idle' }), true, 'Checking…', false],
    ['failed install', offered({ status: 'failed', error: 'disk full' }), false, 'The update to 1.5.0 failed: disk full', true],
    ['failed check', offered({ status: 'failed', error: 'timed out', available: null }), false, 'The check failed: timed out', true],
    ['up to date', offered({ status: 'up_to_date', available: null }), false, 'Korvale is up to date.', true],
    ['idle', offered(), false, null, true],
    ['before any check', offered({ status: '', last_check: null }), false, null, false],
  ])('%s', (_, status, checking, line, withLast) => {
    expect(statusLine(status, checking, t)).toBe(line);
    expect(lastCheckText(status, checking, texts) !== null).toBe(withLast);
  });
});

describe('demo update commands', () => {
  afterEach(() => vi.useRealTimers());
  it('offers 0.2.9 over 0.2.8, installing by itself in three and a half hours', async () => {
    vi.useFakeTimers({ now: NOW });
    const demo = createDemoBackend('');
    for (const cmd of ['update_status', 'update_check']) {
      expect(await demo.call(cmd)).toEqual({
        supported: true,
        installed: '0.2.8',
        policy: 'user',
        available: { version: '0.2.9', severity: 'normal', notes: expect.any(String) },
        status: 'idle',
        error: null,
        last_check: NOW,
        auto_at: NOW + 3.5 * 3600 * 1000,
      });
    }
    let done = false;
    void demo.call('update_install').then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1400);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);
  });
});
