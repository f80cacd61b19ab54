// Who this page is to the manager: the operator (from this machine, signed in, or with a
// token) or a reader. A reader sees everything, and every control that would change the rig
// (marked data-rig, or inside an element so marked) is disabled with a title saying why.
// The header's chip says which it is and opens the sign-in sheet; from this machine it also
// opens the operator password and the scripts' tokens.

import { $, $$, closeSheet, el, showSheet } from '../../dom.js';
import { onRefused } from '../../state.js';

export const access = { operator: true, local: true, password_set: false, known: false };

const READ_ONLY = 'Read only: sign in as the operator to change the rig';
const CONTROLS = 'button, input, select, textarea, a.button';

async function call(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch { data = null; }
  if (!res.ok) throw new Error((data && data.error && data.error.message) || `${res.status} ${res.statusText}`);
  return data;
}

function controlsOf(e) {
  return e.matches(CONTROLS) ? [e] : $$(CONTROLS, e);
}

function lock(root) {
  const marked = root.matches && root.matches('[data-rig]') ? [root] : [];
  for (const m of [...marked, ...$$('[data-rig]', root)]) {
    for (const c of controlsOf(m)) {
      if (c.dataset.ro) continue;
      c.dataset.ro = c.disabled ? 'was' : '1';
      if (c.title) c.dataset.rwTitle = c.title;
      c.title = READ_ONLY;
      if (c.matches('a')) c.setAttribute('aria-disabled', 'true');
      else c.disabled = true;
    }
  }
}

function unlock() {
  for (const c of $$('[data-ro]')) {
    if (c.dataset.ro === '1') {
      if (c.matches('a')) c.removeAttribute('aria-disabled');
      else c.disabled = false;
    }
    c.title = c.dataset.rwTitle || '';
    delete c.dataset.ro;
    delete c.dataset.rwTitle;
  }
}

// While the page is read only, whatever the views draw is locked as it arrives.
const watcher = new MutationObserver((changes) => {
  for (const ch of changes) for (const n of ch.addedNodes) if (n.nodeType === 1) lock(n);
});

function apply() {
  document.body.classList.toggle('readonly', !access.operator);
  if (access.operator) {
    watcher.disconnect();
    unlock();
  } else {
    lock(document.body);
    watcher.observe(document.body, { childList: true, subtree: true });
  }
  drawChip();
}

function drawChip() {
  const chip = $('#who');
  if (!chip) return;
  chip.hidden = !access.known;
  chip.classList.toggle('warn', !access.operator);
  if (!access.operator) {
    chip.textContent = 'read only — sign in';
    chip.title = 'Other machines can look but not change the rig until they sign in as the operator.';
  } else if (access.local) {
    chip.textContent = 'this machine';
    chip.title = 'The manager trusts this machine as the operator: the operator password and the tokens for scripts';
  } else {
    chip.textContent = 'operator · sign out';
    chip.title = 'Signed in as the operator';
  }
}

export async function loadAccess() {
  try {
    Object.assign(access, await call('GET', '/api/session'), { known: true });
  } catch {
    return; // the next stream hello asks again
  }
  apply();
}

// A change refused for want of rights: what the page knows was wrong, so it asks again.
function noteRefused() {
  if (!access.operator) return;
  loadAccess();
}

function onChip() {
  if (!access.operator) openSignIn();
  else if (access.local) openSecurity();
  else signOut();
}

// ---------- sign in ----------

export async function openSignIn() {
  await loadAccess(); // a password may have been set since the page asked
  if (access.operator) return;
  closeSheet('signInSheet');
  const note = el('p', { class: 'note', id: 'signInNote', role: 'status' });
  const pw = el('input', { type: 'password', id: 'signInPassword', autocomplete: 'current-password', 'aria-label': 'Operator password' });
  const go = async (e) => {
    e.preventDefault();
    note.textContent = '';
    try {
      await call('POST', '/api/session', { password: pw.value });
      closeSheet('signInSheet');
      await loadAccess();
    } catch (err) {
      note.textContent = err.message;
      pw.select();
    }
  };
  const body = access.password_set
    ? [
      el('p', { text: 'This page can look at the fleet. To change the rig, sign in with the operator password.' }),
      el('form', { onsubmit: go },
        el('label', {}, 'Password ', pw),
        note,
        el('div', { class: 'pactions' },
          el('button', { type: 'submit', class: 'primary', id: 'signInGo' }, 'Sign in'),
          el('button', { type: 'button', onclick: () => closeSheet('signInSheet') }, 'Cancel'))),
    ]
    : [
      el('p', { text: 'No operator password is set on this manager, so other machines can only look.' }),
      el('p', { text: 'To set one, open Corvane on the machine it runs on (its header chip "this machine"), or run there:' }),
      el('pre', { class: 'mono', text: 'sudo corvane passwd' }),
      el('div', { class: 'pactions' }, el('button', { type: 'button', onclick: () => closeSheet('signInSheet') }, 'Close')),
    ];
  showSheet('signInSheet', { close: () => closeSheet('signInSheet'), focus: access.password_set ? '#signInPassword' : null },
    el('h3', { text: 'Sign in as the operator' }), ...body);
}

