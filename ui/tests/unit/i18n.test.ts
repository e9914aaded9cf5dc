import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { fr } from '../../src/i18n/fr';
import { guessPhonePlatform, makeFormatDate, makeFormatNumber, makeT, platformKey } from '../../src/i18n/i18n';

const placeholders = (s: string) => [...new Set(s.match(/\{\w+\}/g) ?? [])].sort();

describe('dictionaries', () => {
  it('have the same keys in the same order and the same placeholders', () => {
    const keys = Object.keys(en);
    expect(Object.keys(fr)).toEqual(keys);
    for (const k of keys) expect([k, placeholders(fr[k])]).toEqual([k, placeholders(en[k])]);
  });
});

describe('t', () => {
  const dicts = { en: { 'a.b': 'Hello {name}, {n} new', 'only.en': 'English only' }, fr: { 'a.b': 'Bonjour {name}, {n} nouveaux' } };
  it.each([
    ['fr', 'only.en', undefined, 'English only'],
    ['fr', 'no.such', undefined, 'no.such'],
    ['en', 'a.b', { name: 'Ana', n: 3 }, 'Hello Ana, 3 new'],
    ['en', 'a.b', { name: 'Ana' }, 'Hello Ana, {n} new'],
    ['en', 'a.b', undefined, 'Hello {name}, {n} new'],
    ['fr', 'a.b', { n: 0, name: 'Léo' }, 'Bonjour Léo, 0 nouveaux'],
    // A value is never read for a placeholder.
    ['en', 'a.b', { name: '{n}', n: 3 }, 'Hello {n}, 3 new'],
  ])('%s %s', (lang, key, vars, expected) => {
    expect(makeT(lang, dicts)(key, vars as never)).toBe(expected);
  });
});

describe('formatDate', () => {
  const en = makeFormatDate('en', 'h23');
  const fr = makeFormatDate('fr', 'h23');
  it.each([[''], [null], [undefined], [0], ['1970-01-01T00:00:00Z'], ['not a date'], ['1999-12-31T12:00:00']])(
    '%s shows a dash',
    (v) => expect(en(v as never)).toBe('—'),
  );
  it('writes the locale patterns', () => {
    const d = new Date(2024, 2, 5, 14, 7);
    expect(en(d, false)).toBe('5 Mar 2024');
    expect(fr(d, false)).toBe('5 mars 2024');
    expect(en(d)).toBe('5 Mar 2024, 14:07');
    expect(fr(d)).toMatch(/^5 mars 2024.*14:07$/);
  });
  it('formats numbers for the locale', () => {
    expect(makeFormatNumber('en')(1234567.5)).toBe('1,234,567.5');
    expect(makeFormatNumber('fr')(1234567.5).replace(/\s/g, ' ')).toBe('1 234 567,5');
  });
});

describe('platform guess', () => {
  it.each([
    ['?platform=android', 'Mozilla/5.0 (Macintosh)', 'android'],
    ['', 'Mozilla/5.0 (Linux; Android 14)', 'android'],
    ['?platform=ios', '', 'ios'],
    ['', 'Mozilla/5.0 (iPad; CPU OS 17)', 'ios'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X)', null],
  ])('%s %s', (search, ua, expected) => {
    expect(guessPhonePlatform(search, ua)).toBe(expected);
  });
  it('adds _fp on Android only', () => {
    expect(platformKey('setup.submitHello', 'android')).toBe('setup.submitHello_fp');
    expect(platformKey('setup.submitHello', null)).toBe('setup.submitHello');
  });
});
