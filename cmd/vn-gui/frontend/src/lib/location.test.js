import { describe, it, expect } from 'vitest';
import {
  validateLocation, failedPathRules, looksLikeWholePath, abbreviate, buildCandidates, quickPickTemplates,
  portableValues, personalText, kindOfRootPath,
} from './location.js';
import { seedLocation, canSave, savePlan, layoutLabelOf, otherLayouts } from './configure.js';
import { locationChoices, canonicalLayouts, phaseOf, startCall, lastElement, catalogSummary } from './addgame.js';

const loc = (over = {}) => ({ path: { kind: 'dir', value: '{HOME}/s' }, platform: ['linux'], debounceSeconds: 0, compatibleLayoutIds: [], ...over });

describe('location validation and rules', () => {
  it.each([
    [loc(), {}],
    [loc({ path: { kind: 'dir', value: '  ' } }), { path: 'Path is required.' }],
    [loc({ platform: [] }), { platform: 'Pick at least one platform.' }],
    [loc({ platform: ['linux', 'beos'] }), { platform: 'Unknown platform: beos. Allowed: linux, windows, macos.' }],
    [loc({ debounceSeconds: -1 }), { debounceSeconds: 'Debounce seconds must be 0 or greater.' }],
    [loc({ compatibleLayoutIds: [3, 0] }), { compatibleLayoutIds: 'Layout id at position 1 must be > 0.' }],
  ])('%o', (state, want) => expect(validateLocation(state)).toEqual(want));

  it.each([
    ['{HOME}/saves', []],
    ['C:\\Users\\me', ['drive-letter', 'placeholder']],
    ['\\\\server\\share\\{HOME}', ['hostname']],
    ['/home/me/saves', ['placeholder']],
    ['{HOME}/../x', ['path-traversal']],
  ])('path rules of %s', (p, want) => expect(failedPathRules(p)).toEqual(want));

  it.each([
    ['/home/me', true], ['  ~/x ', true], ['\\\\srv\\x', true], ['C:\\x', true], ['d:/x', true],
    ['{HOME}/x', false], ['', false], ['saves', false],
  ])('whole path %j', (t, want) => expect(looksLikeWholePath(t)).toBe(want));

  it.each([
    ['', ''],
    ['abc', 'abc'],
    ['/home/me', '~'],
    ['/home/me/.local/share/Steam/userdata', '…/Steam/userdata'],
    ['/home/mercury/x', '/home/mercury/x'],
    ['/a/b/c/d', '/a/b/c/d'],
  ])('abbreviates %j', (v, want) => expect(abbreviate(v, '/home/me')).toBe(want));

  it('orders candidates by existence, then weight, then row', () => {
    const templates = quickPickTemplates('Door');
    expect(templates[1].template).toBe('{LOCALAPPDATA}/Door');
    expect(templates.filter((t) => t.template.includes('<'))).toEqual([]);
    expect(quickPickTemplates('Door', 'Acme')[2].template).toBe('{LOCALAPPDATA}/Acme/Door');
    const results = templates.map((t) => ({ resolvable: true, exists: t.index === 5, resolved_path: '/x' }));
    results.length = templates.length - 1; // rows past the reply count as not resolvable
    const c = buildCandidates(templates, results);
    expect(c[0].label).toBe('Documents');
    expect(c[1].label).toBe('Game install folder');
    expect(c.at(-1).resolution.resolvable).toBe(false);
    expect(kindOfRootPath('{HOME}/save.dat')).toBe('file');
    expect(kindOfRootPath('{HOME}/saves')).toBe('dir');
  });

  const result = (over = {}) => ({ template: '{HOME}/x', contributable: true, residual: [], suggestionResidual: [], ...over });
  it.each([
    ['never disables everything', { setting: 'never' }, { disabled: true, checked: false, note: 'Disabled by Settings → Contributions.' }],
    ['a literal path', { path: { kind: 'dir', value: '/home/me/x' }, resultFor: '/home/me/x' }, { disabled: true, makePortable: true, note: 'Make the path portable first to recommend it.' }],
    ['a portable contributable path', {}, { disabled: false, checked: true, recommend: true, note: 'Anonymized template only · no username, IDs, or files. Default from Settings → Contributions.' }],
    ['a username under when_anonymized', { result: result({ template: '{HOME}/me/x', contributable: false, residual: [{ kind: 'username', value: 'me' }] }) }, { disabled: true, personal: [{ kind: 'username', value: 'me' }] }],
    ['a username under always', { setting: 'always', result: result({ contributable: false, residual: [{ kind: 'username', value: 'me' }] }) }, { disabled: false, checked: true, note: 'Default from Settings → Contributions.' }],
    ['a touched checkbox', { touched: true, checkbox: false }, { checked: false, recommend: false }],
  ])('portable values: %s', (_, over, want) => {
    const input = { path: { kind: 'dir', value: '{HOME}/x' }, result: result(), resultFor: '{HOME}/x', beforeRewrite: null, setting: 'when_anonymized', checkbox: false, touched: false, ...over };
    expect(portableValues(input)).toMatchObject(want);
  });

  it('names personal details', () => {
    expect(personalText([{ kind: 'steam_id', value: '42' }, { kind: 'username', value: 'me' }])).toBe('Steam ID 42 and username me');
  });
});

