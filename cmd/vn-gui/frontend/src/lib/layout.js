// Save layouts between the editor's form and YAML text: reading YAML into form state, writing form
// state back as a document, and the form's edits. Pure functions; the editor component holds the
// state.
import yaml from 'js-yaml';

export const platforms = ['windows', 'linux', 'macos'];
export const patternKinds = ['files', 'dirs', 'sibling_files_same_stem', 'sibling_files'];
export const clauseKinds = ['subtree', 'named', ...patternKinds];
export const discoverKinds = ['singleton', 'file', 'dir', 'files', 'dirs'];
export const extractorKinds = ['stem', 'basename', 'relpath', 'constant'];

const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

const emptyPattern = () => ({ include: '', exclude: '', regex: false, recursive: false });

export function defaultState() {
  return {
    discover: { kind: 'singleton' },
    payload: [],
    trigger: { kind: 'same_as_payload' },
    ignore: [],
    name: { kind: 'stem' },
    continuity: { kind: 'stem' },
    raw: { discover: 'singleton' },
  };
}

// ---- writing ----

function patternDoc(p) {
  if (p.include !== '' && p.exclude === '' && !p.regex && !p.recursive) return p.include;
  const d = {};
  if (p.include !== '') d.include = p.include;
  if (p.exclude !== '') d.exclude = p.exclude;
  if (p.regex) d.regex = true;
  if (p.recursive) d.recursive = true;
  return d;
}

function clauseDoc(c) {
  if (c.kind === 'subtree') return 'subtree';
  const d = c.kind === 'named' ? { named: c.name } : { [c.kind]: patternDoc(c) };
  if (c.optional) d.optional = true;
  if (c.platform && c.platform.length > 0) d.platform = [...c.platform];
  return d;
}

function extractorDoc(e) {
  if (e.kind === 'constant') return 'constant:' + (e.value ?? '');
  if (e.pattern) {
    const r = { from: e.kind, pattern: e.pattern };
    if (typeof e.group === 'number') r.group = e.group;
    return { regex: r };
  }
  return e.kind;
}

function discoverDoc(d) {
  if (d.kind === 'file') return { file: d.path };
  if (d.kind === 'dir') return { dir: d.path };
  if (d.kind === 'files' || d.kind === 'dirs') return { [d.kind]: patternDoc(d) };
  return 'singleton';
}

/** The layout document of a form state; keys the form does not know are kept from `raw`. */
export function writeDocument(state) {
  const doc = isMap(state.raw) ? clone(state.raw) : {};
  doc.discover = discoverDoc(state.discover);
  if (state.payload.length === 0) delete doc.payload;
  else doc.payload = state.payload.map(clauseDoc);
  if (state.trigger.kind === 'same_as_payload') delete doc.trigger;
  else doc.trigger = { include: state.trigger.include.map(clauseDoc), exclude: state.trigger.exclude.map(clauseDoc) };
  if (state.ignore.length === 0) delete doc.ignore;
  else doc.ignore = state.ignore.map(clauseDoc);
  // A key the layout never had stays out: its absence has a meaning of its own (a singleton
  // without `name` and `continuity` is the save "main"), and writing the default would rename saves.
  for (const key of ['name', 'continuity']) {
    if (state[key].absent) delete doc[key];
    else doc[key] = extractorDoc(state[key]);
  }
  return doc;
}

/** The state of a new layout: keys it does not set take the editor's defaults. */
export function withDefaults(state) {
  const fill = (e) => (e.absent ? { kind: 'stem' } : e);
  return { ...state, name: fill(state.name), continuity: fill(state.continuity) };
}

export function dumpYaml(doc) {
  return yaml.dump(doc, { lineWidth: -1, noRefs: true });
}

export function writeYaml(state, explain = false) {
  const text = dumpYaml(writeDocument(state));
  return explain ? withExplanations(text, state) : text;
}

/** The body JSON of YAML text, or '' when it does not read. An empty document gives {}. */
export function bodyJsonOf(text) {
  try {
    const doc = yaml.load(text);
    return JSON.stringify(doc === undefined || doc === null ? {} : doc);
  } catch {
    return '';
  }
}

