import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startBrowser, openPage, signedIn, deferred, settled } from './harness.js';

let env;
beforeAll(async () => (env = await startBrowser()));
afterAll(async () => env?.close());

const game = (id, name, extra = {}) => ({ game_id: id, game_name: name, save_count: 1, snapshot_count: 1, ...extra });
const hostile = '</script><img src=x onerror=alert(1)>';

describe('connect and sign-in', () => {
  it('goes from connect through sign-in to the game list', async () => {
    let loggedIn = false;
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetAuthStatus: () => ({ auth_state: { logged_in: loggedIn } }),
      GetLastLoginEmail: () => 'last@example.com',
      Login: (email, pw) => {
        loggedIn = true;
        return { auth_state: { logged_in: true, user_email: email } };
      },
    }));
    const { page } = p;
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    await expect.poll(() => page.getByLabel('Email').inputValue()).toBe('last@example.com');
    expect(await page.evaluate(() => document.activeElement.id)).toBe('login-password');
    await p.shot('login');
    await page.getByLabel('Email').fill('  me@example.com ');
    await page.getByLabel('Password').fill('pw');
    await page.getByLabel('Password').press('Enter');
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    expect(p.callsOf('Login')).toEqual([['  me@example.com ', 'pw']]);
    await p.shot('game-list');
    // Going back skips the login and connect routes.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await expect(page.getByRole('heading', { name: 'My Games' }).isVisible()).resolves.toBe(true);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it.each([
    ['blank e-mail', '   ', 'pw', false],
    ['no password', 'a@b.c', '', false],
    ['both', 'a@b.c', 'pw', true],
  ])('the submit button with %s', async (_, email, pw, enabled) => {
    const p = await openPage(env, signedIn([], { GetAuthStatus: () => ({ auth_state: {} }), GetLastLoginEmail: () => '' }));
    await p.page.getByLabel('Email').fill(email);
    await p.page.getByLabel('Password').fill(pw);
    expect(await p.page.getByRole('button', { name: 'Sign In' }).isEnabled()).toBe(enabled);
    await p.close();
  });

  it('shows a failed sign-in and keeps the typed values', async () => {
    const p = await openPage(env, signedIn([], {
      GetAuthStatus: () => ({ auth_state: {} }),
      GetLastLoginEmail: () => '',
      Login: () => {
        throw { code: 'OFFLINE', message: 'Cannot reach Varnel servers. Check your connection.' };
      },
    }));
    await p.page.getByLabel('Email').fill('a@b.c');
    await p.page.getByLabel('Password').fill('pw');
    await p.page.getByRole('button', { name: 'Sign In' }).click();
    await p.page.getByText('Cannot reach Varnel servers. Check your connection.').waitFor();
    expect(await p.page.getByLabel('Email').inputValue()).toBe('a@b.c');
    await p.close();
  });

  it('offers to start the service when it cannot be reached, then moves on when it connects', async () => {
    let up = false;
    const p = await openPage(env, signedIn([], {
      GetAuthStatus: () => {
        if (!up) throw { code: 'SERVICE_UNAVAILABLE', message: 'dial unix /run/vn.sock: connection refused' };
        return { auth_state: { logged_in: true, user_email: 'u@x' } };
      },
      StartService: () => {
        up = true;
        return null;
      },
    }));
    const { page } = p;
    await page.getByText('dial unix /run/vn.sock: connection refused').waitFor();
    await p.shot('connect-error');
    await page.getByRole('button', { name: 'Start Service' }).click();
    await page.getByText('Starting...').waitFor();
    await p.emit('vn:connected');
    await page.getByText('No games monitored yet.').waitFor();
    await p.shot('no-games');
    await p.close();
  });

  it('returns to connect when the stream is lost and back when it returns', async () => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')]));
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await p.emit('vn:disconnected');
    await page.getByText('Starting...').waitFor();
    await p.shot('connect');
    await p.emit('vn:connected');
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await p.close();
  });

  it('leaves a user who went on where they are when a start-up sign-in check answers late', async () => {
    const answers = [deferred(), deferred()];
    let asked = 0;
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetAuthStatus: () => answers[asked++].promise,
      GetMonitoredGame: () => ({ game: game(1, 'Alpha') }),
      GetLayoutState: () => null,
      GetCatalogGame: () => ({}),
    }));
    const { page } = p;
    await expect.poll(() => asked).toBe(1);
    await p.emit('vn:connected');
    await expect.poll(() => asked).toBe(2);
    answers[0].resolve({ auth_state: { logged_in: true, user_email: 'player@example.com' } });
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await page.getByRole('button', { name: /Alpha/ }).first().click();
    await page.getByRole('heading', { name: 'Alpha' }).waitFor();
    answers[1].resolve({ auth_state: { logged_in: true, user_email: 'player@example.com' } });
    await settled(page);
    await settled(page);
    expect(await page.getByRole('heading', { name: 'Alpha' }).count()).toBe(1);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  // The service stops: its event stream ends, the bridge opens it again at once on the connection
  // that is still up and loses it as the service goes, and the sign-in checks of the connect screen
  // meet a service that still answers or is already gone, in either order.
  const unreachable = { code: 'SERVICE_UNAVAILABLE', message: 'Cannot reach the service. It may be starting up.' };
  const signedInReply = { auth_state: { logged_in: true, user_email: 'player@example.com' } };
  const signedOutReply = { auth_state: {} };
  it.each([
    ['the check on reopening fails first', { lost: signedInReply, reopened: unreachable }, ['reopened', 'lost']],
    ['the check on the lost stream answers first', { lost: signedInReply, reopened: unreachable }, ['lost', 'reopened']],
    ['both checks answer while the service drains', { lost: signedInReply, reopened: signedInReply }, ['lost', 'reopened']],
    ['the draining service answers signed out', { lost: signedOutReply, reopened: signedOutReply }, ['reopened', 'lost']],
  ])('shows the connect screen, never sign-in, when the service stops: %s', async (_, replies, order) => {
    const held = { lost: deferred(), reopened: deferred() };
    let asked = 0;
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetAuthStatus: () => {
        asked++;
        if (asked === 1) return signedInReply;
        if (asked === 2) return held.lost.promise;
        if (asked === 3) return held.reopened.promise;
        throw unreachable;
      },
      GetLastLoginEmail: () => 'player@example.com',
    }), { clock: true });
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await p.emit('vn:connected');
    await p.emit('vn:disconnected');
    await expect.poll(() => asked).toBe(2);
    await p.emit('vn:connected');
    await expect.poll(() => asked).toBe(3);
    await p.emit('vn:disconnected');
    for (const name of order) {
      const reply = replies[name];
      if (reply.code) held[name].reject(reply);
      else held[name].resolve(reply);
      await settled(page);
    }
    await page.clock.runFor(5000);
    await page.getByText(unreachable.message).waitFor();
    expect(await page.getByRole('button', { name: 'Start Service' }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Sign In' }).count()).toBe(0);
    expect(await page.getByRole('heading', { name: 'My Games' }).count()).toBe(0);
    await p.close();
  });

  it('shows the session-expired notice and clears it on submit', async () => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetLastLoginEmail: () => '',
      Login: () => {
        throw { code: 'AUTH_REQUIRED', message: 'Please sign in to continue.' };
      },
    }));
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await p.emit('vn:event', { eventType: 'AUTH_CHANGED', authState: { loggedIn: false } });
    await page.getByText('Your session has expired. Please sign in again.').waitFor();
    await p.shot('login-expired');
    // A lost stream does not move the sign-in screen.
    await p.emit('vn:disconnected');
    await page.getByLabel('Email').fill('a@b.c');
    await page.getByLabel('Password').fill('x');
    await page.getByRole('button', { name: 'Sign In' }).click();
    // A refused sign-in names the cause, not the service's generic ask to sign in.
    await page.getByText('Wrong e-mail or password.').waitFor();
    expect(await page.getByText('Please sign in to continue.').count()).toBe(0);
    expect(await page.getByText('Your session has expired').count()).toBe(0);
    await p.close();
  });
});

