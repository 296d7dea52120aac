import { describe, it, expect } from 'vitest';
import {
  readYaml, writeYaml, writeDocument, bodyJsonOf, seedToYaml, defaultState, togglePlatform, setOptional,
  extractorOfKind, extractorWithPattern, extractorWithGroup, labelOf, withExplanations, withDefaults,
} from './layout.js';

const roundTrip = (text) => {
  const r = readYaml(text);
  expect(r.ok).toBe(true);
  return writeYaml(r.state);
};

describe('YAML and form', () => {
  it('keeps keys a layout lacks out of it; a new layout takes the three default lines', () => {
    const r = readYaml('discover: singleton');
    expect(r).toMatchObject({ ok: true, outOfForm: false });
    expect(writeYaml(r.state)).toBe('discover: singleton\n');
    expect(withDefaults(r.state)).toEqual({ ...defaultState(), raw: { discover: 'singleton' } });
    expect(writeYaml(withDefaults(r.state))).toBe('discover: singleton\nname: stem\ncontinuity: stem\n');
    // An edit elsewhere keeps them out; choosing one writes it.
    expect(writeYaml({ ...r.state, ignore: [{ kind: 'files', include: '*.bak', exclude: '', regex: false, recursive: false }] }))
      .toBe("discover: singleton\nignore:\n  - files: '*.bak'\n");
    expect(writeYaml({ ...r.state, name: extractorOfKind(r.state.name, 'basename') })).toBe('discover: singleton\nname: basename\n');
  });

  it.each([
    ['short pattern stays short', 'discover:\n  files: "*.sav"\n', 'discover:\n  files: \'*.sav\'\n'],
    ['a full document', [
      'discover:',
      '  dirs:',
      '    include: slot*',
      '    recursive: true',
      'payload:',
      '  - subtree',
      '  - named: profile.dat',
      '    optional: true',
      '    platform:',
      '      - windows',
      '      - linux',
      'trigger:',
      '  include:',
      '    - files: \'*.sav\'',
      '  exclude: []',
      'ignore:',
      '  - sibling_files:',
      '      include: \\.bak$',
      '      regex: true',
      'name:',
      '  regex:',
      '    from: stem',
      '    pattern: ^(\\w+)',
      '    group: 1',
      'continuity: constant:one',
      '',
    ].join('\n'), null],
  ])('round trip: %s', (_, text, want) => {
    const out = roundTrip(text);
    expect(out.replace('name: stem\ncontinuity: stem\n', '')).toBe(want ?? text);
  });

  it('keeps unknown top-level keys through form edits', () => {
    const r = readYaml('notes: keep me\ndiscover: singleton\n');
    const state = { ...r.state, payload: [{ kind: 'subtree' }] };
    expect(writeDocument(state)).toEqual({ notes: 'keep me', discover: 'singleton', payload: ['subtree'] });
  });

  it('turns a short pattern into a mapping when regex is switched on', () => {
    const s = { ...defaultState(), payload: [{ kind: 'files', include: '*.sav', exclude: '', regex: false, recursive: false }] };
    expect(writeDocument(s).payload).toEqual(['*.sav'].map((p) => ({ files: p })));
    s.payload[0].regex = true;
    expect(writeDocument(s).payload).toEqual([{ files: { include: '*.sav', regex: true } }]);
  });

  it.each([
    ['named with an unknown key', 'payload:\n  - named: a\n    colour: red\n', true],
    ['two kind keys', 'payload:\n  - named: a\n    files: b\n', true],
    ['optional false', 'ignore:\n  - named: a\n    optional: false\n', true],
    ['unknown platform', 'payload:\n  - named: a\n    platform: [beos]\n', true],
    ['text other than subtree', 'payload:\n  - everything\n', true],
    ['bad trigger entry', 'trigger:\n  include:\n    - 5\n', true],
    ['negative group', 'name:\n  regex:\n    pattern: x\n    group: -1\n', true],
    ['regex without pattern', 'continuity:\n  regex:\n    from: stem\n', true],
    ['plain document', 'payload:\n  - subtree\n  - dirs: a\n', false],
    ['unknown name text reads as stem', 'name: whatever\n', false],
  ])('out of form: %s', (_, text, want) => {
    const r = readYaml(text);
    expect(r.ok).toBe(true);
    expect(r.outOfForm).toBe(want);
  });

  it('reads a regex name without from as basename', () => {
    const r = readYaml('name:\n  regex:\n    pattern: ^(\\w+)\n    group: 1\n');
    expect(r.state.name).toEqual({ kind: 'basename', pattern: '^(\\w+)', group: 1 });
  });

  it.each([
    ['a list', '- a\n- b\n', { line: 0, col: 0, message: 'save_layout must be a YAML mapping' }],
    ['a scalar', 'hello\n', { line: 0, col: 0, message: 'save_layout must be a YAML mapping' }],
    ['broken YAML', 'discover: [\n', null],
  ])('reports %s', (_, text, want) => {
    const r = readYaml(text);
    expect(r.ok).toBe(false);
    if (want) expect(r.error).toEqual(want);
    else expect(r.error.message).not.toBe('');
  });

  it('reads an empty document as the default form and {} as body', () => {
    expect(readYaml('').ok).toBe(true);
    expect(bodyJsonOf('')).toBe('{}');
    expect(bodyJsonOf('discover: [')).toBe('');
    expect(seedToYaml('{"discover":"singleton"}')).toBe('discover: singleton\n');
    expect(seedToYaml('not json: [')).toBe('not json: [');
  });
});

