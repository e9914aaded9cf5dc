import { describe, expect, it } from 'vitest';
import { nextInline, readIncoming, type InlineCall } from '../../src/screens/chat/phoneCall';

const held: InlineCall = { route: { conversation: 'c1', title: 'Hugo Bernard', kind: 'direct', video: false }, shown: true };

describe('phone calls inside the main window', () => {
  it.each([
    [{ conversation: 'c1', from: 'Hugo', kind: 'direct', title: 'Hugo' }, { conversation: 'c1', from: 'Hugo', kind: 'direct', title: 'Hugo' }],
    [{ conversation: 'c2' }, { conversation: 'c2', from: '', kind: 'direct', title: '' }],
    [null, null],
    [{ conversation: '' }, null],
    [{ conversation: 7, from: 'x' }, null],
    ['c1', null],
  ])('reads the incoming call %j', (payload, expected) => expect(readIncoming(payload)).toEqual(expected));

  it.each<[string, InlineCall | null, unknown, InlineCall | null]>([
    [
      'opens a call',
      null,
      { conversation: 'c2', title: 'atlas-launch', kind: 'channel', video: true, show: true },
      { route: { conversation: 'c2', title: 'atlas-launch', kind: 'channel', video: true }, shown: true },
    ],
    ['hides the held call', held, { conversation: 'c1', show: false }, { ...held, shown: false }],
    ['shows the held call again', { ...held, shown: false }, { conversation: 'c1', show: true }, held],
    ['ignores showing a call it does not hold', null, { conversation: 'c1', show: true }, null],
    ['ignores another conversation without its title', held, { conversation: 'c3', show: false }, held],
    [
      'replaces the held call by a new one',
      held,
      { conversation: 'c3', title: 'Nina', kind: 'direct' },
      { route: { conversation: 'c3', title: 'Nina', kind: 'direct', video: false }, shown: true },
    ],
    ['ignores a payload without a conversation', held, { show: false }, held],
    ['ignores null', held, null, held],
  ])('%s', (_name, current, payload, expected) => expect(nextInline(current, payload)).toEqual(expected));
});
