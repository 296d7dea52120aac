import { writable, derived, get } from 'svelte/store';
import { call } from './call.js';
import { navigate } from './router.js';
import {
  gameFromResult,
  historyFromResult,
  operationFromResult,
} from './convert.js';
import { emptyTracker, trackOperation, progressState } from './tracker.js';

export const authState = writable({ loggedIn: false, email: '' });
export const signInNotice = writable('');
export const connectionState = writable('connecting');
// Set when the event stream ended, until it is open again: the service may be going away, so an
// answer it gives meanwhile does not show that it is there to stay.
export const streamLost = writable(false);
export const serviceInfo = writable({ version: '', apiUrl: '' });

// Games store: gameId → UIGame.
export const games = writable({});
const collator = new Intl.Collator();
export const sortedGames = derived(games, ($g) =>
  Object.values($g).sort((a, b) => collator.compare(a.gameName, b.gameName)),
);

// The open game: {game: UIGame with saves, or null, openingId: text or ''}.
export const openGame = writable({ game: null, openingId: '' });

// The history list: entries of one save, historyId → UIHistoryEntry.
export const history = writable({ gameId: '', saveId: '', entries: {} });
export const historyView = derived(history, ($h) => {
  const all = Object.values($h.entries);
  const dated = all.filter((e) => e.createdAt).sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  return [...dated, ...all.filter((e) => !e.createdAt)];
});

export const tracker = writable(emptyTracker);
export const lastResult = writable(null);
export const progress = derived(tracker, progressState);

export function resetStores() {
  authState.set({ loggedIn: false, email: '' });
  signInNotice.set('');
  connectionState.set('connecting');
  streamLost.set(false);
  serviceInfo.set({ version: '', apiUrl: '' });
  games.set({});
  openGame.set({ game: null, openingId: '' });
  history.set({ gameId: '', saveId: '', entries: {} });
  historySeq += 1;
  tracker.set(emptyTracker);
  clearResult();
  ownSignOut = false;
}

function authFromReply(reply) {
  const a = reply?.auth_state || {};
  return { loggedIn: a.logged_in === true, email: typeof a.user_email === 'string' ? a.user_email : '' };
}

export async function getAuthStatus() {
  const auth = authFromReply(await call('GetAuthStatus'));
  authState.set(auth);
  return auth;
}

export async function loadGames() {
  const reply = await call('ListMonitoredGames');
  const map = {};
  for (const g of Array.isArray(reply?.games) ? reply.games : []) {
    const game = gameFromResult(g);
    map[game.gameId] = game;
  }
  games.set(map);
}

export function navigateHome() {
  navigate({ screen: Object.keys(get(games)).length > 0 ? 'gameList' : 'empty' });
}

// Set while the user's own sign-out is under way: the service's report of it is no expiry.
let ownSignOut = false;

/** Whether a signed-out report answers the user's own sign-out (asked once per report). */
export function takeOwnSignOut() {
  const own = ownSignOut;
  ownSignOut = false;
  return own;
}

export async function signIn(email, password) {
  ownSignOut = false;
  const reply = await call('Login', email, password);
  authState.set(authFromReply(reply));
  await loadGames();
  navigateHome();
}

export async function signOut() {
  ownSignOut = true;
  try {
    await call('Logout');
  } catch (err) {
    ownSignOut = false;
    throw err;
  }
  authState.set({ loggedIn: false, email: '' });
  games.set({});
  navigate({ screen: 'login' });
}

export async function openGameById(gameId) {
  const id = String(gameId);
  const known = get(games)[id];
  openGame.set({ game: known ? { ...known, saves: [] } : null, openingId: id });
  call('RefreshSaveHistory', Number(gameId)).catch(() => {});
  try {
    const reply = await call('GetMonitoredGame', Number(gameId));
    const game = gameFromResult(reply?.game, true);
    if (get(openGame).openingId === id && game.gameId === id) openGame.set({ game, openingId: id });
  } catch {
    // the screen keeps what it has
  }
}

export function reloadOpenGame() {
  const { openingId } = get(openGame);
  if (openingId) return openGameById(openingId);
  return Promise.resolve();
}

export function closeOpenGame() {
  openGame.set({ game: null, openingId: '' });
}

export async function pauseOrResume(gameId, paused) {
  const reply = await call(paused ? 'ResumeGame' : 'PauseGame', Number(gameId));
  return gameFromResult(reply?.game, true);
}

// Each history load takes a ticket; a reply is applied only while it is the latest load and the
// selection is still the one it was made for.
let historySeq = 0;

export async function loadHistory(gameId, saveId) {
  const g = String(gameId);
  const mine = ++historySeq;
  history.update((h) => (h.gameId === g && h.saveId === saveId ? h : { gameId: g, saveId, entries: {} }));
  const reply = await call('ListSaveHistory', Number(gameId), saveId);
  const h = get(history);
  if (mine !== historySeq || h.gameId !== g || h.saveId !== saveId) return;
  const entries = {};
  for (const e of Array.isArray(reply?.entries) ? reply.entries : []) {
    const entry = historyFromResult(e);
    entries[entry.historyId] = entry;
  }
  history.set({ gameId: g, saveId, entries });
}

export function clearHistory() {
  historySeq += 1;
  history.set({ gameId: '', saveId: '', entries: {} });
}

export function refreshHistory(gameId) {
  return gameId !== undefined && gameId !== null ? call('RefreshSaveHistory', Number(gameId)) : call('RefreshAllSaveHistory');
}

export async function startSnapshot(gameId, saveId) {
  const op = operationFromResult(await call('CreateSnapshot', Number(gameId), saveId));
  return op.opId;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitForOperation(opId, limitMs = 120000, intervalMs = 500) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const op = operationFromResult(await call('GetOperation', opId));
    if (op.state === 'completed') return op;
    if (op.state === 'failed') throw { code: 'INTERNAL', message: op.errorMessage || 'operation failed' };
    if (Date.now() >= deadline) throw { code: 'INTERNAL', message: 'timed out waiting for operation to complete' };
    await sleep(intervalMs);
  }
}

export async function loadServiceStatus() {
  const reply = await call('GetStatus');
  serviceInfo.set({
    version: typeof reply?.version === 'string' ? reply.version : '',
    apiUrl: typeof reply?.api_url === 'string' ? reply.api_url : '',
  });
  const active = {};
  for (const o of Array.isArray(reply?.active_operations) ? reply.active_operations : []) {
    const op = operationFromResult(o);
    active[op.opId] = op;
  }
  tracker.set({ active, batch: Object.keys(active) });
  return reply;
}

let resultTimer = null;

export function showResult(result) {
  clearTimeout(resultTimer);
  resultTimer = null;
  lastResult.set(result);
  if (result.type === 'success') resultTimer = setTimeout(() => clearResult(), 5000);
}

export function clearResult() {
  clearTimeout(resultTimer);
  resultTimer = null;
  lastResult.set(null);
}

// A finished restore is followed at once by the capture of the restored files; its report is
// held in view over that capture's progress until the user acts or its time is up.
export function track(op) {
  const step = trackOperation(get(tracker), op);
  tracker.set(step.tracker);
  if (step.show) showResult(step.show.type === 'success' && step.show.kind === 'restore' ? { ...step.show, held: true } : step.show);
  else if (step.clear && !get(lastResult)?.held) clearResult();
}

/** The user acted: a held report gives way to the progress of running work. */
export function releaseHeldResult() {
  if (!get(lastResult)?.held) return;
  if (Object.keys(get(tracker).active).length > 0) clearResult();
  else lastResult.update((r) => ({ ...r, held: false }));
}
