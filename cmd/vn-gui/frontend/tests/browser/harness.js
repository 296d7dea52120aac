// Drives the built page in Debian's Chromium against a stub of the window shell (the interface of
// CONTRACT.md). The stub answers bound methods from a scenario table (method → function of the
// arguments) and records every call.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { join, extname, resolve, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
export const artifactsDir = process.env.VN_PAGE_ARTIFACTS || join(root, 'test-artifacts');

function distDir() {
  return process.env.VN_PAGE_DIST || join(artifactsDir, 'dist');
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff', '.svg': 'image/svg+xml' };

async function serve(dir) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

export async function startBrowser() {
  const server = await serve(resolve(distDir()));
  // Playwright starts Chromium with a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: process.env.VN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    url,
    browser,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

/**
 * Opens the page with a stub shell. `methods` maps bound method names to functions of the
 * arguments; a function may return a value or a promise, or throw {code, message} (sent to the page
 * as the AppError JSON text, as the real shell does). Unknown methods fail with INTERNAL.
 */
export async function openPage(env, methods, { platform = 'linux', clock = false, beforeLoad } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  const windowActions = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    errors.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.exposeFunction('__vnStubCall', async (name, args) => {
    calls.push({ name, args });
    const fn = methods[name];
    if (!fn) return { error: JSON.stringify({ code: 'INTERNAL', message: `no stub for ${name}` }) };
    try {
      const value = await fn(...args);
      return { value: value === undefined ? null : value };
    } catch (e) {
      return { error: JSON.stringify(e && e.code ? e : { code: 'INTERNAL', message: String(e) }) };
    }
  });
  await page.exposeFunction('__vnStubWindow', (action) => windowActions.push(action));
  await page.addInitScript((platformName) => {
    const handlers = {};
    // The window shell's page interface, as the real shell installs it.
    window.vn = {
      app: new Proxy({}, {
        get: (_, name) => async (...args) => {
          // The page passes plain data only: a live object (a proxy of the page's state) is what
          // the web view once could neither send nor refuse.
          try {
            structuredClone(args);
          } catch {
            throw JSON.stringify({ code: 'INVALID_ARGUMENT', message: `${String(name)} was given live page state` });
          }
          const r = await window.__vnStubCall(String(name), args);
          if ('error' in r) throw r.error;
          return r.value;
        },
      }),
      on: (name, cb) => {
        (handlers[name] ??= new Set()).add(cb);
        return () => handlers[name]?.delete(cb);
      },
      off: (name) => { delete handlers[name]; },
      window: {
        minimise: () => window.__vnStubWindow('minimise'),
        toggleMaximise: () => window.__vnStubWindow('toggleMaximise'),
        quit: () => window.__vnStubWindow('quit'),
      },
      environment: async () => ({ platform: platformName, arch: 'x64', buildType: 'debug' }),
    };
    window.__vnEmit = (name, data) => handlers[name]?.forEach((cb) => cb(data));
  }, platform);
  if (clock) await page.clock.install({ time: new Date('2024-05-10T12:00:00Z') });
  if (beforeLoad) await beforeLoad(page);
  // A loaded machine can take well over playwright's default 30 s to load the page.
  await page.goto(env.url, { timeout: 120000 });
  return {
    page,
    calls,
    errors,
    windowActions,
    emit: (name, data) => page.evaluate(([n, d]) => window.__vnEmit(n, d), [name, data]),
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    async shot(name) {
      await mkdir(join(artifactsDir, 'screenshots'), { recursive: true });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(artifactsDir, 'screenshots', `${name}.png`) });
    },
    close: () => context.close(),
  };
}

/**
 * Resolves after one page turn that follows every reply the stub has sent so far and whatever those
 * replies set off: a page that was to change because of them has changed.
 */
export function settled(page) {
  return page.evaluate(async () => {
    await window.vn.app.GetPlatform();
    // A task of its own (a message, which a paused test clock does not hold back): the page's
    // updates run as microtasks before it.
    await new Promise((r) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => r();
      channel.port2.postMessage(null);
    });
  });
}

/** Resolvable promises for replies the test releases by hand. */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

/** A signed-in service with the given games; override any method through `extra`. */
export function signedIn(games = [], extra = {}) {
  return {
    GetAuthStatus: () => ({ auth_state: { logged_in: true, user_email: 'player@example.com' } }),
    ListMonitoredGames: () => ({ games }),
    GetStatus: () => ({ version: '1.4.0', api_url: 'https://api.staging.varnel.invalid/' }),
    RefreshAllSaveHistory: () => null,
    RefreshSaveHistory: () => null,
    GetSkipStopConfirm: () => false,
    GetPlatform: () => 'linux',
    ...extra,
  };
}
