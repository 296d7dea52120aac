import { get } from 'svelte/store';
import { call } from './call.js';
import { navigate, currentRoute } from './router.js';
import { gameFromEvent, saveFromEvent, historyFromEvent, operationFromEvent } from './convert.js';
import {
  authState,
  signInNotice,
  connectionState,
  streamLost,
  games,
  openGame,
  history,
  loadGames,
  reloadOpenGame,
  loadServiceStatus,
  track,
  takeOwnSignOut,
} from './stores.js';
import { onEvent } from './shell.js';

export function handleConnected() {
  streamLost.set(false);
  connectionState.set('ready');
  const ignore = () => {};
  loadGames()
    .catch(ignore)
    .then(() => reloadOpenGame())
    .catch(ignore)
    .then(() => call('RefreshAllSaveHistory'))
    .catch(ignore)
    .then(() => loadServiceStatus())
    .catch(ignore);
}

export function handleDisconnected() {
  streamLost.set(true);
  connectionState.set('connecting');
  const screen = currentRoute().screen;
  if (screen !== 'connect' && screen !== 'login') navigate({ screen: 'connect' });
}

function handleAuthChange(a) {
  if (!a || a.loggedIn !== true) {
    const own = takeOwnSignOut();
    authState.set({ loggedIn: false, email: '' });
    games.set({});
    if (!own) signInNotice.set('Your session has expired. Please sign in again.');
    if (!own || currentRoute().screen !== 'login') navigate({ screen: 'login' });
    return;
  }
  authState.set({ loggedIn: true, email: typeof a.email === 'string' ? a.email : '' });
}

export function handleEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  switch (ev.eventType) {
    case 'AUTH_CHANGED':
      handleAuthChange(ev.authState);
      break;
    case 'SERVICE_STATUS_CHANGED':
      connectionState.set(ev.serviceStatus?.isOnline === true ? 'ready' : 'offline');
      break;
    case 'MONITORED_GAME_UPDATED': {
      if (!ev.monitoredGame) break;
      const game = gameFromEvent(ev.monitoredGame);
      const { saves, ...fields } = game;
      games.update((m) => ({ ...m, [game.gameId]: fields }));
      openGame.update((o) =>
        o.game && o.game.gameId === game.gameId ? { ...o, game: { ...fields, saves: saves ?? o.game.saves } } : o,
      );
      break;
    }
    case 'MONITORED_GAME_REMOVED': {
      const id = ev.removed?.gameId;
      if (!id) break;
      games.update((m) => {
        if (!(id in m)) return m;
        const { [id]: _gone, ...rest } = m;
        return rest;
      });
      break;
    }
    case 'SAVE_UPDATED': {
      if (!ev.save) break;
      const save = saveFromEvent(ev.save);
      openGame.update((o) => {
        if (!o.game || o.game.gameId !== ev.gameId) return o;
        const saves = o.game.saves || [];
        const i = saves.findIndex((s) => s.saveId === save.saveId);
        const next = i >= 0 ? saves.map((s, j) => (j === i ? save : s)) : [...saves, save];
        return { ...o, game: { ...o.game, saves: next } };
      });
      break;
    }
    case 'SAVE_REMOVED': {
      const r = ev.removed || {};
      openGame.update((o) => {
        if (!o.game || !r.gameId || o.game.gameId !== r.gameId) return o;
        return { ...o, game: { ...o.game, saves: (o.game.saves || []).filter((s) => s.saveId !== r.saveId) } };
      });
      break;
    }
    case 'HISTORY_ENTRY_UPDATED': {
      if (!ev.historyEntry) break;
      const h = get(history);
      if (!h.gameId || ev.gameId !== h.gameId || ev.saveId !== h.saveId) break;
      const entry = historyFromEvent(ev.historyEntry);
      history.set({ ...h, entries: { ...h.entries, [entry.historyId]: entry } });
      break;
    }
    case 'HISTORY_ENTRY_REMOVED': {
      const id = ev.removed?.historyId;
      const h = get(history);
      if (!id || !(id in h.entries)) break;
      const { [id]: _gone, ...rest } = h.entries;
      history.set({ ...h, entries: rest });
      break;
    }
    case 'OPERATION_UPDATED':
      if (ev.operation) track(operationFromEvent(ev.operation));
      break;
    default:
      break;
  }
}

export function subscribeEvents() {
  const offs = [
    onEvent('vn:connected', handleConnected),
    onEvent('vn:disconnected', handleDisconnected),
    onEvent('vn:event', handleEvent),
  ];
  return () => offs.forEach((off) => off());
}
