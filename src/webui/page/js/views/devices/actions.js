// What the Devices tab does to devices from a row, the bulk bar or the panel: identify one or
// many (the firmware does not acknowledge the pulse, so the note says to watch the rig), and
// forget them.

import { displayName } from '../../format.js';
import { loadGroups } from '../../group-data.js';
import { api, state, tell } from '../../state.js';
import { dv, say } from './view.js';

export async function identifyOne(mac) {
  try {
    await api('POST', `/api/devices/${encodeURIComponent(mac)}/actions/highlight`);
    say(`Identify sent to ${displayName(state.devices.get(mac) || { mac })}. The firmware does not acknowledge the pulse.`);
  } catch (e) {
    say(`Identify failed: ${e.message}`);
  }
}

export async function bulkIdentify() {
  let sent = 0, skipped = 0;
  const macs = [...dv.selection];
  for (let i = 0; i < macs.length; i++) {
    const d = state.devices.get(macs[i]);
    if (!d || d.state === 'offline' || d.state === 'never_seen') {
      skipped++;
      continue;
    }
    if (sent) await new Promise((r) => setTimeout(r, 400));
    try {
      await api('POST', `/api/devices/${encodeURIComponent(d.mac)}/actions/highlight`);
      sent++;
    } catch {
      skipped++;
    }
  }
  say(`Identify sent to ${sent} device(s)${skipped ? `, ${skipped} skipped (not answering)` : ''}. The firmware does not acknowledge the pulse, so watch the rig.`);
}

// Forgets devices after a confirmation; from the bulk bar, the online ones are kept (they
// would be found again within a wave). The panel of a forgotten device closes, as the fleet's
// watchers see it gone.
export async function forgetDevices(macs, bulk = false) {
  let list = macs.map((m) => state.devices.get(m)).filter(Boolean);
  if (bulk) {
    const notOnline = list.filter((d) => d.state !== 'online');
    if (!notOnline.length) {
      say('Every selected device is online: it would be found again within a wave, so nothing was forgotten.');
      return;
    }
    list = notOnline;
  }
  const placeholder = list.length === 1 && list[0].planned;
  const question = placeholder
    ? `Remove the placeholder ${displayName(list[0])}? Its group membership goes and this is final; the event log stays.`
    : `Forget ${list.length === 1 ? displayName(list[0]) : `${list.length} devices`}? Their telemetry and group membership go, the event log stays. Hardware still on the network is found again.`;
  if (!confirm(question)) return;
  const failed = [];
  const notes = [];
  for (const d of list) {
    const path = `/api/devices/${encodeURIComponent(d.mac)}`;
    let res;
    try {
      res = await api('DELETE', path);
    } catch (e) {
      if (/online/.test(e.message) && confirm(`${displayName(d)} is answering: ${e.message}. Clear its row anyway?`)) {
        try {
          res = await api('DELETE', `${path}?force=1`);
        } catch (e2) {
          failed.push(`${displayName(d)}: ${e2.message}`);
          continue;
        }
      } else {
        failed.push(`${displayName(d)}: ${e.message}`);
        continue;
      }
    }
    const r = (res && res.removed) || {};
    const bits = [];
    if (r.groups && r.groups.length) bits.push(`removed from group(s): ${r.groups.join(', ')}`);
    if (r.telemetry) bits.push(`${r.telemetry} telemetry row(s) deleted`);
    if (r.events) bits.push(`${r.events} event(s) kept in the log`);
    notes.push(`${displayName(d)} forgotten${bits.length ? ` (${bits.join('; ')})` : ''}.`);
    state.devices.delete(d.mac);
    dv.selection.delete(d.mac);
  }
  say([...notes, ...(failed.length ? [`Not forgotten: ${failed.join('; ')}`] : [])].join(' '));
  tell('devices');
  await loadGroups();
}
