import { describe, it, expect } from 'vitest';
import { emptyTracker, trackOperation, progressState } from './tracker.js';

const op = (opId, state, extra = {}) => ({
  opId, kind: 'snapshot', gameId: '1', saveId: 's', state, stage: 'uploading', progressPercent: 40,
  errorMessage: '', errorCode: '', ...extra,
});

function run(steps) {
  let t = emptyTracker;
  const out = [];
  for (const o of steps) {
    const s = trackOperation(t, o);
    t = s.tracker;
    out.push({ progress: progressState(t), show: s.show, clear: !!s.clear });
  }
  return { t, out };
}

describe('operations tracker', () => {
  it('counts a batch of two and shows the last result', () => {
    const { out } = run([op('a', 'queued'), op('b', 'queued'), op('a', 'completed'), op('b', 'completed')]);
    expect(out[0].progress).toMatchObject({ mode: 'single', opId: 'a' });
    expect(out[1].progress).toEqual({ mode: 'aggregate', total: 2, done: 0 });
    expect(out[2].progress).toEqual({ mode: 'aggregate', total: 2, done: 1 });
    expect(out[3].progress).toEqual({ mode: 'idle' });
    expect(out[3].show).toEqual({ type: 'success', kind: 'snapshot', message: 'Snapshot synced' });
  });

  it.each([
    ['completed restore', op('r', 'completed', { kind: 'restore' }), { type: 'success', kind: 'restore', message: 'Restore complete' }],
    ['failed with a message', op('m', 'failed', { errorMessage: 'disk full' }), { type: 'failure', kind: 'snapshot', message: 'disk full' }],
    ['failed without one', op('m', 'failed'), { type: 'failure', kind: 'snapshot', message: 'Operation failed' }],
    ['manual failed precondition', op('m', 'failed', { errorCode: 'ERROR_CODE_FAILED_PRECONDITION', errorMessage: 'nope' }), { type: 'failure', kind: 'snapshot', message: 'nope' }],
  ])('result of a %s', (_, o, want) => {
    expect(trackOperation(emptyTracker, o).show).toEqual(want);
  });

  it('drops a failed automatic operation without a trace', () => {
    const { t, out } = run([
      op('x', 'running'),
      op('auto:1', 'queued'),
      op('auto:1', 'failed', { errorCode: 'ERROR_CODE_FAILED_PRECONDITION' }),
    ]);
    expect(out[2].show).toBeUndefined();
    expect(t.batch).toEqual(['x']);
    expect(Object.keys(t.active)).toEqual(['x']);
  });

  it('a running update asks to clear the result', () => {
    expect(trackOperation(emptyTracker, op('a', 'running')).clear).toBe(true);
    expect(trackOperation(emptyTracker, op('a', 'queued')).clear).toBe(false);
  });
});
