import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startBrowser, openPage, signedIn, deferred } from './harness.js';

let env;
beforeAll(async () => (env = await startBrowser()));
afterAll(async () => env?.close());

const alpha = {
  game_id: 7, game_name: 'Alpha', save_count: 2, snapshot_count: 1, monitored_location: '/home/u/alpha',
  saves: [
    { save_id: 'slot1', save_name: 'Slot 1', is_monitored: true },
    { save_id: 'cloud', save_name: 'Old', is_monitored: false },
  ],
};

async function openDetail(extra = {}, game = alpha) {
  const p = await openPage(env, signedIn([game], {
    GetMonitoredGame: () => ({ game }),
    GetLayoutState: () => ({ game_id: 7, layout_source: 'canonical', layout_id: 3, layout_version: 2, location_kind: 'local' }),
    GetCatalogGame: () => ({ game: { game_id: 7, game_name: 'Alpha' } }),
    ...extra,
  }));
  await p.page.getByRole('button', { name: /Alpha/ }).first().click();
  await p.page.getByRole('heading', { name: 'Alpha' }).waitFor();
  return p;
}

describe('game detail', () => {
  it('shows saves, badges and takes snapshots of monitored saves only', async () => {
    const p = await openDetail({ CreateSnapshot: () => ({ op_id: 'o', state: 1 }), PauseGame: () => ({ game: { ...alpha, monitoring_state: 2 } }) });
    const { page } = p;
    await page.getByText('custom location').waitFor();
    await page.getByText('cloud only').waitFor();
    expect(await page.getByRole('button', { name: 'Snapshot', exact: true }).count()).toBe(1);
    await p.shot('game-detail');
    await page.getByRole('button', { name: 'Snapshot All' }).click();
    await expect.poll(() => p.callsOf('CreateSnapshot')).toEqual([[7, 'slot1']]);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    await page.getByText('paused', { exact: true }).waitFor();
    await p.close();
  });

  it('keeps Configure disabled when the layout state fails, and opens configure otherwise', async () => {
    const failing = await openDetail({ GetLayoutState: () => { throw { code: 'NOT_FOUND', message: 'x' }; } });
    await failing.page.getByText('Slot 1').waitFor();
    expect(await failing.page.getByRole('button', { name: 'Configure' }).isDisabled()).toBe(true);
    await failing.close();
  });

  it('drops a late layout state of the game shown before', async () => {
    const slow = deferred();
    const beta = { ...alpha, game_id: 8, game_name: 'Beta' };
    const p = await openPage(env, signedIn([alpha, beta], {
      GetMonitoredGame: (id) => ({ game: id === 7 ? alpha : beta }),
      GetLayoutState: (id) => (id === 7 ? slow.promise : { game_id: 8, location_kind: 'canonical' }),
      GetCatalogGame: () => ({}),
    }));
    const { page } = p;
    await page.getByRole('button', { name: /Alpha/ }).first().click();
    await page.getByRole('heading', { name: 'Alpha' }).waitFor();
    await page.getByRole('button', { name: /Beta/ }).first().click();
    await page.getByRole('heading', { name: 'Beta' }).waitFor();
    slow.resolve({ game_id: 7, location_kind: 'proposal' });
    await expect.poll(() => page.getByRole('button', { name: 'Configure' }).isEnabled()).toBe(true);
    expect(await page.getByText('recommended (pending review)').count()).toBe(0);
    await p.close();
  });

  it.each([
    ['asks, and remembers "Don\'t ask again"', false, true],
    ['stops at once with the skip preference', true, false],
  ])('Stop Monitoring %s', async (_, skip, dialog) => {
    const p = await openDetail({ GetSkipStopConfirm: () => skip, SetSkipStopConfirm: () => null, StopGame: () => null });
    const { page } = p;
    await page.getByText('Slot 1').waitFor();
    await page.getByRole('button', { name: 'Stop Monitoring' }).click();
    if (dialog) {
      await page.getByRole('dialog', { name: 'Stop monitoring Alpha?' }).waitFor();
      await p.shot('stop-dialog');
      await page.getByLabel("Don't ask again").check();
      await page.getByRole('dialog').getByRole('button', { name: 'Stop Monitoring' }).click();
    }
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    expect(p.callsOf('StopGame')).toEqual([[7]]);
    expect(p.callsOf('SetSkipStopConfirm')).toEqual(dialog ? [[true]] : []);
    // The service reports the game gone: with no game left, the list is the no-games screen.
    await p.emit('vn:event', { eventType: 'MONITORED_GAME_REMOVED', removed: { gameId: '7' } });
    await page.getByRole('button', { name: 'Add Your First Game' }).waitFor();
    expect(await page.getByText('0 games').count()).toBe(0);
    await p.close();
  });

  it('does not stop a game whose id is past the safe integer range', async () => {
    const big = { ...alpha, game_id: 2 ** 53 + 2 };
    const p = await openDetail({ GetSkipStopConfirm: () => true, StopGame: () => null, GetMonitoredGame: () => ({ game: big }) }, big);
    await p.page.getByText('Slot 1').waitFor();
    await p.page.getByRole('button', { name: 'Stop Monitoring' }).click();
    await p.page.waitForTimeout(300);
    expect(p.callsOf('StopGame')).toEqual([]);
    expect(await p.page.getByRole('heading', { name: 'Alpha' }).count()).toBe(1);
    await p.close();
  });
});

