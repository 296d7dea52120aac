// The configure screen's seeding, derived values and save routing as pure functions of its route
// and state.
import { kindOfRootPath, normaliseLocation, validateLocation } from './location.js';

const runtimePlatforms = (goos) => (goos ? [goos] : []);

export function seedLocation(r) {
  const plats = runtimePlatforms(r.runtimeGOOS);
  const empty = { path: { kind: 'dir', value: '' }, platform: plats, debounceSeconds: 0, compatibleLayoutIds: [] };
  if (r.fromScratch) return normaliseLocation({ ...empty, path: { kind: 'dir', value: r.seedPath ?? '' } });
  if (r.context === 'new-monitoring' && r.pickedLocation) {
    return normaliseLocation({ ...empty, path: { kind: 'dir', value: r.pickedLocation.path ?? '' } });
  }
  const s = r.seedState;
  if (!s || s.locationKind === 'canonical' || s.locationKind === '') {
    const root = (r.catalogGame?.commonSaveRoots || []).find((x) => x.platform === r.runtimeGOOS);
    if (root) return normaliseLocation({ ...empty, path: { kind: kindOfRootPath(root.path), value: root.path } });
    return normaliseLocation(empty);
  }
  if (!s.path) return normaliseLocation(empty);
  const [kind, value] = Object.entries(s.path)[0];
  return normaliseLocation({
    path: { kind, value },
    platform: s.platform.length > 0 ? s.platform : plats,
    debounceSeconds: s.debounceSeconds,
    compatibleLayoutIds: s.compatibleLayoutIds.map(Number).filter((n) => Number.isFinite(n)),
  });
}

export function gameFolderOf(r) {
  if (r.context === 'new-monitoring' || r.fromScratch) return r.gameDir ?? '';
  return r.seedState?.expansionOverrides?.find((o) => o.key === 'GAME_DIR')?.value ?? '';
}

export function layoutLabelOf(r) {
  if (r.context === 'new-monitoring') return r.pickedLayout?.label || 'Layout';
  if (r.fromScratch || r.seedState?.layoutSource === 'proposal') return 'Custom layout';
  const s = r.seedState;
  if (s) {
    const root = (r.catalogGame?.commonSaveRoots || []).find((x) => x.layoutId === s.layoutId && x.layoutName);
    if (root) return `${root.layoutName} v${root.layoutVersion || s.layoutVersion}`;
    return `Layout v${s.layoutVersion}`;
  }
  return 'Layout';
}

/**
 * The name a fork of the game's current layout starts from: the catalog's name of that layout,
 * else the game's name.
 */
export function forkBaseNameOf(r) {
  const s = r.seedState;
  const root = s && (r.catalogGame?.commonSaveRoots || []).find((x) => x.layoutId === s.layoutId && x.layoutName);
  return root?.layoutName || r.catalogGame?.gameName || r.gameName || 'layout';
}

export function currentCanonicalLayout(r) {
  if (r.context === 'edit' && !r.fromScratch && r.seedState?.layoutSource === 'canonical') return Number(r.seedState.layoutId);
  if (r.context === 'new-monitoring' && r.pickedLayout?.kind === 'canonical') return Number(r.pickedLayout.layoutId);
  return null;
}

export function otherLayouts(r) {
  const current = currentCanonicalLayout(r);
  const seen = new Set();
  const out = [];
  for (const root of r.catalogGame?.commonSaveRoots || []) {
    const id = Number(root.layoutId);
    const key = `${id}:${root.layoutVersion}`;
    if (!id || id === current || seen.has(key)) continue;
    seen.add(key);
    out.push({ layoutId: id, layoutVersion: root.layoutVersion });
  }
  return out;
}

export function locationValid(loc) {
  return Object.keys(validateLocation(loc)).length === 0 && (loc.path.kind === 'file' || loc.path.kind === 'dir');
}

/** Whether Save is enabled. */
export function canSave({ route: r, saving, layout, loc, locDirty }) {
  if (saving) return false;
  const nameOk = layout.name.trim() !== '';
  if (r.fromScratch) return layout.valid && nameOk && locationValid(loc);
  if (r.context === 'edit') {
    if (!layout.dirty && !locDirty) return false;
    if (locDirty && !locationValid(loc)) return false;
    if (layout.dirty && !(layout.valid && nameOk)) return false;
    return true;
  }
  return locationValid(loc);
}

/**
 * The save to make: {method, args, recommend, toast, then} where `then` is "detail" or "back".
 * `resolved` is the resolved path or empty.
 */
export function savePlan({ route: r, gameId, layout, loc, locDirty, relocating, resolved, gameDir }) {
  // Plain copies: the screen's state is live (proxies), and a call takes plain data only.
  const locArgs = [loc.path.kind, loc.path.value, [...loc.platform], loc.debounceSeconds, [...loc.compatibleLayoutIds]];
  const name = layout.name.trim();
  const fork = r.forkSource ? [Number(r.forkSource.layout_id), Number(r.forkSource.layout_version)] : [null, null];
  if (r.fromScratch) {
    return { method: 'AuthorLayoutForNewMonitoring', args: [gameId, name, layout.bodyJson, ...locArgs, resolved, gameDir], recommend: true, toast: 'Now monitoring', then: 'detail' };
  }
  if (r.context === 'edit') {
    if (layout.dirty && locDirty) {
      return { method: 'RelocateAndProposeLayout', args: [gameId, name, layout.bodyJson, ...fork, ...locArgs, resolved, gameDir], recommend: true, toast: relocating ? 'Monitoring relocated' : 'Changes saved', then: 'back' };
    }
    if (locDirty) {
      return { method: 'CreateLocalLocation', args: [gameId, ...locArgs, '', 0, 0, resolved, gameDir], recommend: true, toast: relocating ? 'Monitoring relocated' : 'Local location saved', then: 'back' };
    }
    return { method: 'CreateLayoutProposal', args: [gameId, name, layout.bodyJson, ...fork], recommend: false, toast: 'Layout proposal saved', then: 'back' };
  }
  const pl = r.pickedLayout;
  const layoutArgs = pl.kind === 'proposal' ? ['proposal', Number(pl.proposalId), 0] : ['canonical', Number(pl.layoutId), Number(pl.layoutVersion)];
  const pick = r.pickedLocation;
  if ((pick.kind === 'canonical' || pick.kind === 'proposal') && !locDirty) {
    const id = pick.kind === 'canonical' ? Number(pick.locationId) : Number(pick.proposalId);
    return { method: 'MonitorGame', args: [gameId, pick.kind, id, '', ...layoutArgs, pick.path, pick.template ?? '', r.gameDir ?? ''], recommend: false, toast: 'Now monitoring', then: 'detail' };
  }
  return { method: 'CreateLocalLocation', args: [gameId, ...locArgs, ...layoutArgs, resolved, r.gameDir ?? ''], recommend: true, toast: 'Now monitoring', then: 'detail' };
}
