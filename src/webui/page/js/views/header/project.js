// The project menu in the header: the current project's name and size, and saving it to a
// file, opening one, or starting afresh.

import { $, el, keepFocus, showPop } from '../../dom.js';
import { loadGroups } from '../../group-data.js';
import { api, state } from '../../state.js';

function counts() {
  let placeholders = 0;
  for (const d of state.devices.values()) if (d.planned) placeholders++;
  if (!state.groupsReady) return 'Reading the groups…';
  const g = state.groups.length, r = state.devices.size;
  return `${g} group(s), ${r} fixture(s)${placeholders ? `, ${placeholders} placeholder(s)` : ''}`;
}

function projectName() {
  return (state.server && state.server.project) || '';
}

export function drawProjectPop() {
  const pop = $('#projPop');
  pop.replaceChildren(
    el('div', { class: 'pop-title', text: projectName() || 'no project' }),
    el('div', { class: 'note', text: counts() }),
    el('button', { type: 'button', id: 'projSave', onclick: saveProject }, 'Save to a file…'),
    el('button', { type: 'button', id: 'projOpen', 'data-rig': true, onclick: () => $('#projFile').click() }, 'Open a file…'),
    el('button', { type: 'button', id: 'projNew', 'data-rig': true, onclick: newProject }, 'New project…'),
    el('p', { class: 'note', text: 'A file carries the fleet and the patch. Telemetry, the log, the firmware cache and ' +
      "this machine's settings stay here." }));
}

export async function toggleProjectPop() {
  const pop = $('#projPop');
  if (pop.hidden) drawProjectPop();
  showPop(pop, pop.hidden);
  // Opened before the groups were first read (just after the page loaded): count them once
  // they are.
  if (!pop.hidden && !state.groupsReady) {
    await loadGroups();
    if (!pop.hidden) keepFocus(drawProjectPop);
  }
}

function setProjectName(name) {
  if (state.server) state.server.project = name;
  $('#projName').textContent = name || 'no project';
}

function saveProject() {
  showPop($('#projPop'), false);
  const name = prompt('Name this project', projectName() || 'Corvane project');
  if (name === null) return;
  const a = el('a', { href: `/api/project/export?name=${encodeURIComponent(name)}`, download: '' });
  document.body.append(a);
  a.click();
  a.remove();
  setProjectName(name.trim() || 'Corvane project');
}

// After a project changes what the manager holds, every view that caches it reads again.
let reload = async () => {};
export function onProjectChanged(fn) {
  reload = fn;
}

async function newProject() {
  showPop($('#projPop'), false);
  const name = prompt('Name the new project', '');
  if (name === null) return;
  const real = [...state.devices.values()].filter((d) => !d.planned).length;
  let devices = false;
  if (real) devices = confirm(`Clear the inventory too? ${real} device(s) are listed; devices still on the network come back with the next discovery wave.\n\nOK clears them, Cancel keeps them.`);
  const what = devices ? 'all groups, placeholders and the inventory' : 'all groups and placeholders';
  if (!confirm(`Start "${name.trim() || 'a new project'}"? This removes ${what}. Nothing is written to hardware.`)) return;
  try {
    const r = await api('POST', '/api/project/new', { name, devices });
    setProjectName(r.name);
    await reload();
  } catch (e) {
    alert(`Could not start a new project: ${e.message}`);
  }
}

export async function openProjectFile(e) {
  const input = e.target;
  const file = input.files && input.files[0];
  // Cleared at once, so choosing the same file again fires again.
  input.value = '';
  if (!file) return;
  let project;
  try {
    project = JSON.parse(await file.text());
  } catch {
    alert('That file is not readable JSON.');
    return;
  }
  const groups = (project.groups || []).length;
  let here = 0, expected = 0, placeholders = 0;
  for (const f of project.fixtures || []) {
    const known = [...state.devices.keys()].some((m) => m.toLowerCase() === String(f.mac || '').toLowerCase());
    if (known) here++;
    else if (f.planned) placeholders++;
    else expected++;
  }
  if (!confirm(`Open "${project.name || file.name}"? Its ${groups} group(s) replace the current ones. ` +
    `${here} of its fixtures are already in the inventory, ${expected} are not and will be recorded as expected, ` +
    `and ${placeholders} were placeholders and stay placeholders.`)) return;
  try {
    const r = await api('POST', '/api/project/import', { project });
    setProjectName(r.name);
    let msg = `Opened "${r.name}": ${r.groups} group(s), ${(r.matched || []).length} already here`;
    if ((r.expected || []).length) msg += `, ${r.expected.length} expected`;
    if ((r.stood_in_for || []).length) msg += `, ${r.stood_in_for.length} stood in for`;
    await reload();
    alert(msg);
  } catch (err) {
    alert(`Could not open the project: ${err.message}`);
  }
}
