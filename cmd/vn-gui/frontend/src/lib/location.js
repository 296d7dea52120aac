// Save locations: validation, the path rules for recommending, quick-pick templates, candidates,
// abbreviated token values, and the portable and recommend values the editor shows.

export const knownPlatforms = ['linux', 'windows', 'macos'];

export const tokens = [
  ['GAME_DIR', 'any'], ['USERDATA:STEAM', 'any'], ['USER_ID:STEAM', 'any'], ['USER_ID:STEAM:LONG', 'any'],
  ['APP_ID:STEAM', 'any'], ['LIBRARY:STEAM', 'any'], ['LOCALLOW', 'windows'], ['LOCALAPPDATA', 'any'],
  ['APPDATA', 'any'], ['MY_DOCUMENTS', 'any'], ['MY_GAMES', 'any'], ['HOME', 'any'],
  ['PROGRAMDATA', 'windows'], ['PUBLIC', 'windows'], ['WINDIR', 'windows'],
].map(([token, platform]) => ({ token, windowsOnly: platform === 'windows' }));

const documentsClarifier = 'your Documents folder; games often use a My Games subfolder';

export const quickPicks = [
  ['GAME_DIR', '', 182, 'Game install folder'],
  ['LOCALAPPDATA', '/<Game>', 178, 'Local app data'],
  ['LOCALAPPDATA', '/<Publisher>/<Game>', 178, 'Local app data (by publisher)'],
  ['LOCALLOW', '/<Publisher>/<Game>', 168, 'LocalLow (Unity)'],
  ['LOCALLOW', '/<Game>', 168, 'LocalLow (Unity)'],
  ['MY_DOCUMENTS', '/My Games/<Game>', 120, 'Documents', documentsClarifier],
  ['MY_DOCUMENTS', '/<Game>', 120, 'Documents', documentsClarifier],
  ['APPDATA', '/<Game>', 105, 'Roaming app data'],
  ['APPDATA', '/<Publisher>/<Game>', 105, 'Roaming app data (by publisher)'],
  ['USERDATA:STEAM', '/{USER_ID:STEAM}/{APP_ID:STEAM}/remote', 78, 'Steam Cloud (userdata)'],
  ['MY_GAMES', '/<Game>', 24, 'Saved Games', 'the Windows Saved Games folder — not Documents\\My Games'],
  ['PROGRAMDATA', '/<Game>', 4, 'ProgramData'],
  ['PUBLIC', '/<Game>', 1, 'Public'],
].map(([root, tail, weight, label, clarifier = ''], index) => ({ index, root, tail, weight, label, clarifier }));

/**
 * The quick-pick templates built for a game name (and publisher, when given), in table order. Rows
 * that need a publisher are left out without one: a literal "<Publisher>" is no folder anyone has.
 */
export function quickPickTemplates(gameName, publisher) {
  return quickPicks
    .filter((q) => publisher || !q.tail.includes('<Publisher>'))
    .map((q) => {
      let tail = q.tail.split('<Game>').join(gameName);
      if (publisher) tail = tail.split('<Publisher>').join(publisher);
      return { ...q, template: `{${q.root}}${tail}` };
    });
}

const unresolved = { resolvedPath: '', exists: false, resolvable: false };

export function resolutionFromResult(r) {
  if (!r || typeof r !== 'object') return { ...unresolved };
  return {
    resolvedPath: typeof r.resolved_path === 'string' ? r.resolved_path : '',
    exists: r.exists === true,
    resolvable: r.resolvable === true,
  };
}

export function candidateState(c) {
  if (!c.resolution.resolvable) return 'unavailable';
  return c.resolution.exists ? 'found' : 'missing';
}

/** Candidates from templates and their resolutions (a missing one counts as not resolvable), sorted. */
export function buildCandidates(templates, results) {
  const list = templates.map((t, i) => ({ ...t, resolution: resolutionFromResult(Array.isArray(results) ? results[i] : null) }));
  return list.sort((a, b) => {
    const ea = a.resolution.exists ? 1 : 0;
    const eb = b.resolution.exists ? 1 : 0;
    if (ea !== eb) return eb - ea;
    if (a.weight !== b.weight) return b.weight - a.weight;
    return a.index - b.index;
  });
}

/** One message per field of a location state; a field without a problem is absent. */
export function validateLocation(state) {
  const v = {};
  if (!state.path || typeof state.path.value !== 'string' || state.path.value.trim() === '') v.path = 'Path is required.';
  const plats = state.platform || [];
  if (plats.length === 0) v.platform = 'Pick at least one platform.';
  else {
    const unknown = plats.filter((p) => !knownPlatforms.includes(p));
    if (unknown.length > 0) v.platform = `Unknown platform: ${unknown.join(', ')}. Allowed: linux, windows, macos.`;
  }
  if (state.debounceSeconds < 0) v.debounceSeconds = 'Debounce seconds must be 0 or greater.';
  const ids = state.compatibleLayoutIds || [];
  const bad = ids.findIndex((id) => !(id > 0));
  if (bad >= 0) v.compatibleLayoutIds = `Layout id at position ${bad} must be > 0.`;
  return v;
}

