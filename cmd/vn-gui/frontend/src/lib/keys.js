// The page-wide shortcuts, decided from a key event and the current screen.

function onlyCtrl(e) {
  return e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
}

function isFormField(target) {
  const tag = target?.tagName?.toLowerCase?.();
  return tag === 'input' || tag === 'textarea' || tag === 'select';
}

/** The action of a key event: 'addGame', 'settings', 'refresh', 'back' or null. */
export function shortcutFor(e, screen) {
  if (e.defaultPrevented || screen === 'login') return null;
  const key = e.key;
  if (onlyCtrl(e)) {
    if (key === 'n' || key === 'N') return 'addGame';
    if (key === ',') return 'settings';
    if (key === 'r' || key === 'R') return 'refresh';
  }
  if (key === 'F5' && !e.ctrlKey && !e.altKey && !e.metaKey) return 'refresh';
  if (key === 'Escape' && !isFormField(e.target)) return 'back';
  return null;
}