describe('frame', () => {
  it('renders names from outside as text', async () => {
    const p = await openPage(env, signedIn([game(1, hostile)], {
      GetMonitoredGame: () => ({ game: { ...game(1, hostile), monitored_location: hostile, saves: [{ save_id: 's', save_name: hostile, is_monitored: true }] } }),
      GetLayoutState: () => ({ game_id: 1 }),
      GetCatalogGame: () => ({}),
    }));
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await page.getByRole('button', { name: hostile }).first().click();
    await page.getByRole('heading', { name: hostile }).waitFor();
    expect(await page.locator('img[src="x"]').count()).toBe(0);
    expect(await page.getByText(hostile).count()).toBeGreaterThan(2);
    expect(p.errors).toEqual([]);
    await p.shot('game-detail-hostile-name');
    await p.close();
  });

  it.each([
    ['Control+n', 'gameList', 'addGame'],
    ['Control+,', 'gameList', 'settings'],
    ['Control+Shift+N', 'gameList', null],
    ['Control+F5', 'gameList', null],
  ])('%s', async (keys, _, screen) => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetAutoContribute: () => 'never', DiscoverSteamAccounts: () => ({ accounts: [] }), GetSteamUserID: () => '',
    }));
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await page.keyboard.press(keys);
    const title = { addGame: 'Add Game', settings: 'Settings' }[screen] ?? 'My Games';
    await page.getByRole('heading', { name: title, exact: true }).waitFor();
    await p.close();
  });

  it('takes Ctrl+N on the connect screen, ignores keys on the sign-in screen and Escape in fields', async () => {
    const p = await openPage(env, signedIn([], {
      GetAuthStatus: () => {
        throw { code: 'SERVICE_UNAVAILABLE', message: 'no service' };
      },
      GetLastLoginEmail: () => '',
      GetPlatform: () => 'linux',
    }));
    const { page } = p;
    await page.getByText('no service').waitFor();
    await page.keyboard.press('Control+n');
    await page.getByRole('heading', { name: 'Add Game', exact: true }).waitFor();
    await page.getByPlaceholder('or search the catalog...').press('Escape');
    expect(await page.getByRole('heading', { name: 'Add Game', exact: true }).count()).toBe(1);
    await p.emit('vn:event', { eventType: 'AUTH_CHANGED', authState: { loggedIn: false } });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    await page.keyboard.press('Control+n');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('button', { name: 'Sign In' }).count()).toBe(1);
    await p.close();
  });

  it('refreshes history with Ctrl+R and F5 for the shown game, otherwise for all games', async () => {
    const p = await openPage(env, signedIn([game(4, 'Alpha')], {
      GetMonitoredGame: () => ({ game: game(4, 'Alpha') }),
      GetLayoutState: () => null,
      GetCatalogGame: () => ({}),
    }));
    const { page } = p;
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await page.keyboard.press('F5');
    await expect.poll(() => p.callsOf('RefreshAllSaveHistory').length).toBe(1);
    await page.getByRole('button', { name: /Alpha/ }).first().click();
    await page.getByRole('heading', { name: 'Alpha' }).waitFor();
    const before = p.callsOf('RefreshSaveHistory').length;
    await page.keyboard.press('Control+r');
    await expect.poll(() => p.callsOf('RefreshSaveHistory').length).toBe(before + 1);
    expect(p.callsOf('RefreshSaveHistory').at(-1)).toEqual([4]);
    await p.close();
  });

  it('shows progress in the status bar and the environment label', async () => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')]));
    const { page } = p;
    await p.emit('vn:connected');
    await page.getByText('staging').waitFor();
    await page.getByText('v1.4.0').waitFor();
    const op = (id, state, extra = {}) => ({ eventType: 'OPERATION_UPDATED', operation: { opId: id, kind: 'OPERATION_KIND_SNAPSHOT', gameId: '1', saveId: 'slot1', state, stage: 'OPERATION_STAGE_UPLOADING', progress: { bytesCompleted: '1', bytesTotal: '4' }, ...extra } });
    await p.emit('vn:event', op('a', 'OPERATION_STATE_RUNNING'));
    await page.getByText('25%').waitFor();
    await page.getByText('Alpha', { exact: true }).last().waitFor();
    await p.shot('status-single');
    await p.emit('vn:event', op('b', 'OPERATION_STATE_QUEUED'));
    await page.getByText('0 of 2').waitFor();
    await p.emit('vn:event', op('a', 'OPERATION_STATE_COMPLETED'));
    await page.getByText('1 of 2').waitFor();
    await p.emit('vn:event', op('b', 'OPERATION_STATE_FAILED', { error: { code: 'ERROR_CODE_INTERNAL', message: 'upload broke' } }));
    await page.getByRole('button', { name: '✗ upload broke' }).click();
    expect(await page.getByText('upload broke').count()).toBe(0);
    await p.close();
  });

  it("keeps a finished restore's report in view over the capture that follows it", async () => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')]), { clock: true });
    const { page } = p;
    await page.evaluate(() => window.__vnEmit('vn:connected'));
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    const op = (id, kind, state, stage) => ({ eventType: 'OPERATION_UPDATED', operation: { opId: id, kind, gameId: '1', saveId: 'slot1', state, stage, progress: {} } });
    await p.emit('vn:event', op('r', 'OPERATION_KIND_RESTORE', 'OPERATION_STATE_RUNNING', 'OPERATION_STAGE_EXTRACTING'));
    await page.getByText('restoring').waitFor();
    await p.emit('vn:event', op('r', 'OPERATION_KIND_RESTORE', 'OPERATION_STATE_COMPLETED', 'OPERATION_STAGE_EXTRACTING'));
    // The restored files are captured again at once.
    await p.emit('vn:event', op('auto:1', 'OPERATION_KIND_SNAPSHOT', 'OPERATION_STATE_QUEUED', 'OPERATION_STAGE_PENDING'));
    await p.emit('vn:event', op('auto:1', 'OPERATION_KIND_SNAPSHOT', 'OPERATION_STATE_RUNNING', 'OPERATION_STAGE_BUILDING'));
    await page.clock.runFor(3000);
    expect(await page.locator('.statusbar').innerText()).toContain('✓ Restore complete');
    await p.shot('status-restore-complete');
    // Once the user acts, or the report's time is up, the capture's progress shows.
    await page.getByRole('heading', { name: 'My Games' }).click();
    await page.locator('.statusbar').getByText('preparing').waitFor();
    expect(await page.getByText('Restore complete').count()).toBe(0);
    await p.emit('vn:event', op('r2', 'OPERATION_KIND_RESTORE', 'OPERATION_STATE_COMPLETED', 'OPERATION_STAGE_EXTRACTING'));
    await page.getByText('✓ Restore complete').waitFor();
    await page.clock.runFor(6000);
    await page.locator('.statusbar').getByText('1 of 2').waitFor();
    expect(await page.getByText('Restore complete').count()).toBe(0);
    await p.close();
  });

  it('keeps error toasts until closed and drops others after five seconds', async () => {
    const p = await openPage(env, signedIn([game(1, 'Alpha')], {
      GetMonitoredGame: () => ({ game: { ...game(1, 'Alpha'), saves: [{ save_id: 's1', save_name: 'Slot', is_monitored: true }] } }),
      ListSaveHistory: () => ({ entries: [] }),
      CreateSnapshot: () => {
        throw { code: 'BUSY', message: 'busy' };
      },
    }), { clock: true });
    const { page } = p;
    await page.evaluate(() => window.__vnEmit('vn:connected'));
    await page.getByRole('heading', { name: 'My Games' }).waitFor();
    await page.getByRole('button', { name: /Alpha/ }).first().click();
    await page.getByText('Slot', { exact: true }).click();
    await page.getByRole('button', { name: 'Snapshot Now' }).click();
    await page.getByText('Failed to start snapshot').waitFor();
    await page.clock.runFor(10000);
    expect(await page.getByText('Failed to start snapshot').count()).toBe(1);
    await p.shot('toast-error');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    expect(await page.getByText('Failed to start snapshot').count()).toBe(0);
    await p.close();
  });
});
