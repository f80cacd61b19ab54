// The rollout as the manager runs it, at the top of the Firmware tab: each target's phase and
// progress, the tallies, Cancel while it runs and Dismiss once it ended; and the stream's
// news of it.

import { $, el } from '../../dom.js';
import { api, state } from '../../state.js';
import { fw, redrawFirmware, reloadImages, scheduleFirmware } from './model.js';

// A change of the rollout from the stream. The list is read again 1500 ms after the job ends:
// the flashed devices report their new versions over that moment.
export function onRollout(view) {
  const wasRunning = fw.job && fw.job.state === 'running' && fw.job.id === view.id;
  fw.job = view;
  if (view.state !== 'running') fw.cancelling = false;
  if (wasRunning && view.state !== 'running') {
    clearTimeout(fw.reload);
    fw.reload = setTimeout(async () => {
      await reloadImages();
      scheduleFirmware();
    }, 1500);
  }
  if (state.loaded.has('firmware')) redrawFirmware();
}

// One target's change from the stream, with the job's tallies: applied to the job the page
// holds. A job it does not hold (the page missed the job's start) is read whole, once.
export function onRolloutTarget(u) {
  const job = fw.job;
  if (!job || job.id !== u.id || !job.targets || !job.targets[u.index]) {
    if (fw.refetching) return;
    fw.refetching = true;
    api('GET', '/api/ota')
      .then((v) => { if (v) onRollout(v); })
      .catch(() => {})
      .finally(() => { fw.refetching = false; });
    return;
  }
  job.targets[u.index] = u.target;
  job.done = u.done;
  job.failed = u.failed;
  job.pending = u.pending;
  if (u.state !== job.state) {
    onRollout({ ...job, state: u.state });
    return;
  }
  if (state.loaded.has('firmware')) redrawFirmware();
}

function targetNote(t) {
  if (t.error) return el('span', { class: 'bad', text: t.error });
  if (t.config_lost) return el('span', { class: 'warn', text: 'config lost — push it again' });
  if (t.warnings && t.warnings.length) return el('span', { class: 'warn', text: t.warnings.join('; ') });
  return null;
}

export function drawRollout() {
  const root = $('#fwRollout');
  const job = fw.job;
  if (!job) {
    root.replaceChildren();
    return;
  }
  const running = job.state === 'running';
  const img = job.image || {};
  const rows = (job.targets || []).map((t) => el('div', { class: 'fwtarget', 'data-mac': t.mac, 'data-phase': t.phase },
    el('strong', { text: t.label || t.mac }),
    el('span', { class: 'phase', text: `${t.phase}${t.attempts > 1 ? ` (try ${t.attempts})` : ''}` }),
    el('progress', { max: '100', value: String(t.phase === 'done' ? 100 : t.percent || 0) }),
    targetNote(t)));
  root.replaceChildren(el('div', { class: `card rollout${running ? ' running' : ''}`, 'data-state': job.state },
    el('div', { class: 'section-head' },
      el('h3', { text: `${running ? '' : 'Last rollout: '}${img.fw_base || ''} ${img.version || ''}` }),
      el('span', { class: 'muted', id: 'fwTally', text: `${job.done || 0} done, ${job.failed || 0} failed, ${job.pending || 0} to go` }),
      el('span', { class: 'spacer' }),
      running
        ? el('button', { type: 'button', id: 'fwCancel', 'data-rig': true, disabled: fw.cancelling, onclick: cancelRollout }, fw.cancelling ? 'Cancelling…' : 'Cancel')
        : el('button', { type: 'button', id: 'fwDismiss', onclick: () => { fw.job = null; redrawFirmware(); } }, 'Dismiss')),
    rows));
}

async function cancelRollout() {
  if (fw.cancelling) return;
  fw.cancelling = true;
  drawRollout();
  try {
    await api('POST', '/api/ota/cancel');
  } catch (e) {
    fw.cancelling = false;
    $('#fwNote').textContent = `Could not cancel: ${e.message}`;
    drawRollout();
  }
}

