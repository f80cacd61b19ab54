// How the page words and ranks things: device names and states, signal, a layout's patch,
// input and personality, uptime, times, versions, addresses. Plain functions of their
// arguments, shared by every view.

export function displayName(d) {
  return d.name || d.id || d.mac;
}

export function statusChip(d) {
  if (d.planned) return { text: 'OFFLINE', cls: 'planned', tip: 'a placeholder — no hardware bound to it yet' };
  if (d.state === 'offline' || d.state === 'never_seen') return { text: 'OFFLINE', cls: 'offline', tip: '' };
  if (d.state === 'stale') return { text: 'STALE', cls: 'stale', tip: '' };
  if (d.fps) return { text: 'DMX', cls: 'dmx', tip: 'DMX traffic on this universe' };
  return { text: 'NO DMX', cls: 'nodmx', tip: 'online — no DMX traffic' };
}

export function reachable(d) {
  return !d.planned && d.state !== 'offline' && d.state !== 'never_seen';
}

export const INPUT_NAMES = { 1: 'DMX in', 2: 'Art-Net', 3: 'sACN', 4: 'Scene', 5: 'Effects' };
export const INPUT_ORDER = [2, 3, 1, 4, 5];

export function inputText(n) {
  if (n === undefined || n === null || n === 0) return '';
  return INPUT_NAMES[n] || `input ${n}`;
}

export function liveBlocks(layout) {
  return ((layout && layout.blocks) || []).filter((b) => !b.disabled);
}

export function patchText(layout) {
  const blocks = liveBlocks(layout);
  if (!blocks.length) return '';
  if (layout.universe_editable) {
    const lowest = Math.min(...blocks.filter((b) => b.universe === layout.universe).map((b) => b.channel).concat([Infinity]));
    const ch = Number.isFinite(lowest) ? lowest : Math.min(...blocks.map((b) => b.channel));
    return `U${layout.universe}/${ch}`;
  }
  const us = blocks.map((b) => b.universe);
  const lo = Math.min(...us), hi = Math.max(...us);
  return lo === hi ? `U${lo}` : `U${lo}–${hi}`;
}

export function personalityText(layout) {
  if (!layout || !layout.personality) return '';
  const p = (layout.personalities || []).find((x) => x.idx === layout.personality);
  return p ? `P${p.idx} ${p.name}` : `P${layout.personality}`;
}

export function signalLevel(dbm) {
  if (!dbm) return { bars: 0, cls: '', text: 'no reading' };
  if (dbm >= -60) return { bars: 4, cls: 'ok', text: 'strong' };
  if (dbm >= -70) return { bars: 3, cls: 'ok', text: 'good' };
  if (dbm >= -78) return { bars: 2, cls: 'ok', text: 'fair' };
  if (dbm >= -85) return { bars: 1, cls: 'warn', text: 'weak' };
  return { bars: 1, cls: 'bad', text: 'too weak to update over the air' };
}

export function rssiText(d) {
  return d.last_mode === 'ETH' || !d.rssi ? '-' : String(d.rssi);
}

export function uptimeText(s) {
  if (!s) return '-';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 172800) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function compareVersions(a, b) {
  const pa = String(a || '').split('.').map((x) => parseInt(x, 10) || 0);
  const pb = String(b || '').split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d) return d;
  }
  return 0;
}

export function ipToInt(ip) {
  const p = String(ip || '').split('.');
  if (p.length !== 4) return null;
  let n = 0;
  for (const x of p) {
    const v = Number(x);
    if (!/^\d+$/.test(x) || v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}

export function timeText(ts) {
  const t = new Date(ts);
  if (isNaN(t) || t.getUTCFullYear() <= 1) return '-';
  return t.toLocaleString();
}

// A time as the clock reads it, 24-hour ("14:05"), with the date before it unless it is today.
export function clockText(ts, now = new Date()) {
  const t = new Date(ts);
  if (isNaN(t) || t.getUTCFullYear() <= 1) return '-';
  const clock = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
  return t.toDateString() === now.toDateString() ? clock : `${t.toLocaleDateString()} ${clock}`;
}
