import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startBrowser, openPage, signedIn, deferred } from './harness.js';

let env;
beforeAll(async () => (env = await startBrowser()));
afterAll(async () => env?.close());

const saves = [
  { save_id: 'slot1', save_name: 'Slot 1', is_monitored: true, snapshot_count: 2 },
  { save_id: 'slot2', save_name: 'Slot 2', is_monitored: true },
];
const gameRecord = { game_id: 7, game_name: 'Alpha', save_count: 2, monitored_location: '/home/u/alpha', saves };
const entry = (id, extra = {}) => ({
  history_id: id, game_id: 7, save_id: 'slot1', snapshot_id: `snap-${id}`, archive_size_bytes: 1536,
  disk_size_bytes: 4096, created_at: { seconds: 1715335200 - id * 3600 }, status: 1, ...extra,
});

// Opens the save history of Alpha's Slot 1 with the given history and method overrides.
async function openHistory(entries, extra = {}, opts = {}) {
  const p = await openPage(env, signedIn([gameRecord], {
    GetMonitoredGame: () => ({ game: gameRecord }),
    GetLayoutState: () => ({ game_id: 7 }),
    GetCatalogGame: () => ({}),
    ListSaveHistory: () => ({ entries }),
    ...extra,
  }), opts);
  await p.page.getByRole('button', { name: /Alpha/ }).first().click();
  await p.page.getByText('Slot 1', { exact: true }).click();
  await p.page.getByRole('heading', { name: 'Slot 1' }).waitFor();
  return p;
}

