// The add-game flow's choices and phase, as pure functions of the screen state.

/** The last element of a folder path, trailing separators removed ("/" and "\" both count). */
export function lastElement(folder) {
  const parts = String(folder ?? '').replace(/[/\\]+$/, '').split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

export function displayName(name, folder) {
  return name || lastElement(folder) || 'Unknown';
}

export function scanRowFromResult(r) {
  return {
    platformKind: typeof r?.platform_kind === 'string' ? r.platform_kind : '',
    platformId: typeof r?.platform_id === 'string' ? r.platform_id : '',
    gameId: Number(r?.game_id) || 0,
    gameName: typeof r?.game_name === 'string' ? r.game_name : '',
    gameDir: typeof r?.game_dir === 'string' ? r.game_dir : '',
    missingFromCatalog: r?.missing_from_catalog === true,
    alreadyMonitored: r?.already_monitored === true,
  };
}

export function savePathFromResult(p) {
  return {
    path: String(p?.path ?? ''),
    exists: p?.exists === true,
    saveLayoutJson: String(p?.save_layout_json ?? ''),
    locationId: Number(p?.location_id) || 0,
    layoutId: Number(p?.layout_id) || 0,
    layoutVersion: Number(p?.layout_version) || 0,
    layoutName: String(p?.layout_name ?? ''),
    template: String(p?.template ?? ''),
  };
}

export function proposalRowFromResult(p) {
  return {
    proposalId: Number(p?.proposal_id) || 0,
    template: String(p?.template ?? ''),
    resolvedPath: String(p?.resolved_path ?? ''),
    exists: p?.exists === true,
  };
}

/** The location choices: catalog rows, then proposals, then custom folders. */
export function locationChoices(savePaths, proposals, customFolders) {
  const out = [];
  for (const s of savePaths) {
    if (s.locationId > 0 && s.layoutId > 0) {
      out.push({ kind: 'canonical', key: 'c:' + s.path, path: s.path, exists: s.exists, template: s.template, locationId: s.locationId, savePath: s });
    }
  }
  for (const p of proposals) {
    out.push({
      kind: 'proposal',
      key: `p:${p.proposalId}:${p.resolvedPath || 't'}`,
      path: p.exists ? p.resolvedPath : p.template,
      resolvedPath: p.resolvedPath,
      exists: p.exists,
      template: p.template,
      proposalId: p.proposalId,
    });
  }
  for (const f of customFolders) out.push({ kind: 'custom', key: 'u:' + f, path: f, exists: true });
  return out;
}

/** The distinct canonical layouts (id, version) in first-seen order, without id 0. */
export function canonicalLayouts(catalogGame, savePaths) {
  const fromCatalog = (catalogGame?.commonSaveRoots || []).map((r) => ({
    layoutId: Number(r.layoutId) || 0, layoutVersion: r.layoutVersion, layoutName: r.layoutName,
  }));
  const source = fromCatalog.length > 0 ? fromCatalog : savePaths.map((s) => ({ layoutId: s.layoutId, layoutVersion: s.layoutVersion, layoutName: s.layoutName }));
  const seen = new Set();
  const out = [];
  for (const l of source) {
    const key = `${l.layoutId}:${l.layoutVersion}`;
    if (l.layoutId === 0 || seen.has(key)) continue;
    seen.add(key);
    out.push(l);
  }
  return out.map((l, i) => ({
    kind: 'canonical',
    key: `${l.layoutId}:${l.layoutVersion}`,
    layoutId: l.layoutId,
    layoutVersion: l.layoutVersion,
    label: l.layoutName || `<unnamed-${i + 1}>`,
    tag: `catalog · v${l.layoutVersion}`,
  }));
}

export function layoutChoices(catalogGame, savePaths, layoutProposals) {
  return [
    ...canonicalLayouts(catalogGame, savePaths),
    ...layoutProposals.map((p) => ({ kind: 'proposal', key: `p:${p.id}`, proposalId: p.id, label: p.name })),
  ];
}

export function phaseOf({ selected, resolving, layoutChoiceCount, locationKey, layoutKey }) {
  if (selected && !resolving && layoutChoiceCount === 0) return 'create-layout';
  if (!locationKey) return 'need-location';
  if (!layoutKey) return 'need-layout';
  return 'start';
}

export const phaseLabels = {
  'create-layout': 'Create a layout',
  'need-location': 'Select a location',
  'need-layout': 'Select a layout',
  start: 'Start Monitoring',
};

/** The catalog match's summary: platforms, locations and layouts, each when present. */
export function catalogSummary(catalogGame) {
  if (!catalogGame) return '';
  const parts = [];
  if (catalogGame.platforms.length > 0) parts.push(catalogGame.platforms.join(', '));
  const locs = new Set(catalogGame.commonSaveRoots.map((r) => r.locationId).filter((id) => id !== '0' && id !== ''));
  const lays = new Set(catalogGame.commonSaveRoots.map((r) => r.layoutId).filter((id) => id !== '0' && id !== ''));
  if (locs.size > 0) parts.push(`${locs.size} ${locs.size === 1 ? 'location' : 'locations'}`);
  if (lays.size > 0) parts.push(`${lays.size} ${lays.size === 1 ? 'layout' : 'layouts'}`);
  return parts.join(' · ');
}

export function platformHint(platform) {
  const elsewhere = 'Installed somewhere else? Use Browse or search the catalog above.';
  if (platform === 'linux') return `Varnel checks for Steam games installed natively, via Flatpak, or via Snap. (Epic & GOG on Linux aren't supported yet.) ${elsewhere}`;
  if (platform === 'windows') return `Varnel checks for Steam, Epic, and GOG games. ${elsewhere}`;
  if (platform === 'macos') return "Installed-game detection isn't available on macOS yet. Use Browse or search the catalog above.";
  return elsewhere;
}

/** The arguments of the call that starts monitoring for the chosen location and layout. */
export function startCall({ gameId, gameDir, platform, location, layout }) {
  const layoutArgs = layout.kind === 'proposal' ? ['proposal', layout.proposalId, 0] : ['canonical', layout.layoutId, layout.layoutVersion];
  if (location.kind === 'custom') {
    return ['CreateLocalLocation', gameId, 'dir', location.path, platform ? [platform] : [], 0, [], ...layoutArgs, location.path, gameDir || ''];
  }
  const id = location.kind === 'canonical' ? location.locationId : location.proposalId;
  const resolved = location.kind === 'canonical' ? location.path : location.resolvedPath;
  return ['MonitorGame', gameId, location.kind, id, '', ...layoutArgs, resolved, location.template, gameDir || ''];
}