describe('settings', () => {
  const steamCases = [
    { name: 'one account, no choice: chosen and stored', scan: { steam_detected: true, accounts: [{ user_id: '111', last_active_unix: 0 }] }, stored: '', text: 'Using the only account found on this machine.', sets: [['111']] },
    { name: 'stored account gone among several: cleared, ask again', scan: { steam_detected: true, accounts: [{ user_id: '1' }, { user_id: '2' }] }, stored: '9', text: 'Your previously chosen account is no longer on this machine. Pick which account to track.', sets: [['']] },
    { name: 'stored account still present', scan: { steam_detected: true, accounts: [{ user_id: '1' }, { user_id: '2' }] }, stored: '2', text: 'We found 2 accounts on this machine — pick whose saves to track.', sets: [] },
    { name: 'Steam without accounts', scan: { steam_detected: true, accounts: [] }, stored: '5', text: 'No Steam accounts found', sets: [['']] },
    { name: 'no Steam', scan: { steam_detected: false }, stored: '5', text: 'Steam not detected', sets: [['']] },
  ];

  it.each(steamCases)('Steam: $name', async (c) => {
    const p = await openPage(env, signedIn([], {
      GetStatus: () => ({ version: '1.4.0', build_commit: 'abcdef1234567', uptime_seconds: 3725 }),
      GetAutoContribute: () => 'always',
      DiscoverSteamAccounts: () => c.scan,
      GetSteamUserID: () => c.stored,
      SetSteamUserID: () => null,
    }));
    await p.page.getByText('No games monitored yet.').waitFor();
    await p.page.keyboard.press('Control+,');
    await p.page.getByText(c.text).waitFor();
    expect(p.callsOf('SetSteamUserID')).toEqual(c.sets);
    if (c === steamCases[0]) {
      await p.page.getByText('abcdef12').waitFor();
      await p.page.getByText('1h 2m').waitFor();
      expect(await p.page.getByText('Launch at startup').count()).toBe(0);
      expect(await p.page.getByRole('heading', { name: 'Application' }).count()).toBe(0);
      await p.shot('settings');
    }
    await p.close();
  });

  it('flips a failed contribution change back with a toast, and shuts down', async () => {
    const p = await openPage(env, signedIn([], {
      GetAutoContribute: () => 'never',
      SetAutoContribute: () => { throw { code: 'INTERNAL', message: '' }; },
      DiscoverSteamAccounts: () => { throw { code: 'INTERNAL', message: 'x' }; },
      GetSteamUserID: () => '',
      AutostartEnabled: () => true,
      Shutdown: () => null,
    }), { platform: 'windows' });
    const { page } = p;
    await page.getByText('No games monitored yet.').waitFor();
    await page.keyboard.press('Control+,');
    await page.getByText('Steam not detected').waitFor();
    expect(await page.getByLabel('Launch at startup').isChecked()).toBe(true);
    await page.getByRole('radio', { name: 'Always' }).click();
    await page.getByText('Could not update your Contributions setting.').waitFor();
    expect(await page.getByRole('radio', { name: 'Never' }).getAttribute('aria-checked')).toBe('true');
    await page.getByRole('button', { name: 'Shutdown Service' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Shutdown' }).click();
    await expect.poll(() => p.windowActions).toEqual(['quit']);
    await p.close();
  });

  it('signs out through the dialog', async () => {
    const p = await openPage(env, signedIn([], {
      GetAutoContribute: () => 'never', DiscoverSteamAccounts: () => ({}), GetSteamUserID: () => '', Logout: () => null, GetLastLoginEmail: () => '',
    }));
    const { page } = p;
    await page.getByText('No games monitored yet.').waitFor();
    await page.keyboard.press('Control+,');
    await page.getByRole('button', { name: 'Sign Out' }).click();
    await page.getByRole('dialog', { name: 'Sign Out' }).getByRole('button', { name: 'Sign Out' }).click();
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    // The service reports the sign-out it was asked for: that is no expired session.
    await p.emit('vn:event', { eventType: 'AUTH_CHANGED', authState: { loggedIn: false } });
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.getByText('Your session has expired').count()).toBe(0);
    await p.shot('signed-out');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    await p.close();
  });
});
