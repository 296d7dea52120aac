import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startBrowser, openPage, signedIn, deferred, settled } from './harness.js';

let env;
beforeAll(async () => (env = await startBrowser()));
afterAll(async () => env?.close());

const alpha = { game_id: 7, game_name: 'Alpha', save_count: 1, monitored_location: '/home/u/alpha', saves: [{ save_id: 's', save_name: 'Slot', is_monitored: true }] };
const layoutState = {
  game_id: 7, layout_source: 'canonical', layout_id: 3, layout_version: 2, location_kind: 'local', location_uuid: 'u1',
  path: { Path: { Dir: '{HOME}/alpha' } }, platform: ['linux'], body: '{"discover":"singleton","name":"stem","continuity":"stem"}',
};
const preview = (name) => ({ resolved_root: '/home/u/alpha', saves: [{ name, relpath: name, files: [{ path: `${name}.sav`, captured: true }], total_files: 1 }], total_saves: 1, colliding_identities: [] });

// The lookups the editors make, answered plainly; a test overrides what it looks at.
const editorStubs = (extra = {}) => ({
  ResolveLocationTokens: (list) => list.map((token) => ({ token, value: token === 'HOME' ? '/home/u' : '', resolvable: token === 'HOME' })),
  ResolveLocationTemplates: (list) => list.map(() => ({ resolved_path: '', exists: false, resolvable: false })),
  ResolveLocationTemplate: (t) => ({ resolved_path: t.replace('{HOME}', '/home/u'), exists: true, resolvable: true }),
  GetAutoContribute: () => 'when_anonymized',
  Parametrize: (p) => ({ template: p, contributable: true, residual: null, suggestionResidual: null }),
  PreviewLayoutDiscover: () => preview('Slot1'),
  ValidateSaveLayout: () => null,
  ...extra,
});

async function openConfigure(extra = {}) {
  const p = await openPage(env, signedIn([alpha], {
    GetMonitoredGame: () => ({ game: alpha }),
    GetLayoutState: () => layoutState,
    GetCatalogGame: () => ({ game: { game_id: 7, game_name: 'Alpha' } }),
    ...editorStubs(extra),
  }));
  const { page } = p;
  await page.getByRole('button', { name: /Alpha/ }).first().click();
  await page.getByRole('button', { name: 'Configure' }).click();
  await page.getByRole('heading', { name: 'Configure' }).waitFor();
  await expect.poll(() => page.getByLabel('Layout name').inputValue()).toBe('Fork of Alpha v2');
  return p;
}

const yamlPane = (page) => page.locator('[data-testid="yaml-pane"] .cm-content');

async function replaceYaml(page, text) {
  await yamlPane(page).click();
  await page.keyboard.press('Control+a');
  await page.keyboard.insertText(text);
}

