import { writable, get } from 'svelte/store';

// Pure steps of the route store and its back stack.

export function pushRoute(state, route) {
  return { current: route, stack: [...state.stack, state.current] };
}

/** Pops the last route; connect and login routes are dropped instead of returned to. */
export function popRoute(state) {
  if (state.stack.length === 0) return state;
  const previous = state.stack[state.stack.length - 1];
  const stack = state.stack.slice(0, -1);
  if (previous.screen === 'login' || previous.screen === 'connect') return { current: state.current, stack };
  return { current: previous, stack };
}

const initial = { current: { screen: 'connect' }, stack: [] };
const routing = writable(initial);

/** The current route. */
export const route = { subscribe: (fn) => routing.subscribe((s) => fn(s.current)) };

export function navigate(r) {
  routing.update((s) => pushRoute(s, r));
}

/** Makes `r` the current route without pushing: a screen updates its own place in the history. */
export function replaceRoute(r) {
  routing.update((s) => ({ ...s, current: r }));
}

export function back() {
  routing.update(popRoute);
}

export function currentRoute() {
  return get(routing).current;
}

export function resetRouting() {
  routing.set(initial);
  leaveGuard = null;
}

// A screen with unsaved work installs a guard; going back by keyboard asks it first. The guard
// returns true to let the page go back now, or false when it takes over (for example by asking the
// user and calling back() itself).
let leaveGuard = null;

export function setLeaveGuard(fn) {
  leaveGuard = fn;
  return () => {
    if (leaveGuard === fn) leaveGuard = null;
  };
}

export function guardedBack() {
  if (leaveGuard && !leaveGuard()) return;
  back();
}
