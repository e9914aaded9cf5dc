import { describe, expect, it } from 'vitest';
import { parseCallRoute, parseIncomingRoute, parseRoutes } from '../../src/app/routes';

describe('call route', () => {
  it.each([
    ['#call&c=c1&t=Team&k=channel&v=1', { conversation: 'c1', title: 'Team', kind: 'channel', video: true }],
    ['#call&c=c1', { conversation: 'c1', title: '', kind: 'direct', video: false }],
    ['#callc=c1&v=0', { conversation: 'c1', title: '', kind: 'direct', video: false }],
    ['#call&c=c%201&t=L%C3%A9a+Dubois&v=true', { conversation: 'c 1', title: 'Léa Dubois', kind: 'direct', video: false }],
    ['#call&c=', null],
    ['#call&t=x', null],
    ['#incoming&c=c1', null],
    ['', null],
  ])('%s', (hash, expected) => {
    expect(parseCallRoute(hash)).toEqual(expected);
  });
});

describe('incoming route', () => {
  it.each([
    ['#incoming&c=c1&f=Hugo%20Bernard&k=direct&t=Hugo', { conversation: 'c1', from: 'Hugo Bernard', kind: 'direct', title: 'Hugo' }],
    ['#incoming&c=c2', { conversation: 'c2', from: '', kind: 'direct', title: '' }],
    ['#incoming&f=x', null],
    ['#call&c=c1', null],
  ])('%s', (hash, expected) => {
    expect(parseIncomingRoute(hash)).toEqual(expected);
  });
});

describe('settings route', () => {
  it.each([
    ['#settings', true],
    ['#settings&x=1', false],
    ['#Settings', false],
    ['', false],
  ])('%s', (hash, expected) => {
    expect(parseRoutes(hash).settings).toBe(expected);
  });
});
