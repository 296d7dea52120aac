// The one place where the page meets the window shell. Everything else in the page reaches the
// native side through these functions; tests replace the shell object the adapter reads.
//
// The shell installs `window.vnShell` before the page's script runs:
//   app:         the binding object, one async function per bound method, positional JSON arguments
//   on(name, cb) / off(name): subscribe to / unsubscribe from a named native event
//   minimise(), toggleMaximise(), quit()
//   environment(): resolves to {platform}
// and marks elements as the window's drag region by the style property below.

function shell() {
  return globalThis.window?.vnShell;
}

/** The bound method `name`, looked up at call time, or undefined. */
export function boundMethod(name) {
  const app = shell()?.app;
  const fn = app?.[name];
  return typeof fn === 'function' ? fn.bind(app) : undefined;
}

export function onEvent(name, callback) {
  shell()?.on?.(name, callback);
}

export function offEvent(name) {
  shell()?.off?.(name);
}

export function minimiseWindow() {
  shell()?.minimise?.();
}

export function toggleMaximiseWindow() {
  shell()?.toggleMaximise?.();
}

export function quitApp() {
  shell()?.quit?.();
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

// The style property the shell reads to start a window drag: "drag" on the title bar, "no-drag" on
// its buttons.
export const dragRegionStyle = '--vn-window-drag: drag';
export const noDragStyle = '--vn-window-drag: no-drag';
