import { describe, it, expect } from 'vitest';
import { readFileSync } from 'node:fs';
import {
  gameFromResult,
  gameFromEvent,
  historyFromResult,
  historyFromEvent,
  operationFromResult,
  operationFromEvent,
  gameStateFromResult,
  catalogGameFromResult,
  locationPath,
} from './convert.js';

const golden = (name) => JSON.parse(readFileSync(new URL(`../../testdata/${name}`, import.meta.url), 'utf8'));

describe('both JSON forms give the same page record', () => {
  it.each([
    ['monitored-game', (r) => gameFromResult(r, true), gameFromEvent],
    ['history-entry', historyFromResult, historyFromEvent],
    ['operation-failed', operationFromResult, operationFromEvent],
  ])('%s', (name, fromResult, fromEvent) => {
    const a = fromResult(golden(`${name}.result.json`));
    const b = fromEvent(golden(`${name}.event.json`));
    // Only the event form carries the error code.
    if ('errorCode' in b) b.errorCode = '';
    expect(a).toEqual(b);
  });

  it('reads the golden game as the user sees it', () => {
    const g = gameFromResult(golden('monitored-game.result.json'), true);
    expect(g).toMatchObject({
      gameId: '9001',
      monitoringState: 'paused',
      rootHealth: 'missing',
      layoutSource: 'proposal',
    });
    expect(g.saves[1]).toEqual({
      saveId: 'slot2', saveName: '', isMonitored: false, snapshotCount: 0, lastSnapshotAt: undefined, nameExtractionFailed: false,
    });
  });
});

describe('edge values', () => {
  it('drops a zero timestamp and unknown enum values', () => {
    const g = gameFromResult({ game_id: 1, last_activity_at: { seconds: 0 }, monitoring_state: 9, root_health: 7, layout_source: 'other' });
    expect(g.lastActivityAt).toBeUndefined();
    expect(g).toMatchObject({ monitoringState: 'active', rootHealth: 'ok', layoutSource: '' });
    expect(gameFromResult({}).gameId).toBe('0');
  });

  it('leaves out an empty saves list of an event so the open game keeps its saves', () => {
    expect(gameFromEvent({ gameId: '1', saves: [] }).saves).toBeUndefined();
    expect(gameFromEvent({ gameId: '1' }).saves).toBeUndefined();
  });

  it.each([
    [{ state: 1, stage: 6 }, { state: 'queued', stage: 'pending' }],
    [{ state: 2, stage: 5 }, { state: 'running', stage: 'extracting' }],
    [{ state: 3, stage: 3 }, { state: 'completed', stage: 'completing' }],
    [{ state: 0, stage: 0 }, { state: 'queued', stage: 'building' }],
    [{ state: 9, stage: 99 }, { state: 'queued', stage: 'building' }],
  ])('operation state and stage numbers %o', (input, expected) => {
    expect(operationFromResult(input)).toMatchObject(expected);
  });

  it.each([
    [{ bytes_completed: 1, bytes_total: 0 }, 0],
    [{ bytes_completed: 1, bytes_total: -5 }, 0],
    [{ bytes_completed: 1, bytes_total: 3 }, 33],
    [{ bytes_completed: 2, bytes_total: 3 }, 67],
    [{ bytes_completed: 500, bytes_total: 100 }, 100],
  ])('progress %o is %d%%', (progress, pct) => {
    expect(operationFromResult({ progress }).progressPercent).toBe(pct);
  });

  it('reads a location path from the wrapped and the bare form', () => {
    expect(locationPath({ Path: { Dir: '{HOME}/saves' } })).toEqual({ dir: '{HOME}/saves' });
    expect(locationPath({ files: 'a/*.sav' })).toEqual({ files: 'a/*.sav' });
    expect(locationPath({ Path: null })).toBeUndefined();
    expect(locationPath(undefined)).toBeUndefined();
  });

  it('converts a layout state and a catalog game', () => {
    const s = gameStateFromResult({
      game_id: 5, layout_id: 12, layout_version: 3, location_kind: 'local', location_uuid: 'u',
      path: { Path: { File: 'x.sav' } }, platform: ['linux'], compatible_layout_ids: [12, 13],
      expansion_overrides: [{ key: 'GAME_DIR', value: '/g' }], status: 2, body: 'a: 1',
    });
    expect(s).toMatchObject({
      gameId: '5', layoutId: '12', locationId: '0', layoutVersion: 3, path: { file: 'x.sav' },
      compatibleLayoutIds: ['12', '13'], expansionOverrides: [{ key: 'GAME_DIR', value: '/g' }], status: 2,
    });
    expect(gameStateFromResult(null)).toBeNull();
    const c = catalogGameFromResult({
      game_id: 7, game_name: 'G', common_save_roots: [{ platform: 2, path: 'p', layout_id: 4 }, { platform: 0 }],
    });
    expect(c.commonSaveRoots.map((r) => r.platform)).toEqual(['windows', '']);
    expect(c.commonSaveRoots[0].layoutId).toBe('4');
  });
});
