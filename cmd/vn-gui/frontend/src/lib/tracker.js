// The operations tracker behind the status bar, as pure steps over {active, batch}.

export const emptyTracker = Object.freeze({ active: {}, batch: [] });

/**
 * Applies one operation update. Returns the new tracker and what happens to the last result:
 * {show: {type, kind, message}}, {clear: true}, or neither.
 */
export function trackOperation(tracker, op) {
  const wasEmpty = Object.keys(tracker.active).length === 0;
  const active = { ...tracker.active };
  let batch = tracker.batch;

  if (op.state === 'failed' && op.opId.startsWith('auto:') && op.errorCode === 'ERROR_CODE_FAILED_PRECONDITION') {
    delete active[op.opId];
    return { tracker: { active, batch: batch.filter((id) => id !== op.opId) } };
  }

  if (wasEmpty) batch = [op.opId];
  else if (!batch.includes(op.opId)) batch = [...batch, op.opId];

  if (op.state === 'completed' || op.state === 'failed') {
    delete active[op.opId];
    const show =
      op.state === 'completed'
        ? { type: 'success', kind: op.kind, message: op.kind === 'restore' ? 'Restore complete' : 'Snapshot synced' }
        : { type: 'failure', kind: op.kind, message: op.errorMessage || 'Operation failed' };
    return { tracker: { active, batch }, show };
  }

  active[op.opId] = op;
  return { tracker: { active, batch }, clear: op.state === 'running' };
}

/** The progress state the status bar shows. */
export function progressState(tracker) {
  const ops = Object.values(tracker.active);
  if (ops.length === 0) return { mode: 'idle' };
  // A lone operation shows its own progress; one that remains of a larger batch keeps the batch count.
  if (ops.length === 1 && tracker.batch.length <= 1) {
    const o = ops[0];
    return {
      mode: 'single',
      opId: o.opId,
      kind: o.kind,
      gameId: o.gameId,
      saveId: o.saveId,
      stage: o.stage,
      progressPercent: o.progressPercent,
    };
  }
  const total = tracker.batch.length;
  return { mode: 'aggregate', total, done: total - ops.length };
}
