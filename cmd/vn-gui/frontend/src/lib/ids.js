// Ids are 64-bit on the native side; JavaScript numbers hold integers exactly only up to 2^53 - 1.
// An id outside that range may already have been rounded to a neighbour, so destructive calls
// refuse it rather than act on another item.

/** The id as a number when it is a non-negative safe integer (number or decimal text), else null. */
export function safeId(id) {
  if (typeof id === 'number') return Number.isSafeInteger(id) && id >= 0 ? id : null;
  if (typeof id === 'string' && /^(0|[1-9][0-9]*)$/.test(id)) {
    const n = Number(id);
    return Number.isSafeInteger(n) ? n : null;
  }
  return null;
}