describe('configure', () => {
  const catalogGame = { commonSaveRoots: [
    { platform: 'windows', path: 'W', layoutId: '4', layoutVersion: 1, layoutName: 'Main' },
    { platform: 'linux', path: '{HOME}/g/save.dat', layoutId: '4', layoutVersion: 2, layoutName: 'Main' },
    { platform: 'linux', path: 'L2', layoutId: '5', layoutVersion: 1, layoutName: '' },
  ] };
  const seedState = { locationKind: 'local', layoutSource: 'canonical', layoutId: '4', layoutVersion: 2, path: { dirs: '*' }, platform: [], debounceSeconds: 5, compatibleLayoutIds: ['9', '3'], expansionOverrides: [{ key: 'GAME_DIR', value: '/g' }] };

  it.each([
    ['from scratch', { context: 'edit', fromScratch: true, seedPath: '/r', runtimeGOOS: 'linux' }, { path: { kind: 'dir', value: '/r' }, platform: ['linux'] }],
    ['a catalog location', { context: 'edit', seedState: { ...seedState, locationKind: 'canonical' }, catalogGame, runtimeGOOS: 'linux' }, { path: { kind: 'file', value: '{HOME}/g/save.dat' } }],
    ['no root for the platform', { context: 'edit', catalogGame, runtimeGOOS: 'macos' }, { path: { kind: 'dir', value: '' }, platform: ['macos'] }],
    ['a local location', { context: 'edit', seedState, runtimeGOOS: 'linux' }, { path: { kind: 'dirs', value: '*' }, platform: ['linux'], debounceSeconds: 5, compatibleLayoutIds: [3, 9] }],
  ])('seeds the location: %s', (_, route, want) => expect(seedLocation(route)).toMatchObject(want));

  it('labels the layout and lists the other layouts', () => {
    expect(layoutLabelOf({ context: 'edit', seedState, catalogGame })).toBe('Main v1');
    expect(layoutLabelOf({ context: 'edit', seedState: { ...seedState, layoutSource: 'proposal' } })).toBe('Custom layout');
    expect(layoutLabelOf({ context: 'new-monitoring', pickedLayout: { label: '' } })).toBe('Layout');
    expect(otherLayouts({ context: 'edit', seedState, catalogGame })).toEqual([{ layoutId: 5, layoutVersion: 1 }]);
  });

  const layout = (over = {}) => ({ name: 'Fork of  v2', bodyJson: '{"discover":"singleton"}', valid: true, dirty: false, ...over });
  const edit = { context: 'edit', forkSource: { layout_id: 4, layout_version: 2 } };
  const picked = { context: 'new-monitoring', gameDir: '/g', pickedLocation: { kind: 'canonical', path: '/p', template: '{HOME}/p', locationId: 8 }, pickedLayout: { kind: 'canonical', layoutId: 4, layoutVersion: 2 } };
  it.each([
    ['only the layout', edit, { layout: layout({ dirty: true }) }, 'CreateLayoutProposal', [1, 'Fork of  v2', '{"discover":"singleton"}', 4, 2], 'Layout proposal saved'],
    ['only the location, relocating', edit, { locDirty: true, relocating: true }, 'CreateLocalLocation', [1, 'dir', '{HOME}/s', ['linux'], 0, [], '', 0, 0, '/r', '/g'], 'Monitoring relocated'],
    ['only the debounce', edit, { locDirty: true }, 'CreateLocalLocation', null, 'Local location saved'],
    ['both', edit, { layout: layout({ dirty: true }), locDirty: true }, 'RelocateAndProposeLayout', [1, 'Fork of  v2', '{"discover":"singleton"}', 4, 2, 'dir', '{HOME}/s', ['linux'], 0, [], '/r', '/g'], 'Changes saved'],
    ['new monitoring, untouched catalog location', picked, {}, 'MonitorGame', [1, 'canonical', 8, '', 'canonical', 4, 2, '/p', '{HOME}/p', '/g'], 'Now monitoring'],
    ['new monitoring, changed location', picked, { locDirty: true }, 'CreateLocalLocation', [1, 'dir', '{HOME}/s', ['linux'], 0, [], 'canonical', 4, 2, '/r', '/g'], 'Now monitoring'],
    ['from scratch', { context: 'edit', fromScratch: true }, { layout: layout({ name: ' Mine ' }) }, 'AuthorLayoutForNewMonitoring', [1, 'Mine', '{"discover":"singleton"}', 'dir', '{HOME}/s', ['linux'], 0, [], '/r', '/g'], 'Now monitoring'],
  ])('save routing: %s', (_, route, over, method, args, toast) => {
    const plan = savePlan({ route, gameId: 1, layout: layout(), loc: loc(), locDirty: false, relocating: false, resolved: '/r', gameDir: '/g', ...over });
    expect(plan.method).toBe(method);
    if (args) expect(plan.args).toEqual(args);
    expect(plan.toast).toBe(toast);
  });

  it.each([
    ['nothing changed', edit, {}, false],
    ['a changed layout without a name', edit, { layout: layout({ dirty: true, name: ' ' }) }, false],
    ['a changed invalid location', edit, { locDirty: true, loc: loc({ platform: [] }) }, false],
    ['a changed valid location', edit, { locDirty: true }, true],
    ['while saving', edit, { locDirty: true, saving: true }, false],
    ['new monitoring with a valid location', picked, {}, true],
    ['from scratch with an invalid layout', { fromScratch: true }, { layout: layout({ valid: false }) }, false],
  ])('can save: %s', (_, route, over, want) => {
    expect(canSave({ route, saving: false, layout: layout(), loc: loc(), locDirty: false, ...over })).toBe(want);
  });
});