describe('save history', () => {
  it('lists entries newest first with their badges and details', async () => {
    const p = await openHistory([
      entry(2, { status: 2 }),
      entry(1, { is_manual: true, manifest_json: '{"files":["<b>x</b>"]}' }),
    ]);
    const { page } = p;
    await page.getByText('Alpha · 2 snapshots').waitFor();
    await page.getByText('Upload incomplete').waitFor();
    // The pending entry has no Restore button.
    expect(await page.getByRole('button', { name: 'Restore' }).count()).toBe(1);
    await page.getByText('Archive: 1.5 KB · Disk: 4.0 KB').first().click();
    await page.getByText('snap-1').waitFor();
    await page.getByText('Manifest JSON').click();
    await page.getByText('{"files":["<b>x</b>"]}').waitFor();
    await p.shot('save-history');
    await p.close();
  });

  it('deletes through the confirm dialog and keeps the row until the removal event', async () => {
    const p = await openHistory([entry(1)], { DeleteSaveHistoryItem: () => null });
    const { page } = p;
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete history entry?' }).waitFor();
    await p.shot('delete-dialog');
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Entry deleted').waitFor();
    expect(p.callsOf('DeleteSaveHistoryItem')).toEqual([[1]]);
    expect(await page.getByText('snap-1').count() + (await page.getByText('Archive:').count())).toBeGreaterThan(0);
    await p.emit('vn:event', { eventType: 'HISTORY_ENTRY_REMOVED', removed: { historyId: '1' } });
    await page.getByText('No snapshots yet.').waitFor();
    await p.close();
  });

  it('refuses to delete or restore an entry whose id is past the safe integer range', async () => {
    const p = await openHistory([entry(2 ** 53 + 2)], { DeleteSaveHistoryItem: () => null, RestoreSnapshot: () => ({}) });
    const { page } = p;
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Failed to delete entry').waitFor();
    await page.getByRole('button', { name: 'Restore' }).click();
    await page.getByLabel('Snapshot current state before restoring (recommended)').uncheck();
    await page.getByRole('dialog').getByRole('button', { name: /Restore/ }).click();
    await page.getByText('Restore failed').waitFor();
    expect(p.callsOf('DeleteSaveHistoryItem')).toEqual([]);
    expect(p.callsOf('RestoreSnapshot')).toEqual([]);
    await p.close();
  });

  it('drops a late history reply for another save', async () => {
    const slow = deferred();
    const p = await openPage(env, signedIn([gameRecord], {
      GetMonitoredGame: () => ({ game: gameRecord }),
      GetLayoutState: () => ({ game_id: 7 }),
      GetCatalogGame: () => ({}),
      ListSaveHistory: (g, save) => (save === 'slot1' ? slow.promise : { entries: [entry(9, { save_id: 'slot2', snapshot_id: 'snap-of-two' })] }),
    }));
    const { page } = p;
    await page.getByRole('button', { name: /Alpha/ }).first().click();
    await page.getByText('Slot 1', { exact: true }).click();
    await page.getByRole('heading', { name: 'Slot 1' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByText('Slot 2', { exact: true }).click();
    await page.getByRole('heading', { name: 'Slot 2' }).waitFor();
    await page.getByText('Archive:').waitFor();
    slow.resolve({ entries: [entry(1), entry(3)] });
    await page.getByText('Archive:').first().click();
    await page.getByText('snap-of-two').waitFor();
    expect(await page.getByText('Archive:').count()).toBe(1);
    await p.close();
  });
});

// Restore scenarios: the dialog choices, what the safety snapshot does, and what is called.
const restoreCases = [
  {
    name: 'over the current save with a completed safety snapshot',
    choose: async () => {},
    operation: { state: 3 },
    expectSnapshot: [[7, 'slot1']],
    expectRestore: [[7, 'slot1', 1, '', '', false]],
    toast: 'Restore started',
  },
  {
    name: 'over another save backs that save up first',
    choose: async (page) => {
      await page.getByLabel('Over another save').check();
      await page.getByText("Slot 2's current files are backed up first, then replaced.").waitFor();
      await page.getByText('This replaces the save files for Slot 2 with this snapshot.', { exact: false }).waitFor();
    },
    operation: { state: 3 },
    expectSnapshot: [[7, 'slot2']],
    expectRestore: [[7, 'slot1', 1, 'slot2', '', false]],
    toast: 'Restore started',
  },
  {
    name: 'to a custom folder takes no safety snapshot',
    choose: async (page) => {
      await page.getByLabel('Restore to a custom folder').check();
      // Nothing is chosen until the user picks a folder: never the game's own save folder.
      await page.getByText('This replaces everything in the selected folder with this snapshot.').waitFor();
      await page.getByText('No folder selected').waitFor();
      expect(await page.getByRole('dialog').getByRole('button', { name: /Restore$/ }).isDisabled()).toBe(true);
      await page.getByRole('button', { name: 'Change' }).click();
      await page.getByText('This replaces everything in /tmp/elsewhere with this snapshot.').waitFor();
      await page.getByText('/tmp/elsewhere', { exact: true }).waitFor();
      expect(await page.getByLabel('Snapshot current state before restoring (recommended)').isDisabled()).toBe(true);
    },
    operation: { state: 3 },
    expectSnapshot: [],
    expectRestore: [[7, 'slot1', 1, '', '/tmp/elsewhere', false]],
    toast: 'Restore started',
  },
  {
    name: 'without the backup starts at once',
    choose: async (page) => page.getByLabel('Snapshot current state before restoring (recommended)').uncheck(),
    operation: { state: 3 },
    expectSnapshot: [],
    expectRestore: [[7, 'slot1', 1, '', '', false]],
    toast: 'Restore started',
  },
  {
    name: 'a failed safety snapshot, restore anyway',
    choose: async () => {},
    operation: { state: 4, Result: { Error: { code: 8, message: 'disk full' } } },
    safety: 'Restore anyway',
    expectSnapshot: [[7, 'slot1']],
    expectRestore: [[7, 'slot1', 1, '', '', false]],
    toast: 'Restore started',
  },
  {
    name: 'a failed safety snapshot, cancelled',
    choose: async () => {},
    operation: { state: 4 },
    safety: 'Cancel',
    expectSnapshot: [[7, 'slot1']],
    expectRestore: [],
    toast: 'Restore cancelled',
  },
  {
    name: 'a restore call that fails',
    choose: async (page) => page.getByLabel('Snapshot current state before restoring (recommended)').uncheck(),
    operation: { state: 3 },
    restoreFails: true,
    expectSnapshot: [],
    expectRestore: [[7, 'slot1', 1, '', '', false]],
    toast: 'Restore failed',
  },
];

describe('restore', () => {
  it.each(restoreCases)('$name', async (c) => {
    const p = await openHistory([entry(1)], {
      CreateSnapshot: (g, s) => ({ op_id: 'safety', state: 1 }),
      GetOperation: () => ({ op_id: 'safety', ...c.operation }),
      OpenDirectoryDialog: () => '/tmp/elsewhere',
      RestoreSnapshot: () => {
        if (c.restoreFails) throw { code: 'BUSY', message: 'busy' };
        return { op_id: 'r', state: 1, kind: 2 };
      },
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('dialog', { name: 'Restore Snapshot' }).waitFor();
    await c.choose(page);
    await p.shot(`restore-dialog-${restoreCases.indexOf(c)}`);
    await page.getByRole('dialog').getByRole('button', { name: /Restore$/ }).click();
    if (c.safety) {
      await page.getByRole('dialog', { name: "Safety backup didn't complete" }).waitFor();
      await p.shot('restore-safety-failed');
      await page.getByRole('dialog').getByRole('button', { name: c.safety }).click();
    }
    await page.getByText(c.toast).waitFor();
    expect(p.callsOf('CreateSnapshot')).toEqual(c.expectSnapshot);
    expect(p.callsOf('RestoreSnapshot')).toEqual(c.expectRestore);
    if (c.expectSnapshot.length && c.expectRestore.length) {
      const order = p.calls.map((x) => x.name);
      expect(order.lastIndexOf('GetOperation')).toBeLessThan(order.indexOf('RestoreSnapshot'));
    }
    await p.close();
  });

  it('offers no other save for a game with one save', async () => {
    const one = { ...gameRecord, saves: [saves[0]] };
    const p = await openPage(env, signedIn([one], {
      GetMonitoredGame: () => ({ game: one }),
      GetLayoutState: () => ({ game_id: 7 }),
      GetCatalogGame: () => ({}),
      ListSaveHistory: () => ({ entries: [entry(1)] }),
    }));
    await p.page.getByRole('button', { name: /Alpha/ }).first().click();
    await p.page.getByText('Slot 1', { exact: true }).click();
    await p.page.getByRole('button', { name: 'Restore' }).click();
    await p.page.getByRole('dialog', { name: 'Restore Snapshot' }).waitFor();
    expect(await p.page.getByLabel('Over another save').count()).toBe(0);
    await p.page.keyboard.press('Escape');
    expect(await p.page.getByRole('dialog').count()).toBe(0);
    // Escape closed only the dialog; the screen stays.
    expect(await p.page.getByRole('heading', { name: 'Slot 1' }).count()).toBe(1);
    await p.close();
  });
});
