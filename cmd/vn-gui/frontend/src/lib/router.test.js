import { describe, it, expect } from 'vitest';
import { pushRoute, popRoute } from './router.js';
import { shortcutFor } from './keys.js';

describe('routes and back stack', () => {
  const start = { current: { screen: 'connect' }, stack: [] };

  it('skips connect and login when going back, one entry at a time', () => {
    let s = pushRoute(start, { screen: 'login' });
    s = pushRoute(s, { screen: 'gameList' });
    s = pushRoute(s, { screen: 'gameDetail', gameId: 4 });
    s = popRoute(s);
    expect(s.current).toEqual({ screen: 'gameList' });
    s = popRoute(s);
    expect(s).toEqual({ current: { screen: 'gameList' }, stack: [{ screen: 'connect' }] });
    s = popRoute(s);
    expect(s).toEqual({ current: { screen: 'gameList' }, stack: [] });
    expect(popRoute(s)).toBe(s);
  });
});

describe('page-wide keys', () => {
  const key = (k, mods = {}, tag = 'body') => ({ key: k, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, defaultPrevented: false, target: { tagName: tag }, ...mods });
  it.each([
    [key('n', { ctrlKey: true }), 'gameList', 'addGame'],
    [key('n', { ctrlKey: true }), 'connect', 'addGame'],
    [key('n', { ctrlKey: true }), 'login', null],
    [key('N', { ctrlKey: true, shiftKey: true }), 'gameList', null],
    [key(',', { ctrlKey: true }), 'gameList', 'settings'],
    [key('r', { ctrlKey: true }), 'gameList', 'refresh'],
    [key('r', { ctrlKey: true, altKey: true }), 'gameList', null],
    [key('F5'), 'gameList', 'refresh'],
    [key('F5', { ctrlKey: true }), 'gameList', null],
    [key('Escape'), 'gameList', 'back'],
    [key('Escape', {}, 'INPUT'), 'gameList', null],
    [key('Escape', {}, 'select'), 'gameList', null],
    [key('Escape', {}, 'textarea'), 'gameList', null],
    [key('Escape', { defaultPrevented: true }), 'gameList', null],
    [key('Escape', {}, 'div'), 'configure', 'back'],
  ])('%o on %s → %s', (e, screen, want) => expect(shortcutFor(e, screen)).toBe(want));
});