/** YAML text of a seed body: JSON is dumped as YAML, anything else is used as it is. */
export function seedToYaml(seed) {
  try {
    return dumpYaml(JSON.parse(seed));
  } catch {
    return seed;
  }
}

// ---- reading ----

function readPattern(v) {
  if (typeof v === 'string') return { ...emptyPattern(), include: v };
  if (isMap(v)) {
    return {
      include: typeof v.include === 'string' ? v.include : '',
      exclude: typeof v.exclude === 'string' ? v.exclude : '',
      regex: v.regex === true,
      recursive: !!v.recursive,
    };
  }
  return emptyPattern();
}

function readClauses(v) {
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const e of v) {
    if (e === 'subtree') {
      out.push({ kind: 'subtree' });
      continue;
    }
    if (!isMap(e)) continue;
    let clause = null;
    if (typeof e.named === 'string') clause = { kind: 'named', name: e.named };
    else {
      const k = patternKinds.find((p) => p in e);
      if (k) clause = { kind: k, ...readPattern(e[k]) };
    }
    if (!clause) continue;
    if (e.optional === true) clause.optional = true;
    if (Array.isArray(e.platform)) {
      const known = e.platform.filter((p) => platforms.includes(p));
      if (known.length > 0) clause.platform = known;
    }
    out.push(clause);
  }
  return out;
}

