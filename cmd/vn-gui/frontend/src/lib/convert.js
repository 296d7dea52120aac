// Converters from the two JSON forms the native side hands the page into the page's own records:
// method results (snake_case, enum numbers, 64-bit numbers, {seconds, nanos} times, one-of groups
// under an UpperCamelCase key) and event payloads (lowerCamelCase, enum names, 64-bit decimal
// texts, RFC 3339 times, zero values left out).

const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return 0;
};
const bool = (v) => v === true;
const idText = (v) => {
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  if (typeof v === 'string' && v !== '') return v;
  return '0';
};
const list = (v) => (Array.isArray(v) ? v : []);

/** ISO 8601 text of a {seconds, nanos} time (nanoseconds dropped); none when absent or 0. */
export function isoFromTimestamp(ts) {
  const s = ts && typeof ts === 'object' ? num(ts.seconds) : 0;
  if (!s) return undefined;
  const d = new Date(s * 1000);
  // Whole seconds, written as the event form writes them.
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString().replace('.000Z', 'Z');
}

const isoFromEvent = (v) => (typeof v === 'string' && v !== '' ? v : undefined);

const layoutSourceOf = (v) => (v === 'canonical' || v === 'proposal' ? v : '');

function rootHealthFromNumber(v) {
  if (v === 2) return 'missing';
  if (v === 3) return 'failed';
  return 'ok';
}
function rootHealthFromName(v) {
  if (v === 'ROOT_HEALTH_MISSING') return 'missing';
  if (v === 'ROOT_HEALTH_FAILED') return 'failed';
  return 'ok';
}

export function saveFromResult(s) {
  s = s || {};
  return {
    saveId: str(s.save_id),
    saveName: str(s.save_name),
    isMonitored: bool(s.is_monitored),
    snapshotCount: num(s.snapshot_count),
    lastSnapshotAt: isoFromTimestamp(s.last_snapshot_at),
    nameExtractionFailed: bool(s.name_extraction_failed),
  };
}

export function saveFromEvent(s) {
  s = s || {};
  return {
    saveId: str(s.saveId),
    saveName: str(s.saveName),
    isMonitored: bool(s.isMonitored),
    snapshotCount: num(s.snapshotCount),
    lastSnapshotAt: isoFromEvent(s.lastSnapshotAt),
    nameExtractionFailed: bool(s.nameExtractionFailed),
  };
}

/** A UIGame from a method result; `withSaves` adds the saves list. */
export function gameFromResult(g, withSaves = false) {
  g = g || {};
  const game = {
    gameId: idText(g.game_id),
    gameName: str(g.game_name),
    monitoringState: g.monitoring_state === 2 ? 'paused' : 'active',
    rootHealth: rootHealthFromNumber(g.root_health),
    monitoredLocation: str(g.monitored_location),
    debounceSeconds: num(g.debounce_seconds),
    saveCount: num(g.save_count),
    snapshotCount: num(g.snapshot_count),
    lastActivityAt: isoFromTimestamp(g.last_activity_at),
    layoutSource: layoutSourceOf(g.layout_source),
    nameExtractionFailed: bool(g.name_extraction_failed),
  };
  if (withSaves) game.saves = list(g.saves).map(saveFromResult);
  return game;
}

/** A UIGame from an event payload; `saves` is set only when the payload carries a non-empty list. */
export function gameFromEvent(g) {
  g = g || {};
  const game = {
    gameId: idText(g.gameId),
    gameName: str(g.gameName),
    monitoringState: g.monitoringState === 'MONITORING_STATE_PAUSED' ? 'paused' : 'active',
    rootHealth: rootHealthFromName(g.rootHealth),
    monitoredLocation: str(g.monitoredLocation),
    debounceSeconds: num(g.debounceSeconds),
    saveCount: num(g.saveCount),
    snapshotCount: num(g.snapshotCount),
    lastActivityAt: isoFromEvent(g.lastActivityAt),
    layoutSource: layoutSourceOf(g.layoutSource),
    nameExtractionFailed: bool(g.nameExtractionFailed),
  };
  if (Array.isArray(g.saves) && g.saves.length > 0) game.saves = g.saves.map(saveFromEvent);
  return game;
}

function historyStatus(v) {
  if (v === 2 || v === 'HISTORY_ENTRY_STATUS_PENDING') return 'pending';
  if (v === 3 || v === 'HISTORY_ENTRY_STATUS_FAILED') return 'failed';
  return 'synced';
}

export function historyFromResult(h) {
  h = h || {};
  return {
    historyId: idText(h.history_id),
    gameId: idText(h.game_id),
    saveId: str(h.save_id),
    snapshotId: str(h.snapshot_id),
    saveName: str(h.save_name),
    isManual: bool(h.is_manual),
    manifestJson: str(h.manifest_json),
    archiveSizeBytes: num(h.archive_size_bytes),
    diskSizeBytes: num(h.disk_size_bytes),
    createdAt: isoFromTimestamp(h.created_at),
    completedAt: isoFromTimestamp(h.completed_at),
    status: historyStatus(h.status),
    nameExtractionFailed: bool(h.name_extraction_failed),
  };
}