describe('form edits', () => {
  it('keeps platforms in order and drops empty ones', () => {
    let c = { kind: 'named', name: 'a' };
    c = togglePlatform(c, 'macos', true);
    c = togglePlatform(c, 'windows', true);
    expect(c.platform).toEqual(['windows', 'macos']);
    c = togglePlatform(togglePlatform(c, 'macos', false), 'windows', false);
    expect('platform' in c).toBe(false);
    expect(setOptional(setOptional(c, true), false)).toEqual({ kind: 'named', name: 'a' });
  });

  it.each([
    [{ kind: 'stem', pattern: 'x', group: 2 }, 'relpath', { kind: 'relpath', pattern: 'x', group: 2 }],
    [{ kind: 'stem', pattern: 'x' }, 'constant', { kind: 'constant', value: '' }],
    [{ kind: 'constant', value: 'v' }, 'basename', { kind: 'basename' }],
    [{ kind: 'stem' }, 'basename', { kind: 'basename' }],
  ])('extractor %o to %s', (e, kind, want) => expect(extractorOfKind(e, kind)).toEqual(want));

  it('pattern and group edits', () => {
    expect(extractorWithPattern({ kind: 'stem', pattern: 'a', group: 1 }, '')).toEqual({ kind: 'stem' });
    expect(extractorWithPattern({ kind: 'stem', group: 1, pattern: 'a' }, 'b')).toEqual({ kind: 'stem', pattern: 'b', group: 1 });
    const e = { kind: 'stem', pattern: 'a', group: 1 };
    expect(extractorWithGroup(e, '')).toEqual({ kind: 'stem', pattern: 'a' });
    expect(extractorWithGroup(e, '-2')).toEqual({ kind: 'stem', pattern: 'a' });
    expect(extractorWithGroup(e, 'x')).toEqual({ kind: 'stem', pattern: 'a' });
    expect(extractorWithGroup(e, '3')).toEqual({ kind: 'stem', pattern: 'a', group: 3 });
  });

  it('labels and explanations', () => {
    expect(labelOf('files', false, 'discover')).toBe('each file matching the pattern (e.g. *.sav) · files');
    expect(labelOf('object', false)).toBe('custom (choose include / exclude) · object (include/exclude)');
    expect(labelOf('stem', true)).toBe('filename without extension');
    const text = withExplanations(writeYaml(defaultState()), defaultState());
    expect(text.split('\n').filter((l) => l.startsWith('# '))).toHaveLength(1 + 1 + 3);
    expect(readYaml(text).state).toMatchObject({ discover: { kind: 'singleton' } });
  });
});
