import { describe, it, expect, beforeEach, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { get } from 'svelte/store';
import * as s from './stores.js';
import { handleEvent, handleDisconnected } from './events.js';
import { navigate, currentRoute, resetRouting } from './router.js';

// A stub shell whose methods answer from a table; a method may return a promise the test resolves.
let methods;
beforeEach(() => {
  methods = {};
  globalThis.window = { vn: { app: new Proxy({}, { get: (_, name) => methods[name] }) } };
  s.resetStores();
  resetRouting();
});

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('history loads', () => {
  it('applies only the reply for the current selection', async () => {
    const replies = {};
    methods.ListSaveHistory = (g, save) => (replies[save] = deferred()).promise;
    const a = s.loadHistory(1, 'A');
    const b = s.loadHistory(1, 'B');
    replies.B.resolve({ entries: [{ history_id: 2, save_id: 'B', game_id: 1 }] });
    await b;
    replies.A.resolve({ entries: [{ history_id: 1, save_id: 'A', game_id: 1 }] });
    await a;
    const h = get(s.history);
    expect(h.saveId).toBe('B');
    expect(Object.keys(h.entries)).toEqual(['2']);
  });

  it('ignores a reply that lands after the screen cleared the list', async () => {
    const d = deferred();
    methods.ListSaveHistory = () => d.promise;
    const p = s.loadHistory(1, 'A');
    s.clearHistory();
    d.resolve({ entries: [{ history_id: 1 }] });
    await p;
    expect(get(s.history).entries).toEqual({});
  });

  it('sorts dated entries newest first and undated ones last', () => {
    s.history.set({
      gameId: '1', saveId: 'A', entries: {
        1: { historyId: '1', createdAt: '2024-01-01T00:00:00Z' },
        2: { historyId: '2' },
        3: { historyId: '3', createdAt: '2024-02-01T00:00:00Z' },
      },
    });
    expect(get(s.historyView).map((e) => e.historyId)).toEqual(['3', '1', '2']);
  });
});

describe('open game', () => {
  it('drops a reply for a game other than the one last opened', async () => {
    const replies = {};
    methods.RefreshSaveHistory = async () => {};
    methods.GetMonitoredGame = (id) => (replies[id] = deferred()).promise;
    const first = s.openGameById(1);
    const second = s.openGameById(2);
    replies[2].resolve({ game: { game_id: 2, game_name: 'Two' } });
    await second;
    replies[1].resolve({ game: { game_id: 1, game_name: 'One' } });
    await first;
    expect(get(s.openGame).game.gameName).toBe('Two');
  });
});

describe('events', () => {
  const open = (saves) => s.openGame.set({ openingId: '5', game: { gameId: '5', gameName: 'G', saves } });

  it.each([
    ['without saves', undefined],
    ['with an empty saves list', []],
  ])('a game update %s keeps the open game saves', (_, saves) => {
    open([{ saveId: 'a' }]);
    handleEvent({ eventType: 'MONITORED_GAME_UPDATED', gameId: '5', monitoredGame: { gameId: '5', gameName: 'New', saves } });
    expect(get(s.openGame).game).toMatchObject({ gameName: 'New', saves: [{ saveId: 'a' }] });
    expect(get(s.games)['5'].gameName).toBe('New');
  });

  it('replaces a save in place, appends a new one and removes one', () => {
    open([{ saveId: 'a', saveName: 'old' }, { saveId: 'b' }]);
    handleEvent({ eventType: 'SAVE_UPDATED', gameId: '5', save: { saveId: 'a', saveName: 'new' } });
    handleEvent({ eventType: 'SAVE_UPDATED', gameId: '5', save: { saveId: 'c' } });
    handleEvent({ eventType: 'SAVE_UPDATED', gameId: '6', save: { saveId: 'z' } });
    handleEvent({ eventType: 'SAVE_REMOVED', removed: { gameId: '5', saveId: 'b' } });
    expect(get(s.openGame).game.saves.map((x) => [x.saveId, x.saveName])).toEqual([['a', 'new'], ['c', '']]);
  });

  it('applies history events only to the current selection', () => {
    s.history.set({ gameId: '5', saveId: 'a', entries: {} });
    handleEvent({ eventType: 'HISTORY_ENTRY_UPDATED', gameId: '5', saveId: 'b', historyEntry: { historyId: '1' } });
    handleEvent({ eventType: 'HISTORY_ENTRY_UPDATED', gameId: '5', saveId: 'a', historyEntry: { historyId: '2' } });
    expect(Object.keys(get(s.history).entries)).toEqual(['2']);
    handleEvent({ eventType: 'HISTORY_ENTRY_REMOVED', removed: { historyId: '2' } });
    expect(get(s.history).entries).toEqual({});
  });

  it('removes a game, ignoring an empty id', () => {
    s.games.set({ 5: { gameId: '5' } });
    handleEvent({ eventType: 'MONITORED_GAME_REMOVED', removed: {} });
    expect(Object.keys(get(s.games))).toEqual(['5']);
    handleEvent({ eventType: 'MONITORED_GAME_REMOVED', removed: { gameId: '5' } });
    expect(get(s.games)).toEqual({});
  });

  it.each([
    [{ isOnline: true }, 'ready'],
    [{}, 'offline'],
  ])('service status %o', (serviceStatus, want) => {
    handleEvent({ eventType: 'SERVICE_STATUS_CHANGED', serviceStatus });
    expect(get(s.connectionState)).toBe(want);
  });

  it('a signed-out auth change expires the session, also after an explicit sign-out', () => {
    s.games.set({ 1: { gameId: '1' } });
    navigate({ screen: 'login' });
    handleEvent({ eventType: 'AUTH_CHANGED', authState: { loggedIn: false } });
    expect(get(s.signInNotice)).toBe('Your session has expired. Please sign in again.');
    expect(get(s.games)).toEqual({});
    expect(currentRoute().screen).toBe('login');
    handleEvent({ eventType: 'AUTH_CHANGED', authState: { loggedIn: true, email: 'a@b.c' } });
    expect(get(s.authState)).toEqual({ loggedIn: true, email: 'a@b.c' });
  });

  it('a lost stream sends shell screens to connect but leaves login alone', () => {
    navigate({ screen: 'gameList' });
    handleDisconnected();
    expect(currentRoute().screen).toBe('connect');
    navigate({ screen: 'login' });
    handleDisconnected();
    expect(currentRoute().screen).toBe('login');
  });

  it('tracks operations from events and ignores unknown types', () => {
    handleEvent({ eventType: 'UNKNOWN' });
    handleEvent({ eventType: 'OPERATION_UPDATED', operation: { opId: 'o', state: 'OPERATION_STATE_RUNNING' } });
    expect(get(s.progress)).toMatchObject({ mode: 'single', opId: 'o' });
  });
});

describe('flows', () => {
  it('sign-in sets the auth state, loads games and navigates by their count', async () => {
    methods.Login = async () => ({ auth_state: { logged_in: true, user_email: 'u@x' } });
    methods.ListMonitoredGames = async () => ({});
    await s.signIn('u@x', 'pw');
    expect(currentRoute().screen).toBe('empty');
    methods.ListMonitoredGames = async () => ({ games: [{ game_id: 3, game_name: 'C' }] });
    await s.signIn('u@x', 'pw');
    expect(currentRoute().screen).toBe('gameList');
    expect(get(s.authState)).toEqual({ loggedIn: true, email: 'u@x' });
  });

  it('a failed sign-in changes nothing', async () => {
    methods.Login = async () => {
      throw '{"code":"AUTH_REQUIRED","message":"Please sign in to continue."}';
    };
    await expect(s.signIn('u', 'p')).rejects.toEqual({ code: 'AUTH_REQUIRED', message: 'Please sign in to continue.' });
    expect(get(s.authState).loggedIn).toBe(false);
    expect(currentRoute().screen).toBe('connect');
  });

  it('waits for an operation: completed, failed, timed out', async () => {
    vi.useFakeTimers();
    try {
      let state = 1;
      methods.GetOperation = async () => ({ op_id: 'o', state, Result: state === 4 ? { Error: { message: '' } } : null });
      const done = s.waitForOperation('o');
      await vi.advanceTimersByTimeAsync(1000);
      state = 3;
      await vi.advanceTimersByTimeAsync(500);
      await expect(done).resolves.toMatchObject({ state: 'completed' });

      state = 4;
      await expect(s.waitForOperation('o')).rejects.toMatchObject({ message: 'operation failed' });

      state = 1;
      const slow = s.waitForOperation('o');
      const check = expect(slow).rejects.toMatchObject({ message: 'timed out waiting for operation to complete' });
      await vi.advanceTimersByTimeAsync(120500);
      await check;
    } finally {
      vi.useRealTimers();
    }
  });

  it('clears a success result after five seconds but keeps a failure', async () => {
    vi.useFakeTimers();
    try {
      s.showResult({ type: 'success', kind: 'snapshot', message: 'ok' });
      vi.advanceTimersByTime(5000);
      expect(get(s.lastResult)).toBeNull();
      s.showResult({ type: 'failure', kind: 'snapshot', message: 'bad' });
      vi.advanceTimersByTime(60000);
      expect(get(s.lastResult)).toMatchObject({ message: 'bad' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('events as the desktop shell emits them', () => {
  const shellEvent = (name) =>
    JSON.parse(readFileSync(new URL(`../../../testdata/event_${name}.json`, import.meta.url), 'utf8'));

  it.each([
    ['auth_changed', () => expect(get(s.authState)).toEqual({ loggedIn: true, email: 'a@b.c' })],
    ['events_lost', () => expect(get(s.history).entries).toEqual({ 1: { historyId: '1' } })],
    // A removal without a history id removes nothing.
    ['history_removed', () => expect(Object.keys(get(s.history).entries)).toEqual(['1'])],
    // A 64-bit id beyond 2^53 stays exact as text.
    ['history_updated', () => expect(Object.keys(get(s.history).entries)).toEqual(['1', '9007199254740993'])],
    ['operation_failed', () => expect(get(s.lastResult)).toEqual({ type: 'failure', kind: 'snapshot', message: 'restapi: offline' })],
  ])('%s', (name, check) => {
    s.history.set({ gameId: '9007199254740993', saveId: 'slot1', entries: { 1: { historyId: '1' } } });
    handleEvent(shellEvent(name));
    check();
  });
});