export function historyFromEvent(h) {
  h = h || {};
  return {
    historyId: idText(h.historyId),
    gameId: idText(h.gameId),
    saveId: str(h.saveId),
    snapshotId: str(h.snapshotId),
    saveName: str(h.saveName),
    isManual: bool(h.isManual),
    manifestJson: str(h.manifestJson),
    archiveSizeBytes: num(h.archiveSizeBytes),
    diskSizeBytes: num(h.diskSizeBytes),
    createdAt: isoFromEvent(h.createdAt),
    completedAt: isoFromEvent(h.completedAt),
    status: historyStatus(h.status),
    nameExtractionFailed: bool(h.nameExtractionFailed),
  };
}

const states = ['queued', 'running', 'completed', 'failed'];
const stages = ['building', 'uploading', 'completing', 'downloading', 'extracting', 'pending'];

function fromNumber(names, v, fallback) {
  return Number.isInteger(v) && v >= 1 && v <= names.length ? names[v - 1] : fallback;
}
function fromName(prefix, names, v, fallback) {
  if (typeof v !== 'string' || !v.startsWith(prefix)) return fallback;
  const n = v.slice(prefix.length).toLowerCase();
  return names.includes(n) ? n : fallback;
}

export function progressPercent(completed, total) {
  const t = num(total);
  if (t <= 0) return 0;
  return Math.min(100, Math.round((num(completed) / t) * 100));
}

export function operationFromResult(o) {
  o = o || {};
  const p = o.progress || {};
  const result = o.Result && typeof o.Result === 'object' ? o.Result : null;
  return {
    opId: str(o.op_id),
    kind: o.kind === 2 ? 'restore' : 'snapshot',
    gameId: idText(o.game_id),
    saveId: str(o.save_id),
    state: fromNumber(states, o.state, 'queued'),
    stage: fromNumber(stages, o.stage, 'building'),
    progressPercent: progressPercent(p.bytes_completed, p.bytes_total),
    errorMessage: str(result?.Error?.message),
    errorCode: '',
  };
}

export function operationFromEvent(o) {
  o = o || {};
  const p = o.progress || {};
  return {
    opId: str(o.opId),
    kind: o.kind === 'OPERATION_KIND_RESTORE' ? 'restore' : 'snapshot',
    gameId: idText(o.gameId),
    saveId: str(o.saveId),
    state: fromName('OPERATION_STATE_', states, o.state, 'queued'),
    stage: fromName('OPERATION_STAGE_', stages, o.stage, 'building'),
    progressPercent: progressPercent(p.bytesCompleted, p.bytesTotal),
    errorMessage: str(o.error?.message),
    errorCode: str(o.error?.code),
  };
}

const pathKinds = ['file', 'dir', 'files', 'dirs'];

/** A location path {file}|{dir}|{files}|{dirs} from the wrapped or the bare form; none otherwise. */
export function locationPath(p) {
  if (!p || typeof p !== 'object') return undefined;
  const inner = p.Path && typeof p.Path === 'object' ? p.Path : null;
  if (inner) {
    for (const k of pathKinds) {
      const cap = k[0].toUpperCase() + k.slice(1);
      if (typeof inner[cap] === 'string') return { [k]: inner[cap] };
    }
    return undefined;
  }
  for (const k of pathKinds) if (typeof p[k] === 'string') return { [k]: p[k] };
  return undefined;
}

export function gameStateFromResult(s) {
  if (!s || typeof s !== 'object') return null;
  return {
    gameId: idText(s.game_id),
    layoutSource: str(s.layout_source),
    layoutId: idText(s.layout_id),
    layoutVersion: num(s.layout_version),
    locationKind: str(s.location_kind),
    locationId: idText(s.location_id),
    locationUuid: str(s.location_uuid),
    monitoredPath: str(s.monitored_path),
    status: num(s.status),
    path: locationPath(s.path),
    platform: list(s.platform).filter((x) => typeof x === 'string'),
    debounceSeconds: num(s.debounce_seconds),
    compatibleLayoutIds: list(s.compatible_layout_ids).map(idText),
    body: str(s.body),
    expansionOverrides: list(s.expansion_overrides).map((o) => ({ key: str(o?.key), value: str(o?.value) })),
  };
}

const platformNames = { 1: 'linux', 2: 'windows', 3: 'macos' };

export function catalogGameFromResult(g) {
  if (!g || typeof g !== 'object') return null;
  const texts = (v) => list(v).filter((x) => typeof x === 'string');
  return {
    gameId: idText(g.game_id),
    gameName: str(g.game_name),
    debounceSeconds: num(g.debounce_seconds),
    description: str(g.description),
    genres: texts(g.genres),
    tags: texts(g.tags),
    platforms: texts(g.platforms),
    alternateNames: texts(g.alternate_names),
    images: list(g.images).map((i) => ({
      url: str(i?.url),
      imageKind: str(i?.image_kind),
      width: num(i?.width),
      height: num(i?.height),
    })),
    commonSaveRoots: list(g.common_save_roots).map((r) => ({
      platform: platformNames[r?.platform] || '',
      path: str(r?.path),
      layoutId: idText(r?.layout_id),
      layoutVersion: num(r?.layout_version),
      locationId: idText(r?.location_id),
      layoutName: str(r?.layout_name),
    })),
  };
}
