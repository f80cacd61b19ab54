// The page's icons, drawn inline as SVG in the text's colour: a character from the machine's
// fonts (a ground sign, signal bars, a diamond) shows as a box where the font lacks it.
//
// An icon next to text that says the same is hidden from screen readers; one that carries a
// state of its own (a weak signal, a reading that is only the last known one) is given a
// label, which is then what a screen reader says for it.

const NS = 'http://www.w3.org/2000/svg';

// Each icon's shapes on a 16×16 grid: [element, attributes]. Strokes and fills take the text's
// colour.
const SHAPES = {
  // A wired link: an Ethernet socket.
  wired: [['rect', { x: 2, y: 4, width: 12, height: 9, rx: 1 }], ['path', { d: 'M5 13v-3h6v3M7 4v2M9 4v2' }]],
  // The device is its own access point: a mast sending.
  ap: [['circle', { cx: 8, cy: 9, r: 1.4, fill: 'currentColor' }], ['path', { d: 'M5 12a4.2 4.2 0 0 1 0-6M11 6a4.2 4.2 0 0 1 0 6M3 14a7 7 0 0 1 0-10M13 4a7 7 0 0 1 0 10' }]],
  fixture: [['path', { d: 'M8 2.5 13.5 8 8 13.5 2.5 8z', fill: 'currentColor', stroke: 'none' }]],
  folded: [['path', { d: 'M6 4l4 4-4 4' }]],
  unfolded: [['path', { d: 'M4 6l4 4 4-4' }]],
  grip: [5, 11].flatMap((x) => [4, 8, 12].map((y) => ['circle', { cx: x, cy: y, r: 1.3, fill: 'currentColor', stroke: 'none' }])),
  checked: [['rect', { x: 2.5, y: 2.5, width: 11, height: 11, rx: 2, fill: 'currentColor' }], ['path', { d: 'M5 8.2l2 2 4-4.4', style: 'stroke: var(--bg-page)', 'stroke-width': 2 }]],
  unchecked: [['rect', { x: 2.5, y: 2.5, width: 11, height: 11, rx: 2 }]],
  // A reading as it was last known: a clock.
  clock: [['circle', { cx: 8, cy: 8, r: 5.5 }], ['path', { d: 'M8 5v3.2l2 1.3' }]],
  info: [['circle', { cx: 8, cy: 8, r: 5.5 }], ['path', { d: 'M8 7.3v3.7M8 5v.2' }]],
  warn: [['path', { d: 'M8 2.5 14 13H2z' }], ['path', { d: 'M8 6.5v3M8 11.2v.2' }]],
  error: [['path', { d: 'M5.6 2.5h4.8L13.5 5.6v4.8l-3.1 3.1H5.6L2.5 10.4V5.6z' }], ['path', { d: 'M6 6l4 4M10 6l-4 4' }]],
};

function shape(tag, attrs) {
  const e = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

function svg(children, cls) {
  const e = shape('svg', { viewBox: '0 0 16 16', width: 14, height: 14, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.5, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', class: `icon-svg ${cls}` });
  e.append(...children);
  return e;
}

// Each icon is built once and copied after: a list of thousands of rows draws two per row.
const built = new Map(); // key -> svg

function copy(key, build, label) {
  if (!built.has(key)) built.set(key, build());
  const e = built.get(key).cloneNode(true);
  if (label) {
    e.setAttribute('role', 'img');
    e.setAttribute('aria-label', label);
  } else {
    e.setAttribute('aria-hidden', 'true');
  }
  return e;
}

// The icon `name`; with a label it stands for that text, without one it is decoration.
export function icon(name, label = '') {
  const parts = SHAPES[name];
  if (!parts) throw new Error(`no icon ${name}`);
  return copy(name, () => svg(parts.map(([tag, attrs]) => shape(tag, attrs)), `icon-${name}`), label);
}

// Signal strength as four bars, `bars` of them filled.
export function signalBars(bars, label) {
  return copy(`signal${bars}`, () => svg([0, 1, 2, 3].map((i) => shape('rect', {
    x: 1.5 + i * 3.5, y: 12 - i * 3, width: 2.4, height: 2.5 + i * 3, rx: 0.5,
    fill: i < bars ? 'currentColor' : 'none', 'stroke-width': 1,
  })), 'icon-signal'), label);
}
