// Building elements without markup: every text goes in as a text node, so nothing that comes
// from the panel or a game server can become HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

// h('div', {className, text, attrs, dataset, hidden, onClick, ...}, ...children)
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  applyProps(el, props);
  append(el, children);
  return el;
}

function applyProps(el, props) {
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'className') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key === 'attrs') for (const [a, v] of Object.entries(value)) el.setAttribute(a, String(v));
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'hidden') el.hidden = !!value;
    else el[key] = value;
  }
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Replaces the children of `el`; arrays are flattened and empty values skipped.
export function fill(el, ...children) {
  return append(clear(el), children);
}

function svgEl(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  return el;
}

export function svg(tag, attrs, ...children) {
  const el = svgEl(tag, attrs);
  for (const c of children.flat()) if (c) el.append(c);
  return el;
}

// A gear outline: teeth around a ring, worked out once.
function gearPath() {
  const teeth = 8;
  const pts = [];
  for (let i = 0; i < teeth * 4; i++) {
    const a = (Math.PI * 2 * i) / (teeth * 4) - Math.PI / 2;
    const r = i % 4 === 1 || i % 4 === 2 ? 9.5 : 7.2;
    pts.push(`${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`);
  }
  return `M${pts.join('L')}Z`;
}

const ICONS = {
  terminal: [['rect', { x: 3, y: 4, width: 18, height: 16, rx: 2.5 }], ['path', { d: 'M7 9l3 3-3 3M12.5 15H17' }]],
  sliders: [
    ['path', { d: 'M4 6h4M12 6h8M4 12h10M18 12h2M4 18h2M10 18h10' }],
    ['circle', { cx: 10, cy: 6, r: 2 }], ['circle', { cx: 16, cy: 12, r: 2 }], ['circle', { cx: 8, cy: 18, r: 2 }],
  ],
  folder: [['path', { d: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }]],
  puzzle: [['path', { d: 'M4 9h4.5a2.5 2.5 0 1 1 5 0H18v4.5a2.5 2.5 0 1 1 0 5V20H4z' }]],
  clock: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 7v5l3.5 2' }]],
  database: [
    ['ellipse', { cx: 12, cy: 6, rx: 7, ry: 3 }],
    ['path', { d: 'M5 6v12c0 1.7 3.1 3 7 3s7-1.3 7-3V6M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3' }],
  ],
  users: [
    ['circle', { cx: 9, cy: 8, r: 3.5 }],
    ['path', { d: 'M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6M16 4.5a3.5 3.5 0 0 1 0 7M18 14.2c2 .7 3.5 2.6 3.5 5.8' }],
  ],
  archive: [['rect', { x: 3, y: 4, width: 18, height: 4, rx: 1 }], ['path', { d: 'M5 8v10a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8M10 12h4' }]],
  discord: [
    ['rect', { x: 4, y: 6, width: 16, height: 12, rx: 4 }],
    ['circle', { cx: 9, cy: 12, r: 1.3 }], ['circle', { cx: 15, cy: 12, r: 1.3 }],
    ['path', { d: 'M8 6L7 4M16 6l1-2' }],
  ],
  activity: [['path', { d: 'M3 12h4l3-7 4 14 3-7h4' }]],
  settings: [['path', { d: gearPath() }], ['circle', { cx: 12, cy: 12, r: 3 }]],
  wave: [['path', { d: 'M7 12V6.5a1.5 1.5 0 0 1 3 0V11M10 11V5a1.5 1.5 0 0 1 3 0v6M13 10.5V6a1.5 1.5 0 0 1 3 0v7c0 4-2.5 7-6 7-2.5 0-4-1.2-5.5-3.5L3 13.5a1.5 1.5 0 0 1 2.5-1.6L7 14' }]],
  message: [['path', { d: 'M4 5h16v11H9l-5 4z' }]],
  smile: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M8.5 14.5c1 1.3 2.1 2 3.5 2s2.5-.7 3.5-2M9 10h.01M15 10h.01' }]],
  slash: [['rect', { x: 3, y: 4, width: 18, height: 16, rx: 3 }], ['path', { d: 'M14 8l-4 8' }]],
  ticket: [['path', { d: 'M4 6h16v4a2 2 0 0 0 0 4v4H4v-4a2 2 0 0 0 0-4z' }], ['path', { d: 'M14 6v12', 'stroke-dasharray': '2 2' }]],
  hourglass: [['path', { d: 'M7 3h10M7 21h10M8 3v3l4 6-4 6v3M16 3v3l-4 6 4 6v3' }]],
  gift: [['rect', { x: 3, y: 8, width: 18, height: 4, rx: 1 }], ['path', { d: 'M5 12v8h14v-8M12 8v12M12 8c-2-4-6-4-6-1.5S9 8 12 8zm0 0c2-4 6-4 6-1.5S15 8 12 8z' }]],
  play: [['path', { d: 'M7 4.5v15l12-7.5z' }]],
  stop: [['rect', { x: 6, y: 6, width: 12, height: 12, rx: 1.5 }]],
  restart: [['path', { d: 'M4 12a8 8 0 1 0 2.3-5.7L4 8.5M4 4v4.5h4.5' }]],
  logout: [['path', { d: 'M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l-5-5 5-5M5 12h10' }]],
  sun: [['circle', { cx: 12, cy: 12, r: 4 }], ['path', { d: 'M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4' }]],
  moon: [['path', { d: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z' }]],
  oled: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M12 3a9 9 0 0 1 0 18z', fill: 'currentColor' }]],
  back: [['path', { d: 'M15 5l-7 7 7 7' }]],
  server: [
    ['rect', { x: 3, y: 4, width: 18, height: 7, rx: 2 }], ['rect', { x: 3, y: 13, width: 18, height: 7, rx: 2 }],
    ['path', { d: 'M7 7.5h.01M7 16.5h.01' }],
  ],
  copy: [['rect', { x: 8, y: 8, width: 12, height: 12, rx: 2 }], ['path', { d: 'M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2' }]],
  eye: [['path', { d: 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z' }], ['circle', { cx: 12, cy: 12, r: 3 }]],
  send: [['path', { d: 'M4 12L20 4l-6 16-2.5-6.5zM11.5 13.5L20 4' }]],
  alert: [['path', { d: 'M12 3l10 18H2zM12 10v4M12 17.5h.01' }]],
  download: [['path', { d: 'M12 4v11M7 10l5 5 5-5M5 20h14' }]],
  device: [['rect', { x: 3, y: 4, width: 18, height: 12, rx: 2 }], ['path', { d: 'M8 20h8M12 16v4' }]],
  arrowDown: [['path', { d: 'M12 5v14M6 13l6 6 6-6' }]],
  player: [['circle', { cx: 12, cy: 8, r: 4 }], ['path', { d: 'M4 20c0-4 3.6-6.5 8-6.5s8 2.5 8 6.5' }]],
  globe: [['circle', { cx: 12, cy: 12, r: 9 }], ['ellipse', { cx: 12, cy: 12, rx: 4, ry: 9 }], ['path', { d: 'M3 12h18' }]],
  home: [['path', { d: 'M4 10.5L12 4l8 6.5V20H4z' }]],
  tunnel: [['path', { d: 'M3 20v-8a9 9 0 0 1 18 0v8M7 20v-8a5 5 0 0 1 10 0v8' }]],
  cpu: [
    ['rect', { x: 6, y: 6, width: 12, height: 12, rx: 2 }], ['rect', { x: 9.5, y: 9.5, width: 5, height: 5 }],
    ['path', { d: 'M9 2v3M15 2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3' }],
  ],
  memory: [['rect', { x: 3, y: 7, width: 18, height: 10, rx: 1.5 }], ['path', { d: 'M7 10v4M11 10v4M15 10v4M6 17v3M18 17v3' }]],
  network: [['path', { d: 'M8 20V5M4 9l4-4 4 4M16 4v15M12 15l4 4 4-4' }]],
  disk: [['rect', { x: 3, y: 13, width: 18, height: 7, rx: 2 }], ['path', { d: 'M5 13l2.5-8h9L19 13M17 16.5h.01' }]],
  external: [['path', { d: 'M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5' }]],
  move: [['path', { d: 'M4 12h13M13 7l5 5-5 5M20 5v14' }]],
  sparkle: [['path', { d: 'M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z' }]],
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
  arrowUp: [['path', { d: 'M12 19V5M6 11l6-6 6 6' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7' }]],
  file: [['path', { d: 'M6 3h8l5 5v13H6z' }], ['path', { d: 'M14 3v5h5' }]],
  fileText: [['path', { d: 'M6 3h8l5 5v13H6z' }], ['path', { d: 'M14 3v5h5M9 13h6M9 17h6' }]],
  zip: [['path', { d: 'M6 3h8l5 5v13H6z' }], ['path', { d: 'M11 4v2M11 8v2M11 12v2M10 15h2v3h-2z' }]],
  upload: [['path', { d: 'M12 16V4M7 9l5-5 5 5M5 20h14' }]],
  plus: [['path', { d: 'M12 5v14M5 12h14' }]],
  folderPlus: [['path', { d: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }], ['path', { d: 'M12 10v6M9 13h6' }]],
  folderUp: [['path', { d: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }], ['path', { d: 'M12 16v-6M9 12.5l3-3 3 3' }]],
  trash: [['path', { d: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6' }]],
  edit: [['path', { d: 'M4 20h4L19 9l-4-4L4 16z' }], ['path', { d: 'M13.5 6.5l4 4' }]],
  refresh: [['path', { d: 'M20 12a8 8 0 1 1-2.3-5.7L20 8.5M20 4v4.5h-4.5' }]],
};

// An outline icon by name, drawn in the current text colour.
export function icon(name, className = 'icon') {
  const shapes = ICONS[name] || ICONS.sparkle;
  return svg(
    'svg',
    {
      class: className,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': 1.8,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    shapes.map(([tag, attrs]) => svgEl(tag, attrs)),
  );
}

// The Kestrova mark.
export function logo(className = 'logo') {
  return svg(
    'svg',
    { class: className, viewBox: '0 0 32 32', 'aria-hidden': 'true', focusable: 'false' },
    svgEl('rect', { x: 1, y: 1, width: 30, height: 30, rx: 9, class: 'logo-bg' }),
    svgEl('path', {
      d: 'M11 8v16M22 8l-8.2 8L22 24',
      fill: 'none',
      stroke: '#fff',
      'stroke-width': 3.2,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
    }),
    svgEl('circle', { cx: 23.5, cy: 16, r: 1.9, fill: '#fff' }),
  );
}
