// The status badges of a game, in display order.

export function gameBadges(game, layoutState = null, detail = false) {
  const badges = [];
  const paused = game.monitoringState === 'paused';
  badges.push(paused ? { label: 'paused', variant: 'paused' } : { label: 'active', variant: 'success' });
  if (!paused && game.rootHealth === 'missing') badges.push({ label: 'path missing', variant: 'warning' });
  if (!paused && game.rootHealth === 'failed') badges.push({ label: 'error', variant: 'danger' });
  if (game.layoutSource === 'proposal') {
    badges.push({
      label: 'custom layout',
      variant: 'varnel-amber',
      title: 'This game is monitored under a layout you authored or forked. Click Configure to modify.',
    });
  }
  if (detail && layoutState && (layoutState.locationKind === 'local' || layoutState.locationKind === 'proposal')) {
    badges.push({ label: 'custom location', variant: 'varnel-amber' });
  }
  if (detail && layoutState && layoutState.locationKind === 'proposal') {
    badges.push({ label: 'recommended (pending review)', variant: 'info-blue' });
  }
  if (game.layoutSource === 'proposal' && game.nameExtractionFailed) {
    badges.push({
      label: 'name issue',
      variant: 'danger',
      title:
        "One or more of this game's saves couldn't be auto-named by your custom layout. They're safely backed up under fallback names. Edit the layout to fix it.",
    });
  }
  return badges;
}

export const saveNameIssueTitle =
  "This save couldn't be auto-named by your custom layout. It's safely backed up under a fallback name. Edit the layout to fix it.";
