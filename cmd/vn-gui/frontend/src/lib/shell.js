// The one place where the page meets the window shell. Everything else in the page reaches the
// native side through these functions; tests put a stub shell in place of the real one.
//
// The shell installs `window.vn` before any page script runs (CONTRACT.md):
//   app.<Method>(...args) → Promise   the bound methods; a failure rejects with AppError JSON text
//   on(name, cb) → unsubscribe        the native events "vn:connected", "vn:event", "vn:disconnected"
//   off(name)                          drops every callback of that name
//   window.minimise(), window.toggleMaximise(), window.quit()
//   environment() → Promise<{platform, ...}>
// and treats an element whose `--vn-drag` is "drag" as the window's drag region.

function shell() {
  return globalThis.window?.vn;
}

/** The bound method `name`, looked up at call time, or undefined. */
export function boundMethod(name) {
  const app = shell()?.app;
  const fn = app?.[name];
  return typeof fn === 'function' ? fn.bind(app) : undefined;
}

/** Subscribes to a native event; returns the function that unsubscribes. */
export function onEvent(name, callback) {
  const off = shell()?.on?.(name, callback);
  return typeof off === 'function' ? off : () => shell()?.off?.(name);
}

export function minimiseWindow() {
  shell()?.window?.minimise?.();
}

export function toggleMaximiseWindow() {
  shell()?.window?.toggleMaximise?.();
}

export function quitApp() {
  shell()?.window?.quit?.();
}

/** The environment's platform name ("linux", "windows", ...), or empty text. */
export async function platformName() {
  try {
    const env = await shell()?.environment?.();
    return typeof env?.platform === 'string' ? env.platform : '';
  } catch {
    return '';
  }
}

export const dragRegionStyle = '--vn-drag: drag';
export const noDragStyle = '--vn-drag: no-drag';
