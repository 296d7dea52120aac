// Formatting of names, times and sizes shared by the screens.

/** The upper-cased first character of the longest word (the first of equally long ones), or "?". */
export function initialOf(name) {
  const words = String(name ?? '').split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '?';
  let best = words[0];
  for (const w of words) if ([...w].length > [...best].length) best = w;
  return [...best][0].toUpperCase();
}

export function relativeTime(iso, now = Date.now()) {
  if (!iso) return '';
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

export function absoluteTime(iso, locale = undefined) {
  if (!iso) return 'Unknown';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return 'Unknown';
  return d.toLocaleString(locale, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

const units = ['B', 'KB', 'MB', 'GB'];

export function byteSize(bytes) {
  let v = Number(bytes) || 0;
  if (v === 0) return '0 B';
  let u = 0;
  while (u < units.length - 1 && v / 1024 >= 1) {
    v /= 1024;
    u += 1;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

export function versionText(version) {
  if (!version) return '';
  return 'v' + String(version).replace(/^[vV]+/, '');
}

/** "<n> <one>" or "<n> <many>"; the plural unless n is exactly 1. */
export function plural(n, one, many = one + 's') {
  return `${n} ${n === 1 ? one : many}`;
}

/** The environment label of the service's API address: empty for production and for bad addresses. */
export function environmentLabel(apiUrl, productionDomain) {
  if (!apiUrl) return '';
  let url;
  try {
    url = new URL(apiUrl);
  } catch {
    return '';
  }
  const host = url.host;
  if (!host) return '';
  const bare = host.replace(/:(443|80)$/, '');
  if (bare === `api.${productionDomain}`) return '';
  const suffix = `.${productionDomain}`;
  if (bare.startsWith('api.') && bare.endsWith(suffix) && bare.length > 4 + suffix.length) {
    return bare.slice(4, bare.length - suffix.length);
  }
  return host;
}

/** "<d>d <h>h <m>m", "<h>h <m>m" or "<m>m"; "—" for no uptime. */
export function uptimeText(seconds) {
  const s = Number(seconds) || 0;
  if (s <= 0) return '—';
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

/** How long ago a Steam account was active, from its Unix time in seconds. */
export function activityText(lastActiveUnix, nowMs = Date.now()) {
  const s = Math.floor(nowMs / 1000 - lastActiveUnix);
  const ago = (n, unit) => `active ${n} ${n === 1 ? unit : unit + 's'} ago`;
  if (s < 60) return 'active just now';
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `active ${minutes}m ago`;
  const hours = Math.floor(s / 3600);
  if (hours < 24) return `active ${hours}h ago`;
  const days = Math.floor(s / 86400);
  if (days < 7) return ago(days, 'day');
  const weeks = Math.floor(days / 7);
  if (weeks < 5) return ago(weeks, 'week');
  const months = Math.floor(days / 30);
  if (months < 12) return ago(months, 'month');
  return ago(Math.floor(days / 365), 'year');
}