describe('add game', () => {
  const sp = (path, exists, locationId, layoutId, layoutVersion = 1) => ({ path, exists, locationId, layoutId, layoutVersion, layoutName: '', template: `{X}${path}`, saveLayoutJson: '' });

  it('builds location choices in order and keys', () => {
    const c = locationChoices(
      [sp('/a', true, 1, 2), sp('/skip', true, 0, 2)],
      [{ proposalId: 5, template: '{HOME}/t', resolvedPath: '', exists: false }],
      ['/mine'],
    );
    expect(c.map((x) => [x.key, x.path, x.exists])).toEqual([['c:/a', '/a', true], ['p:5:t', '{HOME}/t', false], ['u:/mine', '/mine', true]]);
  });

  it('takes distinct canonical layouts from the catalog, else from the save paths', () => {
    const fromPaths = canonicalLayouts(null, [sp('/a', true, 1, 2), sp('/b', true, 1, 2), sp('/c', true, 1, 0), sp('/d', true, 1, 3, 4)]);
    expect(fromPaths.map((l) => [l.key, l.label, l.tag])).toEqual([['2:1', '<unnamed-1>', 'catalog · v1'], ['3:4', '<unnamed-2>', 'catalog · v4']]);
    const fromCatalog = canonicalLayouts({ commonSaveRoots: [{ layoutId: '7', layoutVersion: 1, layoutName: 'Main' }] }, [sp('/a', true, 1, 2)]);
    expect(fromCatalog.map((l) => l.label)).toEqual(['Main']);
  });

  it.each([
    [{ selected: true, resolving: false, layoutChoiceCount: 0 }, 'create-layout'],
    [{ selected: true, resolving: true, layoutChoiceCount: 0 }, 'need-location'],
    [{ selected: true, resolving: false, layoutChoiceCount: 1, locationKey: 'c:/a' }, 'need-layout'],
    [{ selected: true, resolving: false, layoutChoiceCount: 1, locationKey: 'c:/a', layoutKey: '2:1' }, 'start'],
  ])('phase %o', (s, want) => expect(phaseOf(s)).toBe(want));

  it('starts a custom folder with only the current platform, no debounce and no compatible layouts', () => {
    expect(startCall({ gameId: 3, gameDir: '', platform: 'linux', location: { kind: 'custom', path: '/m' }, layout: { kind: 'proposal', proposalId: 9 } }))
      .toEqual(['CreateLocalLocation', 3, 'dir', '/m', ['linux'], 0, [], 'proposal', 9, 0, '/m', '']);
    expect(startCall({ gameId: 3, gameDir: '/g', platform: '', location: { kind: 'proposal', proposalId: 5, resolvedPath: '/r', template: '{T}' }, layout: { kind: 'canonical', layoutId: 2, layoutVersion: 1 } }))
      .toEqual(['MonitorGame', 3, 'proposal', 5, '', 'canonical', 2, 1, '/r', '{T}', '/g']);
  });

  it('names folders and summarises a catalog match', () => {
    expect(lastElement('C:\\Games\\Door\\')).toBe('Door');
    expect(lastElement('/games/door//')).toBe('door');
    expect(catalogSummary({ platforms: ['linux', 'windows'], commonSaveRoots: [{ locationId: '1', layoutId: '2' }, { locationId: '3', layoutId: '2' }, { locationId: '0', layoutId: '0' }] }))
      .toBe('linux, windows · 2 locations · 1 layout');
  });
});
