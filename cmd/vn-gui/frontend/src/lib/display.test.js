import { describe, it, expect } from 'vitest';
import {
  initialOf, relativeTime, absoluteTime, byteSize, versionText, plural, environmentLabel, uptimeText, activityText,
} from './display.js';

describe('display helpers', () => {
  it.each([
    ['Big Red Door', 'D'],
    ['   ', '?'],
    ['', '?'],
    ['ab cd A', 'A'],
    ['élan vital x', 'V'],
  ])('initial of %j is %s', (name, want) => expect(initialOf(name)).toBe(want));

  const now = Date.parse('2024-05-10T12:00:00Z');
  it.each([
    [undefined, ''],
    ['2024-05-10T11:59:30Z', 'Just now'],
    ['2024-05-10T12:05:00Z', 'Just now'],
    ['2024-05-10T11:01:00Z', '59m ago'],
    ['2024-05-10T11:00:00Z', '1h ago'],
    ['2024-05-09T12:00:01Z', '23h ago'],
    ['2024-05-07T12:00:00Z', '3d ago'],
  ])('relative time of %s is %j', (iso, want) => expect(relativeTime(iso, now)).toBe(want));

  it('absolute time', () => {
    expect(absoluteTime(undefined)).toBe('Unknown');
    expect(absoluteTime('2024-05-10T12:00:00Z', 'en-US')).toMatch(/May 10, 2024/);
  });

  it.each([
    [0, '0 B'],
    [5, '5.0 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1023, '1023 B'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('byte size of %d is %s', (n, want) => expect(byteSize(n)).toBe(want));

  it.each([
    ['', ''],
    ['1.2.0', 'v1.2.0'],
    ['vV1.2', 'v1.2'],
  ])('version %j', (v, want) => expect(versionText(v)).toBe(want));

  it('plural', () => {
    expect(plural(1, 'game')).toBe('1 game');
    expect(plural(0, 'game')).toBe('0 games');
  });

  it.each([
    ['', ''],
    ['not a url', ''],
    ['https://api.varnel.invalid/', ''],
    ['https://api.varnel.invalid:443/', ''],
    ['https://api.staging.varnel.invalid/', 'staging'],
    ['http://127.0.0.1:8080/', '127.0.0.1:8080'],
    ['https://example.com/', 'example.com'],
  ])('environment label of %j is %j', (url, want) => expect(environmentLabel(url, 'varnel.invalid')).toBe(want));

  it.each([
    [0, '—'],
    [59, '0m'],
    [3725, '1h 2m'],
    [90000, '1d 1h 0m'],
  ])('uptime %d', (s, want) => expect(uptimeText(s)).toBe(want));

  const nowMs = 1_000_000_000_000;
  const ago = (s) => nowMs / 1000 - s;
  it.each([
    [30, 'active just now'],
    [120, 'active 2m ago'],
    [3 * 3600, 'active 3h ago'],
    [86400, 'active 1 day ago'],
    [8 * 86400, 'active 1 week ago'],
    [40 * 86400, 'active 1 month ago'],
    [400 * 86400, 'active 1 year ago'],
    [800 * 86400, 'active 2 years ago'],
  ])('activity %d seconds ago', (s, want) => expect(activityText(ago(s), nowMs)).toBe(want));
});
