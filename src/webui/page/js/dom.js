// The page's small DOM helpers: queries, an element builder, the sheets every dialog sits in,
// the head of a list's bucket, redraws that wait while the user is using what they replace
// (a whole list, or one of its rows), and the focus carried across redraws.

import { icon } from './icons.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// ---------- the focus across redraws ----------

// The data attributes that say what an element stands for (a device, a group, a block, an
// action): an element drawn anew carries the same ones as the one it replaces.
const KEYS = ['data-mac', 'data-group', 'data-unit', 'data-ref', 'data-bucket', 'data-act', 'data-grip', 'data-sort',
  'data-dir', 'data-range', 'data-from', 'data-iface', 'data-fixture', 'data-field', 'data-profile', 'data-version',
  'data-build', 'data-concern', 'data-tab'];

// Where an element is, in terms that outlive a redraw: its id, or its keys and those of its
// ancestors up to the nearest one with an id, and which of the matches it is.
export function focusPath(e) {
  if (!e || e === document.body || !e.isConnected) return null;
  const steps = [];
  for (let x = e; x && x !== document.body; x = x.parentElement) {
    if (x.id) {
      steps.unshift(`#${CSS.escape(x.id)}`);
      break;
    }
    const keys = KEYS.filter((k) => x.hasAttribute(k)).map((k) => `[${k}="${CSS.escape(x.getAttribute(k))}"]`).join('');
    if (keys || x === e) steps.unshift(`${x.localName}${keys}`);
  }
  const sel = steps.join(' ');
  return { sel, index: Math.max(0, $$(sel).indexOf(e)) };
}

// Focuses what `path` names now; false when it is gone or cannot take the focus.
export function refocus(path) {
  if (!path) return false;
  const e = $$(path.sel)[path.index] || $(path.sel);
  if (!e) return false;
  e.focus({ preventScroll: true });
  return document.activeElement === e;
}

function focusLost() {
  return !document.activeElement || document.activeElement === document.body;
}

// Runs draw, which may replace the focused element: the focus then goes to its successor
// rather than falling back to the page, with the caret where it was in a text field.
export function keepFocus(draw) {
  const f = document.activeElement;
  const path = focusPath(f);
  const caret = path && typeof f.selectionStart === 'number' ? [f.selectionStart, f.selectionEnd] : null;
  const result = draw();
  if (path && focusLost() && refocus(path) && caret) {
    try { document.activeElement.setSelectionRange(...caret); } catch { /* not a text field */ }
  }
  return result;
}

// ---------- sheets ----------

// Sheets are appended to the body, outside everything that redraws; the last one appended is
// on top. Each remembers what had the focus when it opened, and gives it back when it closes.
const sheets = new Map(); // id -> {close, opener}
const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// Draws the sheet `id`, a dialog named by its first heading, or draws it again in place,
// keeping its scroll position and the focus. `close` is what Escape and a click beside it do.
// With `submit` the sheet is a form: Enter in one of its fields submits it, as does its
// button of type submit (the page checks the fields itself, so the browser does not).
// `side` puts it at the right edge, full height; `focus` names the field to start in.
export function showSheet(id, { close, submit = null, side = false, focus = null }, ...children) {
  const content = submit
    ? [el('form', { class: 'sheet-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); submit(); } }, ...children)]
    : children;
  const dialog = el('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', tabindex: '-1' }, ...content);
  const title = $('h2, h3', dialog);
  if (title) {
    if (!title.id) title.id = `${id}Title`;
    dialog.setAttribute('aria-labelledby', title.id);
  }
  const back = el('div', { id, class: `backdrop${side ? ' side' : ''}`, onclick: (e) => { if (e.target === back) close(); } }, dialog);
  const old = document.getElementById(id);
  if (old) {
    const top = $('.sheet', old).scrollTop;
    sheets.set(id, { ...sheets.get(id), close });
    const had = old.contains(document.activeElement);
    keepFocus(() => old.replaceWith(back));
    // A control that is gone or disabled now (a Send button while it sends) leaves the focus
    // in the sheet, not on the page under it.
    if (had && focusLost()) dialog.focus();
    dialog.scrollTop = top;
    return back;
  }
  sheets.set(id, { close, opener: focusPath(document.activeElement) });
  trapFocus();
  document.body.append(back);
  ((focus && $(focus, dialog)) || dialog).focus();
  return back;
}

// Takes the sheet away, and the focus back to what opened it (or, when that was drawn
// again meanwhile, to its successor).
export function closeSheet(id) {
  const back = document.getElementById(id);
  const entry = sheets.get(id);
  sheets.delete(id);
  if (!back) return;
  back.remove();
  if (entry && focusLost()) refocus(entry.opener);
}

export function sheetOpen(id) {
  return !!document.getElementById(id);
}

// What Escape does: closes the sheet on top, as its own Close would. False when none is open.
export function closeTopSheet() {
  const top = $$('body > .backdrop').at(-1);
  if (!top) return false;
  const entry = sheets.get(top.id);
  if (entry) entry.close();
  else top.remove();
  return true;
}

// While a sheet is open, Tab goes round its controls only: what lies under it is out of reach
// (it is modal), as it is for the mouse.
let trapping = false;
function trapFocus() {
  if (trapping) return;
  trapping = true;
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const top = $$('body > .backdrop').at(-1);
    if (!top) return;
    const dialog = $('.sheet', top);
    const items = $$(FOCUSABLE, top).filter((x) => !x.disabled && x.getClientRects().length > 0);
    const f = document.activeElement;
    if (!items.length) {
      e.preventDefault();
      dialog.focus();
    } else if (!top.contains(f)) {
      e.preventDefault();
      items[0].focus();
    } else if (e.shiftKey && (f === items[0] || f === dialog)) {
      e.preventDefault();
      items.at(-1).focus();
    } else if (!e.shiftKey && f === items.at(-1)) {
      e.preventDefault();
      items[0].focus();
    }
  });
}

