// The main colour pairs of the three themes reach WCAG AA for normal text (4.5:1), read from the
// style sheet itself: a theme takes the variables of the base (OLED) block and overrides its own;
// translucent "soft" backgrounds are laid over the surfaces they sit on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const css = readFileSync(new URL('../../../src/webpanel/wwwroot/styles.css', import.meta.url), 'utf8');

function block(selector) {
  const start = css.indexOf(`${selector} {`);
  assert.ok(start >= 0, `no ${selector} block`);
  const body = css.slice(start, css.indexOf('}', start));
  const vars = {};
  for (const m of body.matchAll(/(--[\w-]+):\s*([^;]+);/g)) vars[m[1]] = m[2].trim();
  return vars;
}

const base = block('[data-theme="oled"]');
const THEMES = {
  oled: base,
  dark: { ...base, ...block('[data-theme="dark"]') },
  light: { ...base, ...block('[data-theme="light"]') },
};

// "#abc", "#aabbcc" or "rgba(r, g, b, a)" -> [r, g, b, a]
function parse(text) {
  const t = text.trim();
  let m = /^#([0-9a-f]{3})$/i.exec(t);
  if (m) return [...m[1]].map((c) => parseInt(c + c, 16)).concat(1);
  m = /^#([0-9a-f]{6})$/i.exec(t);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16)).concat(1);
  m = /^rgba?\(([^)]+)\)$/i.exec(t);
  if (m) {
    const p = m[1].split(',').map((x) => Number(x.trim()));
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  }
  throw new Error(`colour not understood: ${text}`);
}

function over(top, bottom) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(fg, bg) {
  const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// [text, background, what it is]; a background "soft@surface" is the soft colour laid over
// the surface.
const PAIRS = [
  ...['--bg', '--surface', '--surface-2', '--surface-3'].map((bg) => ['--text', bg, 'body text']),
  ...['--bg', '--surface', '--surface-2'].map((bg) => ['--text-2', bg, 'secondary text']),
  ...['--bg', '--surface', '--surface-2'].map((bg) => ['--muted', bg, 'muted text']),
  ['--accent-ink', '--accent', 'primary button'],
  ['--accent-ink', '--accent-2', 'primary button (gradient start)'],
  ...['--bg', '--surface', '--surface-2'].map((bg) => ['--accent', bg, 'accent text (active tab, links)']),
  ['--accent', '--accent-soft@--surface', 'accent text on its tint'],
  ...['--ok', '--bad', '--warn'].flatMap((c) => ['--bg', '--surface', '--surface-2'].map((bg) => [c, bg, 'status text'])),
  ['--ok', '--ok-soft@--surface', 'Online badge, Start button'],
  ['--warn', '--warn-soft@--surface', 'busy badge, notices'],
  ['--bad', '--bad-soft@--surface', 'error box, Stop button'],
  ['--ok', '--ok-soft@--bg', 'Online badge on the page'],
  ['--warn', '--warn-soft@--bg', 'notice on the page'],
  ['--bad-ink', '--bad', 'danger button'],
  ['--console-fg', '--console-bg', 'console text'],
  ['--console-muted', '--console-bg', 'console timestamps'],
];

function colour(vars, name) {
  const [top, under] = name.split('@');
  const value = vars[top];
  assert.ok(value, `${top} is not set`);
  const c = parse(value);
  if (!under) return c[3] < 1 ? over(c, parse(vars['--surface'])) : c;
  return over(c, colour(vars, under));
}

test('every main colour pair of every theme reaches 4.5:1', () => {
  const failures = [];
  for (const [theme, vars] of Object.entries(THEMES)) {
    for (const [fg, bg, what] of PAIRS) {
      const ratio = contrast(colour(vars, fg), colour(vars, bg));
      if (ratio < 4.5) failures.push(`${theme}: ${fg} on ${bg} (${what}) is ${ratio.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(failures, []);
});

test('the contrast formula matches known values', () => {
  assert.equal(contrast(parse('#000'), parse('#fff')).toFixed(2), '21.00');
  assert.equal(contrast(parse('#fff'), parse('#fff')).toFixed(2), '1.00');
  assert.equal(contrast(parse('#777'), parse('#fff')).toFixed(2), '4.48');
});

// hsl(h s% l%) -> [r, g, b, 1]
function hsl(h, s, l) {
  const [S, L] = [s / 100, l / 100];
  const k = (n) => (n + h / 30) % 12;
  const a = S * Math.min(L, 1 - L);
  const f = (n) => L - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [f(0) * 255, f(8) * 255, f(4) * 255, 1];
}

test('white initials on a game tile reach 4.5:1 at every hue, on both ends of its gradient', () => {
  const rule = /\.game-tile \{[^}]*background: linear-gradient\(135deg, hsl\(var\(--hue\) (\d+)% (\d+)%\), hsl\(calc\(var\(--hue\) \+ (\d+)\) (\d+)% (\d+)%\)\);/.exec(css);
  assert.ok(rule, 'the game tile gradient is not where it was');
  const [, s1, l1, shift, s2, l2] = rule.map(Number);
  let worst = Infinity;
  for (let hue = 0; hue < 360; hue++) {
    for (const c of [hsl(hue, s1, l1), hsl((hue + shift) % 360, s2, l2)]) worst = Math.min(worst, contrast([255, 255, 255], c));
  }
  assert.ok(worst >= 4.5, `worst ${worst.toFixed(2)}:1`);
});
