import { describe, it, expect, afterEach } from 'vitest';
import { normaliseError, call, latestOnly } from './call.js';
import { safeId } from './ids.js';

const fixed = 'Something went wrong. Please try again.';

describe('call wrapper', () => {
  afterEach(() => {
    delete globalThis.window;
  });

  it.each([
    ['plain object', { code: 'BUSY', message: 'wait' }, { code: 'BUSY', message: 'wait' }],
    ['AppError JSON text', '{"code":"NOT_FOUND","message":"gone"}', { code: 'NOT_FOUND', message: 'gone' }],
    ['error holding AppError JSON', new Error('{"code":"OFFLINE","message":"no net"}'), { code: 'OFFLINE', message: 'no net' }],
    ['text that is no JSON', 'boom', { code: 'INTERNAL', message: 'boom' }],
    ['JSON without the pair', '{"code":1}', { code: 'INTERNAL', message: '{"code":1}' }],
    ['empty text', '', { code: 'INTERNAL', message: fixed }],
    ['undefined', undefined, { code: 'INTERNAL', message: fixed }],
    ['a number', 42, { code: 'INTERNAL', message: fixed }],
  ])('normalises %s', (_, reason, want) => {
    expect(normaliseError(reason)).toEqual(want);
  });

  it('looks the method up at call time and passes positional arguments', async () => {
    globalThis.window = { vn: { app: {} } };
    await expect(call('GetStatus')).rejects.toMatchObject({ code: 'INTERNAL' });
    globalThis.window.vn.app.Add = async (a, b) => a + b;
    expect(await call('Add', 2, 3)).toBe(5);
    globalThis.window.vn.app.Fail = async () => {
      throw '{"code":"BUSY","message":"Another operation is in progress. Please wait."}';
    };
    await expect(call('Fail')).rejects.toEqual({ code: 'BUSY', message: 'Another operation is in progress. Please wait.' });
  });

  it('applies only the latest of overlapping requests', () => {
    const seq = latestOnly();
    const first = seq.next();
    const second = seq.next();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    seq.cancel();
    expect(second()).toBe(false);
  });

  it.each([
    [5, 5],
    ['77', 77],
    [2 ** 53 - 1, 2 ** 53 - 1],
    [2 ** 53, null],
    ['9007199254740993', null],
    [-1, null],
    [1.5, null],
    ['12a', null],
    ['', null],
  ])('safe id of %j is %j', (id, want) => expect(safeId(id)).toBe(want));
});
