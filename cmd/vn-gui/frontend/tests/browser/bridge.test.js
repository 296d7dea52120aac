// The window shell's bridge script (the file the native side embeds) in Chromium, over
// a message handler that behaves as WebKitGTK's does with a value it cannot serialise: the call
// never settles. Every call must still settle.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { readFile } from 'node:fs/promises';
import { startBrowser } from './harness.js';

let env;
let bridge;
beforeAll(async () => {
  env = await startBrowser();
  const source = await readFile(new URL('../../../shell/bridge.js', import.meta.url), 'utf8');
  bridge = source.replace('__VN_METHODS__', '["Echo"]');
});
afterAll(async () => env?.close());

async function openBridge() {
  const page = await env.browser.newPage();
  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: {
        vn: {
          postMessage(message) {
            try {
              structuredClone(message);
            } catch {
              return new Promise(() => {});
            }
            return Promise.resolve(JSON.stringify(message.args));
          },
        },
      },
    };
  });
  await page.addInitScript(bridge);
  await page.goto(env.url);
  return page;
}

// Runs `window.vn.app.Echo(...)` with the arguments the page function `make` builds.
async function echo(page, make) {
  return page.evaluate(async (src) => {
    const args = new Function(`return (${src})();`)();
    const hung = new Promise((r) => setTimeout(() => r({ hung: true }), 3000));
    const call = window.vn.app.Echo(...args).then((value) => ({ value }), (error) => ({ error }));
    return Promise.race([call, hung]);
  }, make.toString());
}

describe('the bridge', () => {
  it('sends live objects (proxies) as plain copies', async () => {
    const page = await openBridge();
    const r = await echo(page, () => {
      const live = (v) => new Proxy(v, {});
      return [1, live({ kind: 'dir', list: live(['linux']) }), live([3, 4]), undefined, new Date(0)];
    });
    expect(r).toEqual({ value: [1, { kind: 'dir', list: ['linux'] }, [3, 4], null, '1970-01-01T00:00:00.000Z'] });
    await page.close();
  });

  it.each([
    ['a function', () => [() => 1]],
    ['a cycle', () => { const a = {}; a.self = a; return [a]; }],
    ['a big integer', () => [{ n: 10n }]],
    ['a number JSON cannot carry', () => [[1, NaN]]],
    ['a map', () => [new Map([[1, 2]])]],
  ])('refuses %s at once with an error the page can show', async (_, make) => {
    const page = await openBridge();
    const r = await echo(page, make);
    expect(r.hung).toBeUndefined();
    const err = JSON.parse(r.error);
    expect(err.code).toBe('INVALID_ARGUMENT');
    expect(err.message).toMatch(/^The request could not be sent to the application: .+\.$/);
    await page.close();
  });
});