function isWholeNumber(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

function validRegexMapping(v) {
  if (!isMap(v) || Object.keys(v).length !== 1 || !isMap(v.regex)) return false;
  const r = v.regex;
  if (typeof r.pattern !== 'string' || r.pattern === '') return false;
  if (Object.keys(r).some((k) => !['from', 'pattern', 'group'].includes(k))) return false;
  if ('from' in r && !['stem', 'basename', 'relpath'].includes(r.from)) return false;
  if ('group' in r && !isWholeNumber(r.group)) return false;
  return true;
}

function readExtractor(v) {
  if (v === 'stem' || v === 'basename' || v === 'relpath') return { kind: v };
  if (typeof v === 'string' && v.startsWith('constant:')) return { kind: 'constant', value: v.slice('constant:'.length) };
  if (validRegexMapping(v)) {
    const r = v.regex;
    const e = { kind: r.from ?? 'basename', pattern: r.pattern };
    if ('group' in r) e.group = r.group;
    return e;
  }
  return { kind: 'stem' };
}

function readDiscover(v) {
  if (isMap(v)) {
    if (typeof v.file === 'string') return { kind: 'file', path: v.file };
    if (typeof v.dir === 'string') return { kind: 'dir', path: v.dir };
    if ('files' in v) return { kind: 'files', ...readPattern(v.files) };
    if ('dirs' in v) return { kind: 'dirs', ...readPattern(v.dirs) };
  }
  return { kind: 'singleton' };
}

function readTrigger(v) {
  if (isMap(v)) return { kind: 'object', include: readClauses(v.include), exclude: readClauses(v.exclude) };
  return { kind: 'same_as_payload' };
}

const entryKeys = ['named', ...patternKinds, 'optional', 'platform'];
const kindKeys = ['named', ...patternKinds];

function entryOutOfForm(e) {
  if (typeof e === 'string') return e !== 'subtree';
  if (!isMap(e)) return true;
  const keys = Object.keys(e);
  if (keys.some((k) => !entryKeys.includes(k))) return true;
  if (keys.filter((k) => kindKeys.includes(k)).length !== 1) return true;
  if ('named' in e && typeof e.named !== 'string') return true;
  if ('optional' in e && e.optional !== true) return true;
  if ('platform' in e && !(Array.isArray(e.platform) && e.platform.length > 0 && e.platform.every((p) => platforms.includes(p)))) return true;
  return false;
}

/** Whether a layout document uses something the form cannot show. */
export function isOutOfForm(doc) {
  for (const key of ['name', 'continuity']) if (isMap(doc[key]) && !validRegexMapping(doc[key])) return true;
  const lists = [doc.payload, doc.ignore];
  if (isMap(doc.trigger)) lists.push(doc.trigger.include, doc.trigger.exclude);
  return lists.some((l) => Array.isArray(l) && l.some(entryOutOfForm));
}

export function readDocument(doc) {
  return {
    discover: readDiscover(doc.discover),
    payload: readClauses(doc.payload),
    trigger: readTrigger(doc.trigger),
    ignore: readClauses(doc.ignore),
    name: doc.name === undefined ? { kind: 'stem', absent: true } : readExtractor(doc.name),
    continuity: doc.continuity === undefined ? { kind: 'stem', absent: true } : readExtractor(doc.continuity),
    raw: doc,
  };
}

/**
 * Reads YAML text: {ok: true, state, outOfForm} or {ok: false, error: {line, col, message}}, with a
 * 0-based line and column.
 */
export function readYaml(text) {
  let doc;
  try {
    doc = yaml.load(text);
  } catch (e) {
    return {
      ok: false,
      error: { line: e?.mark?.line ?? 0, col: e?.mark?.column ?? 0, message: e?.reason || e?.message || 'YAML parse error' },
    };
  }
  if (doc === undefined || doc === null) doc = {};
  if (!isMap(doc)) return { ok: false, error: { line: 0, col: 0, message: 'save_layout must be a YAML mapping' } };
  return { ok: true, state: readDocument(doc), outOfForm: isOutOfForm(doc) };
}

// ---- explanations ----

const extractorLines = {
  stem: 'Each save is labelled by its filename without the extension (Slot1.sav → "Slot1").',
  basename: 'Each save is labelled by its full filename, extension included (Slot1.sav → "Slot1.sav").',
  relpath: 'Each save is labelled by its path under the save folder (Profiles/Slot1.sav → "Profiles/Slot1.sav").',
  constant: 'Every save gets the same fixed label.',
};

export function explanationLines(key, state) {
  switch (key) {
    case 'discover':
      return [{
        singleton: 'Everything at this location is treated as a single save.',
        file: 'Only the named file at this location is the save.',
        dir: 'Only the named subfolder at this location is the save.',
        files: 'Each file matching the pattern is its own save (e.g. 3 matching files = 3 separate saves).',
        dirs: 'Each matching subfolder is its own save (e.g. 3 matching folders = 3 separate saves).',
      }[state.discover.kind]];
    case 'payload':
      return [`What gets captured in each save's snapshot. "everything inside" grabs the whole save; other entries narrow it to specific files or patterns.`];
    case 'trigger':
      return [state.trigger.kind === 'object'
        ? "A new snapshot is taken only when an included file changes; changes to excluded files don't trigger one."
        : 'A new snapshot is taken whenever any captured file changes.'];
    case 'ignore':
      return ['Files matching these are never captured or snapshotted — e.g. logs, temp files, and other noise.'];
    case 'name':
      if (state.name.kind !== 'constant' && state.name.pattern) {
        return ['Each save is labelled by the part of its name your pattern captures, instead of the whole value.'];
      }
      return [extractorLines[state.name.kind]];
    case 'continuity': {
      const lines = ["Continuity links a save's snapshots into one version history over time; two snapshots with the same identity count as the same save."];
      const c = state.continuity;
      if (c.kind !== 'constant' && c.pattern) {
        lines.push(
          'A regular-expression pattern pulls that identity out of the filename.',
          'Example: Save-20240115.dat and Save-20240116.dat share one history when the pattern captures just "Save" — a date or counter in the name no longer splits them.',
        );
      } else if (c.kind === 'stem') {
        lines.push('"stem" uses the filename without its extension as that identity.', 'Example: every snapshot of Slot1.sav shares one history; save under a different name and you start a separate one.');
      } else if (c.kind === 'basename') {
        lines.push('"basename" uses the full filename as that identity.', 'Example: every snapshot of Slot1.sav shares one history; rename the file and it becomes a separate save.');
      } else if (c.kind === 'relpath') {
        lines.push('"relpath" uses the path under the save folder as that identity.', 'Example: the folder Profiles/slot1 keeps one history as its contents change; rename it to slot2 and it becomes a separate save.');
      } else {
        lines.push('"constant" gives every save the same identity, so all snapshots always share a single history.');
      }
      return lines;
    }
    default:
      return [];
  }
}

const explainedKeys = ['discover', 'payload', 'trigger', 'ignore', 'name', 'continuity'];

export function withExplanations(text, state) {
  const out = [];
  for (const line of text.split('\n')) {
    const key = explainedKeys.find((k) => line.startsWith(k + ':'));
    if (key) for (const l of explanationLines(key, state)) out.push('# ' + l);
    out.push(line);
  }
  return out.join('\n');
}

// ---- form edits ----

export function discoverOfKind(kind) {
  if (kind === 'file' || kind === 'dir') return { kind, path: '' };
  if (kind === 'files' || kind === 'dirs') return { kind, ...emptyPattern() };
  return { kind: 'singleton' };
}

export function emptyClause(kind) {
  if (kind === 'subtree') return { kind };
  if (kind === 'named') return { kind, name: '' };
  return { kind, ...emptyPattern() };
}

export function triggerOfKind(kind) {
  return kind === 'object' ? { kind, include: [], exclude: [] } : { kind: 'same_as_payload' };
}

/** Checks or unchecks a platform of a clause, keeping the order windows, linux, macos. */
export function togglePlatform(clause, platform, on) {
  const set = new Set(clause.platform || []);
  if (on) set.add(platform);
  else set.delete(platform);
  const list = platforms.filter((p) => set.has(p));
  const { platform: _old, ...rest } = clause;
  return list.length > 0 ? { ...rest, platform: list } : rest;
}

export function setOptional(clause, on) {
  const { optional: _old, ...rest } = clause;
  return on ? { ...rest, optional: true } : rest;
}

export function extractorOfKind(e, kind) {
  if (kind === 'constant') return { kind: 'constant', value: '' };
  if (e.kind === 'constant' || !e.pattern) return { kind };
  const next = { kind, pattern: e.pattern };
  if (typeof e.group === 'number') next.group = e.group;
  return next;
}

export function extractorWithPattern(e, pattern) {
  if (!pattern) return { kind: e.kind };
  const next = { kind: e.kind, pattern };
  if (typeof e.group === 'number') next.group = e.group;
  return next;
}

export function extractorWithGroup(e, text) {
  if (!e.pattern) return e;
  const { group: _old, ...rest } = e;
  const t = String(text).trim();
  if (!/^[0-9]+$/.test(t)) return rest;
  return { ...rest, group: Number.parseInt(t, 10) };
}

// ---- labels ----

const plain = {
  singleton: 'the location itself, taken whole',
  file: 'one named file',
  dir: 'one named subfolder',
  'discover:files': 'each file matching the pattern (e.g. *.sav)',
  'discover:dirs': 'each subfolder matching the pattern',
  subtree: 'everything inside',
  named: 'a specific file or folder',
  files: 'files matching a pattern',
  dirs: 'folders matching a pattern',
  sibling_files_same_stem: 'sibling files (same name)',
  sibling_files: 'sibling files (any name)',
  windows: 'Windows',
  linux: 'Linux',
  macos: 'macOS',
  stem: 'filename without extension',
  basename: 'full filename',
  relpath: 'path under the save folder',
  constant: 'a fixed label',
  same_as_payload: 'whenever the saved files change',
  object: 'custom (choose include / exclude)',
};

/** The label of a keyword; `context` "discover" picks the discover wording of files and dirs. */
export function labelOf(keyword, explain, context = '') {
  const words = plain[context === 'discover' && (keyword === 'files' || keyword === 'dirs') ? `discover:${keyword}` : keyword] ?? keyword;
  const shown = keyword === 'object' ? 'object (include/exclude)' : keyword;
  return explain ? words : `${words} · ${shown}`;
}
