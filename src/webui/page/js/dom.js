// The page's small DOM helpers: queries, an element builder, the sheet every dialog sits in
// and the head of a list's bucket.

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