describe('configure', () => {
  // Each row changes something and saves; the row says which call goes out and what the user sees.
  const routing = [
    {
      name: 'only the layout',
      change: async (page) => page.getByLabel('Save name', { exact: true }).selectOption('basename'),
      method: 'CreateLayoutProposal',
      args: [7, 'Fork of Alpha v2', '{"discover":"singleton","name":"basename","continuity":"stem"}', 3, 2],
      toast: 'Layout proposal saved',
    },
    {
      name: 'only the path, after the relocate question',
      change: async (page) => {
        await page.getByRole('button', { name: 'Edit' }).last().click();
        await page.getByLabel('Path template').fill('{HOME}/elsewhere');
      },
      relocate: true,
      resolved: '/home/u/elsewhere',
      method: 'CreateLocalLocation',
      args: [7, 'dir', '{HOME}/elsewhere', ['linux'], 0, [], '', 0, 0, '/home/u/elsewhere', ''],
      toast: 'Monitoring relocated',
    },
    {
      name: 'only the debounce',
      change: async (page) => {
        await page.getByRole('button', { name: 'Edit' }).last().click();
        await page.getByLabel('Debounce in seconds').fill('15');
      },
      resolved: '/home/u/alpha',
      method: 'CreateLocalLocation',
      args: [7, 'dir', '{HOME}/alpha', ['linux'], 15, [], '', 0, 0, '/home/u/alpha', ''],
      toast: 'Local location saved',
    },
  ];

  it.each(routing)('saves $name', async (c) => {
    const p = await openConfigure({ CreateLayoutProposal: () => layoutState, CreateLocalLocation: () => layoutState });
    const { page } = p;
    await c.change(page);
    // A location goes out with the resolved path that the page shows: wait for the one it resolves.
    if (c.resolved) {
      const shown = page.locator('.row', { hasText: 'Save location' }).locator('.mono');
      await expect.poll(() => shown.textContent()).toBe(c.resolved);
    }
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    if (c.relocate) {
      await page.getByRole('dialog', { name: 'Relocate save folder?' }).waitFor();
      await p.shot('configure-relocate');
      await page.getByRole('button', { name: 'Relocate' }).click();
    }
    await page.getByText(c.toast).waitFor();
    expect(p.callsOf(c.method)).toEqual([c.args]);
    await p.close();
  });

  it("keeps keys an existing layout lacks out of it, and warns when the save ids would change", async () => {
    const bare = { ...layoutState, body: '{"discover":"singleton"}' };
    const p = await openConfigure({
      GetLayoutState: () => bare,
      GetMonitoredGame: () => ({ game: { ...alpha, saves: [{ save_id: 'main', save_name: 'main', is_monitored: true }] } }),
      PreviewLayoutDiscover: (root, body) => {
        const named = 'name' in JSON.parse(body) || 'continuity' in JSON.parse(body);
        return { ...preview('Slot1'), saves: [{ save_id: named ? 'alpha' : 'main', name: named ? 'alpha' : 'main', relpath: '', files: [], total_files: 0 }] };
      },
      CreateLayoutProposal: () => bare,
    });
    const { page } = p;
    expect(await yamlPane(page).textContent()).not.toContain('name:');
    // An edit of another key keeps them out.
    const ignore = page.locator('fieldset', { hasText: 'Ignore' });
    await ignore.getByRole('button', { name: /· files$/ }).click();
    await ignore.locator('label', { hasText: 'include' }).locator('input').fill('*.bak');
    await page.getByText('main', { exact: true }).waitFor();
    expect(await page.getByText('Save ids change').count()).toBe(0);
    // Naming the save after the folder renames it: the preview says so.
    await page.getByLabel('Save name', { exact: true }).selectOption('relpath');
    await page.getByText('Save ids change').waitFor();
    await page.getByText("This layout names saves alpha; the game's saves are main. Saving starts a new history for each new id.").waitFor();
    await p.shot('configure-save-ids-change');
    await page.getByLabel('Save name', { exact: true }).selectOption('stem');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Layout proposal saved').waitFor();
    expect(p.callsOf('CreateLayoutProposal')[0][2]).toBe('{"discover":"singleton","ignore":[{"files":"*.bak"}],"name":"stem"}');
    await p.close();
  });

  it("draws fields, boxes and small buttons in the page's own style", async () => {
    // "Recommend to others" is checked once the lookup answers that the path can be shared: it is
    // held until the unchecked box has been looked at.
    const held = [];
    let released = false;
    const answer = (t) => ({ template: t, contributable: true, residual: null, suggestionResidual: null });
    const p = await openConfigure({ Parametrize: (t) => {
      if (released) return answer(t);
      const d = deferred();
      held.push(() => d.resolve(answer(t)));
      return d.promise;
    } });
    const { page } = p;
    const style = (locator, ...props) => locator.evaluate((el, names) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    }, props);
    expect(await style(page.getByRole('button', { name: 'Edit' }).last(), 'white-space')).toEqual({ 'white-space': 'nowrap' });
    expect(await style(page.getByRole('button', { name: 'Save', exact: true }), 'white-space')).toEqual({ 'white-space': 'nowrap' });
    await page.getByRole('button', { name: 'Edit' }).last().click();
    expect((await style(page.getByLabel('Path template'), 'font-family'))['font-family']).toContain('IBM Plex Mono');
    const recommend = page.getByRole('checkbox', { name: 'Recommend to others' });
    const box = () => style(recommend, 'appearance', 'background-color', 'border-top-color');
    await expect.poll(() => held.length).toBeGreaterThan(0);
    expect(await recommend.isChecked()).toBe(false);
    expect(await box()).toEqual({ appearance: 'none', 'background-color': 'rgb(26, 26, 40)', 'border-top-color': 'rgb(58, 58, 82)' });
    released = true;
    held.forEach((release) => release());
    await expect.poll(() => recommend.isChecked()).toBe(true);
    expect(await box()).toEqual({ appearance: 'none', 'background-color': 'rgb(240, 160, 48)', 'border-top-color': 'rgb(240, 160, 48)' });
    await p.close();
  });

  it('shows a failed save in the footer and stays', async () => {
    const p = await openConfigure({ CreateLayoutProposal: () => { throw { code: 'INVALID_ARGUMENT', message: 'payload.0 — bad clause' }; } });
    const { page } = p;
    await page.getByLabel('Save name', { exact: true }).selectOption('relpath');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    // In the footer, and by the Save button, which may be far above it.
    await page.locator('.footer').getByText('payload.0 — bad clause').waitFor();
    expect(await page.locator('.header').getByRole('alert').textContent()).toBe('payload.0 — bad clause');
    await p.shot('configure-save-failed');
    expect(await page.getByRole('heading', { name: 'Configure' }).count()).toBe(1);
    await p.close();
  });

  it('asks before Escape in the YAML pane drops unsaved edits', async () => {
    const p = await openConfigure();
    const { page } = p;
    await replaceYaml(page, 'discover: singleton\nname: relpath\n');
    await page.getByRole('button', { name: 'Save', exact: true }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Discard Changes?' }).waitFor();
    await p.shot('configure-discard');
    // Escape closes the dialog and keeps the edits.
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await yamlPane(page).textContent()).toContain('name: relpath');
    await yamlPane(page).click();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').getByRole('button', { name: 'Discard' }).click();
    await page.getByRole('heading', { name: 'Alpha' }).waitFor();
    await p.close();
  });

  it('leaves no guard behind: Escape goes back after a saved edit', async () => {
    const p = await openConfigure({ CreateLayoutProposal: () => layoutState });
    const { page } = p;
    await page.getByLabel('Save name', { exact: true }).selectOption('basename');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('heading', { name: 'Alpha' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await p.close();
  });

  it('goes straight back on Escape in the YAML pane without edits', async () => {
    const p = await openConfigure();
    await yamlPane(p.page).click();
    await p.page.keyboard.press('Escape');
    await p.page.getByRole('heading', { name: 'Alpha' }).waitFor();
    await p.close();
  });

  it('marks YAML errors, pauses the form and names the error in the footer', async () => {
    const p = await openConfigure();
    const { page } = p;
    await replaceYaml(page, '- a\n- b\n');
    await page.locator('.footer').getByText('YAML parse error: line 1 col 1 — save_layout must be a YAML mapping').waitFor();
    expect(await page.locator('.header').getByRole('alert').textContent()).toContain('YAML parse error: line 1 col 1');
    await page.getByText('YAML has errors — form is paused').waitFor();
    // The preview says why it is empty, rather than promising saves later.
    await page.getByText("The preview returns once the layout's YAML reads again.").waitFor();
    expect(await page.getByText('Saves appear once monitoring starts.').count()).toBe(0);
    expect(await page.getByLabel('Save name', { exact: true }).isDisabled()).toBe(true);
    await p.shot('configure-yaml-error');
    await replaceYaml(page, 'discover: singleton\npayload:\n  - named: a\n    colour: red\n');
    await page.getByText('This layout uses features not yet supported in the form — edit YAML').waitFor();
    await p.close();
  });

  it('validates only the latest body and shows the validator text', async () => {
    const replies = [];
    const p = await openConfigure({ ValidateSaveLayout: (body) => {
      const d = deferred();
      replies.push({ body, d });
      return d.promise;
    } });
    const { page } = p;
    await expect.poll(() => replies.length).toBe(1);
    await page.getByLabel('Save name', { exact: true }).selectOption('basename');
    await expect.poll(() => replies.length).toBe(2);
    replies[1].d.reject({ code: 'INVALID_ARGUMENT', message: 'name — too clever' });
    await page.locator('.footer').getByText('name — too clever').waitFor();
    replies[0].d.resolve(null);
    await page.waitForTimeout(300);
    expect(await page.locator('.footer').getByText('name — too clever').count()).toBe(1);
    await p.close();
  });

  it('ignores a preview that arrives after a newer one', async () => {
    const pending = [];
    const p = await openConfigure({ PreviewLayoutDiscover: (root, body) => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    } });
    const { page } = p;
    await expect.poll(() => pending.length).toBe(1);
    await page.getByLabel('Save name', { exact: true }).selectOption('basename');
    await expect.poll(() => pending.length).toBe(2);
    pending[1].resolve(preview('Newer'));
    await page.getByText('Newer.sav').waitFor();
    pending[0].resolve(preview('Older'));
    await page.waitForTimeout(300);
    expect(await page.getByText('Older.sav').count()).toBe(0);
    await p.shot('configure-preview');
    await p.close();
  });

  it('lists likely save locations, found ones first, and takes one as the path', async () => {
    const p = await openConfigure({
      ResolveLocationTemplates: (list) => list.map((t) => ({ resolved_path: '/x', resolvable: !t.startsWith('{GAME_DIR}'), exists: t === '{MY_DOCUMENTS}/Alpha' })),
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Edit' }).last().click();
    await page.getByRole('button', { name: 'Suggestions ▾' }).click();
    const items = page.getByRole('list', { name: 'Likely save locations' }).getByRole('button');
    // Ten: the by-publisher rows need a publisher, and none is known.
    await expect.poll(() => items.count()).toBe(10);
    expect(await page.getByRole('list', { name: 'Likely save locations' }).textContent()).not.toContain('<Publisher>');
    expect(await items.nth(0).getAttribute('title')).toBe('{MY_DOCUMENTS}/Alpha');
    expect(await items.nth(1).getAttribute('title')).toBe('{GAME_DIR}');
    expect(await items.nth(2).getAttribute('title')).toBe('{LOCALAPPDATA}/Alpha');
    expect(await items.nth(1).textContent()).toContain('unavailable');
    expect(await items.last().textContent()).toContain('missing');
    await p.shot('configure-suggestions');
    await items.nth(0).click();
    await expect.poll(() => page.getByLabel('Path template').inputValue()).toBe('{MY_DOCUMENTS}/Alpha');
    await p.close();
  });

  it('adopts a pasted whole path as a portable template and reverts it', async () => {
    const p = await openConfigure({
      Parametrize: (path) => (path.startsWith('/home/u') ? { template: path.replace('/home/u', '{HOME}'), contributable: true, residual: null, suggestionResidual: null } : { template: path, contributable: true }),
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Edit' }).last().click();
    const field = page.getByLabel('Path template');
    await field.focus();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text', '  /home/u/games/alpha  ');
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => field.inputValue()).toBe('{HOME}/games/alpha');
    await page.getByText('Path made portable.').waitFor();
    await p.shot('configure-location');
    await page.getByRole('button', { name: 'Revert to literal' }).click();
    await expect.poll(() => field.inputValue()).toBe('/home/u/games/alpha');
    await page.getByText('Make the path portable first to recommend it.').waitFor();
    await p.close();
  });
});

describe('add game', () => {
  const found = { platform_kind: 'steam', platform_id: '10', game_id: 21, game_name: 'Door', game_dir: '/games/Door' };
  const savePath = (path, exists, extra = {}) => ({ path, exists, save_layout_json: '{"discover":"singleton"}', location_id: 5, layout_id: 6, layout_version: 1, layout_name: 'Main', template: '{HOME}/door', ...extra });

  async function openAddGame(extra, options) {
    const p = await openPage(env, signedIn([], { ...editorStubs(), GetLayoutState: () => layoutState, GetCatalogGame: () => ({}), ListLayoutProposals: () => ({}), ...extra }), options);
    await p.page.getByText('No games monitored yet.').waitFor();
    await p.page.getByRole('button', { name: 'Add Your First Game' }).click();
    await p.page.getByRole('heading', { name: 'Add Game' }).waitFor();
    return p;
  }

  it('selects the one scanned game, picks its location and layout, and starts monitoring', async () => {
    const p = await openAddGame({
      ScanInstalledGames: () => [found, { platform_kind: 'gog', game_id: 22, game_name: 'Other', game_dir: '/games/Other', already_monitored: true }],
      ResolveSavePaths: () => ({ save_paths: [savePath('/home/u/door', true), savePath('/mnt/gone', false, { location_id: 9 })] }),
      MonitorGame: () => null,
      GetMonitoredGame: () => ({ game: { game_id: 21, game_name: 'Door' } }),
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Scan for Installed Games' }).click();
    await page.getByText('Scan results · 2 games found').waitFor();
    await page.getByText('not found').waitFor();
    expect(await page.getByRole('button', { name: /Other/ }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Start Monitoring' }).waitFor();
    await p.shot('add-game-start');
    await page.getByRole('button', { name: 'Start Monitoring' }).click();
    await page.getByRole('heading', { name: 'Door' }).waitFor();
    expect(p.callsOf('MonitorGame')).toEqual([[21, 'canonical', 5, '', 'canonical', 6, 1, '/home/u/door', '{HOME}/door', '/games/Door']]);
    await p.close();
  });

  it('offers only "Create a layout" for a game without layouts and opens the editor', async () => {
    const p = await openAddGame({
      ListCatalogGames: () => ({ games: [{ game_id: 30, game_name: 'Bare' }] }),
      ResolveSavePaths: () => ({ save_paths: null, location_proposals: null }),
    });
    const { page } = p;
    await page.getByPlaceholder('or search the catalog...').fill('bare');
    await page.getByRole('button', { name: /Bare/ }).click();
    await page.getByText('No layouts yet. Create one to start monitoring.').waitFor();
    // The add links sit at the start of their column, not stretched across it.
    for (const name of ['+ add custom path', '+ add custom layout']) {
      const [link, column] = await page.getByRole('button', { name }).evaluate((el) => [el.getBoundingClientRect().width, el.parentElement.getBoundingClientRect().width]);
      expect(link).toBeLessThan(column / 2);
    }
    expect(await page.getByRole('button', { name: 'Create a layout' }).isEnabled()).toBe(true);
    await p.shot('add-game-create-layout');
    await page.getByRole('button', { name: 'Create a layout' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await expect.poll(() => page.getByLabel('Layout name').inputValue()).toBe('custom layout');
    // A new layout is seeded with the defaults its form shows, in its YAML too, so the save ids it
    // previews do not change at the first edit of the form.
    await expect.poll(() => yamlPane(page).textContent()).toContain('name: stem');
    expect(await yamlPane(page).textContent()).toContain('continuity: stem');
    await p.close();
  });

  it('applies only the reply for the game chosen last', async () => {
    const slow = deferred();
    const p = await openAddGame({
      ListCatalogGames: () => ({ games: [{ game_id: 40, game_name: 'First' }, { game_id: 41, game_name: 'Second' }] }),
      ResolveSavePaths: (id) => (id === 40 ? slow.promise : { save_paths: [savePath('/home/u/second', true)] }),
    });
    const { page } = p;
    await page.getByPlaceholder('or search the catalog...').fill('game');
    await page.getByRole('button', { name: /First/ }).click();
    await page.getByRole('button', { name: /Second/ }).click();
    await page.getByText('/home/u/second').waitFor();
    slow.resolve({ save_paths: [savePath('/home/u/first', true)] });
    await page.waitForTimeout(300);
    expect(await page.getByText('/home/u/first').count()).toBe(0);
    await page.getByText('/home/u/second').waitFor();
    await p.close();
  });

  it('adds a discovered install to the catalog, then selects it', async () => {
    const p = await openAddGame({
      ScanInstalledGames: () => [{ platform_kind: 'steam', platform_id: '99', game_dir: '/games/New Game/', missing_from_catalog: true }],
      MintCatalogGameFromDiscovery: () => ({ game_id: 50, created: true }),
      ResolveSavePaths: () => ({ save_paths: [savePath('/home/u/new', true)] }),
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Scan for Installed Games' }).click();
    await page.getByText('Click to add this game to the catalog.').click();
    const dialog = page.getByRole('dialog', { name: 'Add to catalog' });
    await dialog.waitFor();
    expect(await dialog.getByLabel('Name').inputValue()).toBe('New Game');
    await dialog.getByLabel('Name').fill('   ');
    expect(await dialog.getByRole('button', { name: 'Add' }).isDisabled()).toBe(true);
    await dialog.getByLabel('Name').fill('New Game');
    await p.shot('add-to-catalog');
    await dialog.getByLabel('Name').press('Enter');
    await page.getByText('Added "New Game" to the catalog').waitFor();
    expect(p.callsOf('MintCatalogGameFromDiscovery')).toEqual([['steam', '99', '/games/New Game/', 'New Game', '']]);
    await page.getByText('/home/u/new').waitFor();
    // The row is in the catalog now.
    expect(await page.getByText('not in catalog').count()).toBe(0);
    expect(await page.getByText('Click to add this game to the catalog.').count()).toBe(0);
    await p.close();
  });

  it.each([
    { name: 'an untouched catalog location', change: async () => {}, method: 'MonitorGame', args: [21, 'canonical', 5, '', 'canonical', 6, 1, '/home/u/door', '{HOME}/door', '/games/Door'] },
    {
      name: 'a changed location',
      change: async (page) => page.getByLabel('Debounce in seconds').fill('9'),
      method: 'CreateLocalLocation',
      args: [21, 'dir', '/home/u/door', ['linux'], 9, [], 'canonical', 6, 1, '/home/u/door', '/games/Door'],
    },
  ])('configures new monitoring with $name', async (c) => {
    const p = await openAddGame({
      ScanInstalledGames: () => [found],
      ResolveSavePaths: () => ({ save_paths: [savePath('/home/u/door', true)] }),
      ResolveLocationTemplate: (t) => ({ resolved_path: t, exists: true, resolvable: true }),
      MonitorGame: () => null,
      CreateLocalLocation: () => ({ game_id: 21, location_kind: 'local', location_uuid: 'u9' }),
      GetMonitoredGame: () => ({ game: { game_id: 21, game_name: 'Door' } }),
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Scan for Installed Games' }).click();
    await page.getByRole('button', { name: 'Configure…' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.getByText('Slot1.sav').waitFor();
    await p.shot('configure-new-monitoring');
    await c.change(page);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Now monitoring').waitFor();
    await page.getByRole('heading', { name: 'Door' }).waitFor();
    expect(p.callsOf(c.method)).toEqual([c.args]);
    await p.close();
  });

  it('ends a running scan even when the search box is cleared meanwhile', async () => {
    const scan = deferred();
    const p = await openAddGame({ ScanInstalledGames: () => scan.promise }, { clock: true });
    const { page } = p;
    await page.getByRole('button', { name: 'Scan for Installed Games' }).click();
    await page.getByRole('button', { name: 'Scanning...' }).waitFor();
    // The page's clock stands still between the two edits: the search is cleared before it would
    // be sent, however slowly a loaded machine types.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByPlaceholder('or search the catalog...').fill('d');
    await page.getByPlaceholder('or search the catalog...').fill('');
    await page.clock.runFor(600);
    scan.resolve([found]);
    await page.getByText('Scan results · 1 game found').waitFor();
    expect(await page.getByRole('button', { name: 'Scan for Installed Games' }).isEnabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Browse for Game Directory' }).isEnabled()).toBe(true);
    await p.close();
  });

  it('shows the same search and choice again when coming back from Configure', async () => {
    const p = await openAddGame({
      ListCatalogGames: () => ({ games: [{ game_id: 21, game_name: 'Door' }, { game_id: 22, game_name: 'Doorway' }] }),
      ResolveSavePaths: () => ({ save_paths: [savePath('/home/u/door', true)] }),
    });
    const { page } = p;
    await page.getByPlaceholder('or search the catalog...').fill('door');
    await page.getByRole('button', { name: /Doorway/ }).click();
    await page.getByRole('button', { name: 'Configure…' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('heading', { name: 'Add Game' }).waitFor();
    expect(await page.getByPlaceholder('or search the catalog...').inputValue()).toBe('door');
    expect(await page.locator('button.item.selected').textContent()).toContain('Doorway');
    expect(await page.getByRole('radio', { name: /\/home\/u\/door/ }).isChecked()).toBe(true);
    expect(await page.getByRole('button', { name: 'Start Monitoring' }).isEnabled()).toBe(true);
    // A fresh visit starts afresh.
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Add Game' }).first().click();
    await page.getByRole('heading', { name: 'Add Game' }).waitFor();
    expect(await page.getByPlaceholder('or search the catalog...').inputValue()).toBe('');
    await p.close();
  });

  it('sends no search when the text is cleared within 300 ms', async () => {
    const p = await openAddGame({ ListCatalogGames: () => ({ games: [] }) }, { clock: true });
    const { page } = p;
    // The page's clock stands still between the two edits, however slowly the machine types them.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByPlaceholder('or search the catalog...').fill('do');
    await page.getByPlaceholder('or search the catalog...').fill('');
    await page.clock.runFor(600);
    await settled(page);
    expect(p.callsOf('ListCatalogGames')).toEqual([]);
    await page.getByText('Click "Scan for Installed Games" to discover games, or search the catalog.').waitFor();
    await page.getByPlaceholder('or search the catalog...').fill('zz');
    await page.clock.runFor(300);
    await page.getByText('No catalog games matching "zz".').waitFor();
    await p.close();
  });
  // The user types the search again and, before it is sent, picks a result still shown from the
  // search before.
  const halfLife = { game_id: 10, game_name: 'Half Life' };
  const halfDome = { game_id: 11, game_name: 'Half Dome' };
  it.each([
    ['still hold the game', [halfLife, halfDome], true],
    ['no longer hold the game', [halfDome], false],
  ])('keeps a choice made while a search runs when its results %s', async (_, later, kept) => {
    const second = deferred();
    let searches = 0;
    const p = await openAddGame({
      ListCatalogGames: () => (++searches === 1 ? { games: [halfLife, halfDome] } : second.promise),
      ResolveSavePaths: (id) => ({ save_paths: [savePath(`/home/u/${id}`, true)] }),
      MonitorGame: () => null,
      GetMonitoredGame: (id) => ({ game: { game_id: id, game_name: id === 10 ? 'Half Life' : 'Half Dome' } }),
    }, { clock: true });
    const { page } = p;
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const search = page.getByPlaceholder('or search the catalog...');
    const start = page.getByRole('button', { name: 'Start Monitoring' });
    await search.fill('half');
    await page.clock.runFor(300);
    await page.getByRole('button', { name: /Half Life/ }).waitFor();
    await search.fill('half ');
    await page.getByRole('button', { name: /Half Life/ }).click();
    await expect.poll(() => start.isEnabled()).toBe(true);
    const shownBefore = await start.elementHandle();
    await page.clock.runFor(300);
    await expect.poll(() => searches).toBe(2);
    second.resolve({ games: later });
    await page.getByRole('button', { name: /Half Dome/ }).waitFor();
    await settled(page);
    if (kept) {
      expect(await page.locator('button.item.selected').textContent()).toContain('Half Life');
      await start.click();
      await page.getByRole('heading', { name: 'Half Life' }).waitFor();
      expect(p.callsOf('MonitorGame').map((a) => a[0])).toEqual([10]);
    } else {
      await page.getByText('Select a game to see details').waitFor();
      // The button of the panel that is gone does nothing, whatever is chosen now.
      await page.getByRole('button', { name: /Half Dome/ }).click();
      await expect.poll(() => start.isEnabled()).toBe(true);
      await shownBefore.evaluate((b) => b.click());
      await settled(page);
      expect(p.callsOf('MonitorGame')).toEqual([]);
      expect(await page.getByRole('heading', { name: 'Add Game' }).count()).toBe(1);
    }
    await p.close();
  });
});
