import { boundMethod } from './shell.js';

const fallbackMessage = 'Something went wrong. Please try again.';

function isCodeMessage(v) {
  return v !== null && typeof v === 'object' && typeof v.code === 'string' && typeof v.message === 'string';
}

/** Turns any rejection value into the page's error {code, message}. */
export function normaliseError(reason) {
  if (isCodeMessage(reason) && !(reason instanceof Error)) {
    return { code: reason.code, message: reason.message };
  }
  let text = '';
  if (typeof reason === 'string') text = reason;
  else if (reason instanceof Error) text = reason.message;
  if (text === '') return { code: 'INTERNAL', message: fallbackMessage };
  try {
    const parsed = JSON.parse(text);
    if (isCodeMessage(parsed)) return { code: parsed.code, message: parsed.message };
  } catch {
    // not JSON: the text itself is the message
  }
  return { code: 'INTERNAL', message: text };
}

/** Calls a bound method by name; a failure rejects with the normalised {code, message}. */
export async function call(method, ...args) {
  const fn = boundMethod(method);
  if (!fn) throw normaliseError(`${method} is not available`);
  try {
    return await fn(...args);
  } catch (reason) {
    throw normaliseError(reason);
  }
}

/** The message of a page error, or `fallback` when it has none. */
export function messageOr(err, fallback) {
  const m = err && typeof err.message === 'string' ? err.message : '';
  return m !== '' ? m : fallback;
}

/**
 * A counter of requests for lookups whose replies may arrive out of order: only the reply to the
 * latest request is applied.
 */
export function latestOnly() {
  let seq = 0;
  return {
    next() {
      seq += 1;
      const mine = seq;
      return () => mine === seq;
    },
    cancel() {
      seq += 1;
    },
  };
}
