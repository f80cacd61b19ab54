// The page's small DOM helpers: queries, an element builder and the sheet every dialog sits in.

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