// A header pop-up (the project menu, the attention list) shown or hidden, and the button that
// toggles it (aria-controls) saying which.
export function showPop(pop, open) {
  pop.hidden = !open;
  for (const b of $$(`[aria-controls="${pop.id}"]`)) b.setAttribute('aria-expanded', String(open));
}

// Items in buckets by keyOf, each bucket in list order; the map keeps first-seen order.
export function bucketed(list, keyOf) {
  const buckets = new Map();
  for (const x of list) {
    const k = keyOf(x);
    if (!buckets.has(k)) buckets.set(k, []);
    buckets.get(k).push(x);
  }
  return buckets;
}

// A bucket's head in a grouped list: fold, name, what it holds, and "Select these". `folded`
// is the view's set of folded bucket names; redraw is called after a change.
export function bucketHead(name, folded, text, onSelect, redraw) {
  const isFolded = folded.has(name);
  return el('div', { class: 'bucket', 'data-bucket': name },
    el('button', {
      type: 'button', class: 'fold', 'data-act': 'fold', title: isFolded ? 'Unfold' : 'Fold',
      'aria-label': `${isFolded ? 'Unfold' : 'Fold'} ${name}`, 'aria-expanded': String(!isFolded),
      onclick: () => { if (isFolded) folded.delete(name); else folded.add(name); redraw(); },
    }, icon(isFolded ? 'folded' : 'unfolded')),
    el('strong', { text: name }),
    el('span', { class: 'muted', text }),
    el('button', { type: 'button', class: 'link-btn', 'data-act': 'selectBucket', onclick: () => { onSelect(); redraw(); } }, 'Select these'));
}

// Redraws that the stream asks for wait while the user is using what they would replace: a
// press whose release lands on a freshly drawn element is no click, and keys typed into a
// replaced field are lost. While a pointer is down inside `root` (an element or an element's
// id), or one of its text fields has focus, the redraw waits, and runs once when that ends.
const waiting = new Map(); // root → draw
let pressed = null;
let watching = false;

function inUse(where) {
  const root = typeof where === 'string' ? document.getElementById(where) : where;
  if (!root || !root.isConnected) return false;
  if (pressed && root.contains(pressed)) return true;
  const f = document.activeElement;
  return !!f && root.contains(f) &&
    f.matches('textarea, select, input:not([type=button], [type=checkbox], [type=radio], [type=file], [type=submit])');
}

function flushWaiting() {
  for (const [root, draw] of [...waiting]) {
    if (inUse(root)) continue;
    waiting.delete(root);
    draw();
  }
}

export function redrawWhenFree(root, draw) {
  if (!watching) {
    watching = true;
    document.addEventListener('pointerdown', (e) => { pressed = e.target; }, true);
    // After the release's click has been delivered to the element that was pressed.
    const release = () => { pressed = null; setTimeout(flushWaiting, 0); };
    document.addEventListener('pointerup', release, true);
    document.addEventListener('pointercancel', release, true);
    document.addEventListener('focusout', () => setTimeout(flushWaiting, 0), true);
  }
  if (inUse(root)) {
    waiting.set(root, draw);
    return;
  }
  waiting.delete(root);
  draw();
}

// One row of a list drawn again in place, once the user is not using it. `drawn` maps keys to
// the rows as the list was last drawn (a full draw empties and refills it); `draw` makes the
// row anew, or returns null when there is nothing to draw.
export function redrawRow(drawn, key, draw) {
  const old = drawn.get(key);
  if (!old) return; // not drawn, and staying so
  redrawWhenFree(old, () => {
    if (drawn.get(key) !== old) return; // the list was drawn again meanwhile
    const fresh = draw();
    if (!fresh) return;
    drawn.set(key, fresh);
    keepFocus(() => old.replaceWith(fresh));
  });
}