async function signOut() {
  if (!confirm('Sign out? This page will only be able to look until you sign in again.')) return;
  try { await call('DELETE', '/api/session'); } catch { /* signed out either way */ }
  await loadAccess();
}

// ---------- from this machine: the password and the tokens ----------

async function openSecurity() {
  closeSheet('securitySheet');
  let tokens = [];
  let tokenNote = '';
  try { tokens = await call('GET', '/api/tokens'); } catch (e) { tokenNote = e.message; }
  const note = el('p', { class: 'note', id: 'pwNote', role: 'status' });
  const pw1 = el('input', { type: 'password', id: 'pwNew', autocomplete: 'new-password', 'aria-label': 'New operator password' });
  const pw2 = el('input', { type: 'password', id: 'pwAgain', autocomplete: 'new-password', 'aria-label': 'The new password again' });
  const setPw = async (e) => {
    e.preventDefault();
    if (pw1.value !== pw2.value) { note.textContent = 'The two passwords differ.'; return; }
    try {
      await call('PUT', '/api/session/password', { password: pw1.value });
      note.textContent = 'Set. Every other signed-in page has been signed out.';
      pw1.value = ''; pw2.value = '';
      access.password_set = true;
    } catch (err) { note.textContent = err.message; }
  };
  const removePw = async () => {
    if (!confirm('Remove the operator password? Other machines will only be able to look.')) return;
    try {
      await call('DELETE', '/api/session/password');
      note.textContent = 'Removed: other machines can only look.';
      access.password_set = false;
    } catch (err) { note.textContent = err.message; }
  };
  const fresh = el('div', { id: 'tokenFresh' });
  const name = el('input', { type: 'text', id: 'tokenName', placeholder: 'what uses it, e.g. show-control', 'aria-label': 'Token name' });
  const create = async (e) => {
    e.preventDefault();
    try {
      const t = await call('POST', '/api/tokens', { name: name.value.trim() });
      fresh.replaceChildren(
        el('p', { text: `Token "${t.name}" — copy it now; it is not shown again:` }),
        el('input', { type: 'text', readonly: true, class: 'mono', id: 'tokenValue', value: t.token, 'aria-label': 'The new token', onfocus: (ev) => ev.target.select() }),
        el('button', { type: 'button', onclick: () => navigator.clipboard && navigator.clipboard.writeText(t.token) }, 'Copy'));
      name.value = '';
      drawTokens(await call('GET', '/api/tokens'));
    } catch (err) { fresh.replaceChildren(el('p', { class: 'note bad', text: err.message })); }
  };
  const list = el('table', { class: 'list', id: 'tokenList' });
  const drawTokens = (ts) => {
    list.replaceChildren(el('tbody', {}, ts.length ? ts.map((t) => el('tr', {},
      el('td', { text: t.name }),
      el('td', { class: 'muted', text: `made ${new Date(t.created).toLocaleString()}` }),
      el('td', { class: 'muted', text: t.last_used.startsWith('0001') ? 'never used' : `last used ${new Date(t.last_used).toLocaleString()}` }),
      el('td', {}, el('button', { type: 'button', class: 'danger', 'aria-label': `Revoke ${t.name}`, onclick: async () => {
        if (!confirm(`Revoke the token "${t.name}"? Whatever uses it stops working at once.`)) return;
        try { await call('DELETE', `/api/tokens/${encodeURIComponent(t.id)}`); drawTokens(await call('GET', '/api/tokens')); } catch (err) { alert(err.message); }
      } }, 'Revoke')))) : el('tr', {}, el('td', { class: 'muted', text: 'No tokens.' }))));
  };
  drawTokens(tokens);
  showSheet('securitySheet', { close: () => closeSheet('securitySheet'), focus: '#pwNew' },
    el('h3', { text: 'Who may change the rig' }),
    el('p', { text: 'This machine is trusted as the operator. Other machines can look, and change the rig only after signing in with the operator password, or with a token.' }),
    el('h4', { text: access.password_set ? 'Change the operator password' : 'Set the operator password' }),
    el('form', { onsubmit: setPw },
      el('label', {}, 'New password ', pw1), el('label', {}, 'Again ', pw2),
      note,
      el('div', { class: 'pactions' },
        el('button', { type: 'submit', class: 'primary', id: 'pwSet' }, 'Set password'),
        access.password_set ? el('button', { type: 'button', class: 'danger', onclick: removePw }, 'Remove') : null)),
    el('h4', { text: 'Tokens for scripts' }),
    el('p', { class: 'muted', text: 'Send one as "Authorization: Bearer <token>".' }),
    tokenNote ? el('p', { class: 'note', text: tokenNote }) : null,
    list,
    el('form', { onsubmit: create, class: 'row' }, name, el('button', { type: 'submit', id: 'tokenCreate' }, 'Create token')),
    fresh,
    el('div', { class: 'pactions' }, el('button', { type: 'button', onclick: () => closeSheet('securitySheet') }, 'Close')));
}

export function startAccess() {
  onRefused(noteRefused);
  $('#who').addEventListener('click', onChip);
  loadAccess();
}
