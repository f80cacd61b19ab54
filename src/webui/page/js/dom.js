// The page's small DOM helpers: queries, an element builder, the sheet every dialog sits in,
// the head of a list's bucket, and redraws that wait while the user is using what they replace
// (a whole list, or one of its rows).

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

export function sheet(id, onClose, ...children) {
  const back = el('div', { id, class: 'backdrop', onclick: (e) => { if (e.target === back) onClose(); } },
    el('div', { class: 'sheet', role: 'dialog' }, ...children));
  return back;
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
      type: 'button', class: 'fold', title: isFolded ? 'Unfold' : 'Fold',
      onclick: () => { if (isFolded) folded.delete(name); else folded.add(name); redraw(); },
    }, isFolded ? '▸' : '▾'),
    el('strong', { text: name }),
    el('span', { class: 'muted', text }),
    el('button', { type: 'button', class: 'link-btn', onclick: () => { onSelect(); redraw(); } }, 'Select these'));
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
    old.replaceWith(fresh);
  });
}