export const validationOrder = ['path', 'platform', 'debounceSeconds', 'compatibleLayoutIds'];

export function firstValidationMessage(v) {
  for (const k of validationOrder) if (v[k]) return v[k];
  return '';
}

/** The names of the path rules a path breaks; empty when it may be recommended. */
export function failedPathRules(path) {
  const failed = [];
  if (/^[A-Za-z]:[/\\]/.test(path)) failed.push('drive-letter');
  if (/^(\/\/|\\\\)[^/\\]/.test(path)) failed.push('hostname');
  if (!/\{[A-Z_:]+\}/.test(path)) failed.push('placeholder');
  if (path.split(/[/\\]/).includes('..')) failed.push('path-traversal');
  return failed;
}

export function pathRulesPass(path) {
  return failedPathRules(path).length === 0;
}

/** Whether pasted text is a whole path the editor should adopt rather than insert. */
export function looksLikeWholePath(text) {
  const t = text.trim();
  if (t === '') return false;
  return t.startsWith('/') || t.startsWith('~') || t.startsWith('\\\\') || /^[A-Za-z]:[/\\]/.test(t);
}

/** A token's value shortened for its button: the home folder as "~", long paths as "…/a/b". */
export function abbreviate(value, homeValue) {
  if (!value) return '';
  if (!/[/\\]/.test(value)) return value;
  let v = value;
  if (homeValue && (v === homeValue || v.startsWith(homeValue + '/') || v.startsWith(homeValue + '\\'))) {
    v = '~' + v.slice(homeValue.length);
  }
  const parts = v.split(/[/\\]/).filter((p) => p !== '');
  if (parts.length > 4) return '…/' + parts.slice(-2).join('/');
  return v;
}

/** A path's kind for a catalog root: "file" when it ends with a dot and 1 to 5 letters or digits. */
export function kindOfRootPath(path) {
  return /\.[A-Za-z0-9]{1,5}$/.test(path) ? 'file' : 'dir';
}

export function normaliseLocation(state) {
  return {
    path: { kind: state.path.kind, value: state.path.value },
    platform: [...(state.platform || [])].sort(),
    debounceSeconds: state.debounceSeconds,
    compatibleLayoutIds: [...(state.compatibleLayoutIds || [])].sort((a, b) => a - b),
  };
}

export function parametrizeFromResult(r) {
  const flags = (v) => (Array.isArray(v) ? v.map((f) => ({ kind: String(f?.kind ?? ''), value: String(f?.value ?? '') })) : []);
  return {
    template: typeof r?.template === 'string' ? r.template : '',
    contributable: r?.contributable === true,
    residual: flags(r?.residual),
    suggestionResidual: flags(r?.suggestionResidual),
  };
}

/**
 * The portable and recommend values of the location editor.
 * input: {path, result (parametrize result or null), resultFor (the path it was computed for),
 *         beforeRewrite, setting, checkbox, touched}
 */
export function portableValues({ path, result, resultFor, beforeRewrite, setting, checkbox, touched }) {
  const fileOrDir = path.kind === 'file' || path.kind === 'dir';
  const current = !!result && resultFor === path.value;
  const rulesPass = fileOrDir && pathRulesPass(path.value);
  let personal = [];
  if (current && fileOrDir) {
    personal = result.residual.filter(
      (r) =>
        (r.kind === 'username' || r.kind === 'steam_id') &&
        (rulesPass || result.suggestionResidual.some((s) => s.kind === r.kind && s.value === r.value)),
    );
  }
  const makePortable = fileOrDir && !beforeRewrite && path.value.trim() !== '' && !!result && result.template !== resultFor;
  const contributable = current && result.contributable;
  const disabled = setting === 'never' || !rulesPass || (setting === 'when_anonymized' && !contributable);
  const checked = touched ? checkbox : !disabled;
  let note;
  if (setting === 'never') note = 'Disabled by Settings → Contributions.';
  else if (!rulesPass) note = 'Make the path portable first to recommend it.';
  else if (setting === 'when_anonymized' && !contributable) {
    note = "Disabled — this path still contains personal details, so it's kept local. Set Contributions to Always to recommend it anyway.";
  } else if (contributable) note = 'Anonymized template only · no username, IDs, or files. Default from Settings → Contributions.';
  else note = 'Default from Settings → Contributions.';
  return { current, rulesPass, personal, makePortable, contributable, disabled, checked, recommend: checked && !disabled, note };
}

export function personalText(items) {
  return items.map((i) => (i.kind === 'steam_id' ? `Steam ID ${i.value}` : `username ${i.value}`)).join(' and ');
}
