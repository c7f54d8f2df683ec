// Page-wide helpers: notices, the colour theme, copying text, game tiles.
import { h, icon } from './dom.js';
import { initials } from './format.js';
import { safeHref } from './ansi.js';

export const THEMES = ['oled', 'dark', 'light'];
const THEME_KEY = 'kestrova_theme';

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readSetting(key, allowed, fallback) {
  const value = storage()?.getItem(key);
  return allowed.includes(value) ? value : fallback;
}

export function writeSetting(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Private windows may refuse; the choice then lasts for this page only.
  }
}

export function savedTheme() {
  return readSetting(THEME_KEY, THEMES, 'oled');
}

// Whether this browser has a theme of its own for the panel (at this address).
export function hasSavedTheme() {
  return THEMES.includes(storage()?.getItem(THEME_KEY));
}

export function applyTheme(theme) {
  document.documentElement.dataset.theme = THEMES.includes(theme) ? theme : 'oled';
}

export function chooseTheme(theme) {
  writeSetting(THEME_KEY, theme);
  applyTheme(theme);
}

const TOAST_ICONS = { error: 'alert', warn: 'alert', ok: 'check', success: 'check', info: 'sparkle' };

// A short notice at the edge of the page. kind: "info", "ok" (or "success"), "warn" or "error".
export function toast(text, kind = 'info') {
  const box = document.getElementById('toasts');
  if (!box) return;
  const k = kind in TOAST_ICONS ? kind : 'info';
  const item = h(
    'div',
    { className: `toast toast-${k}`, attrs: { role: k === 'error' || k === 'warn' ? 'alert' : 'status' } },
    icon(TOAST_ICONS[k]),
    h('span', { text }),
  );
  box.append(item);
  while (box.childElementCount > 4) box.firstElementChild.remove();
  setTimeout(() => {
    item.classList.add('leaving');
    setTimeout(() => item.remove(), 300);
  }, k === 'error' || k === 'warn' ? 6000 : 3500);
}

export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Fall through to the selection way.
  }
  const area = h('textarea', { value: text, attrs: { readonly: '', 'aria-hidden': 'true' }, className: 'offscreen' });
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// A stable hue per game, so each game's tiles look alike.
export function gameHue(slug) {
  let n = 0;
  for (const ch of String(slug || 'game')) n = (n * 31 + ch.codePointAt(0)) % 360;
  return n;
}

// The game's picture from the account when it has one, else its initials on a tinted tile.
export function gameTile(server, size = 'md') {
  const tile = h('div', { className: `game-tile game-tile-${size}` });
  tile.style.setProperty('--hue', String(gameHue(server.gameSlug)));
  const src = typeof server.gameIcon === 'string' ? safeHref(server.gameIcon) : null;
  if (src) {
    const img = h('img', { alt: '', loading: 'lazy', decoding: 'async', referrerPolicy: 'no-referrer' });
    img.addEventListener('error', () => {
      img.remove();
      tile.append(h('span', { text: initials(server.game || server.name) }));
    });
    img.src = src;
    tile.append(img);
  } else {
    tile.append(h('span', { text: initials(server.game || server.name) }));
  }
  return tile;
}

// running: true, false, or null when the state is not known; busy: the text of an action
// under way ("Starting…"), which the badge shows instead.
export function statusBadge(running, busy = null) {
  let kind = running === null ? 'unknown' : running ? 'on' : 'off';
  let text = { unknown: 'Unknown', on: 'Online', off: 'Offline' }[kind];
  if (busy && running !== null) {
    kind = 'busy';
    text = busy;
  }
  return h('span', { className: `badge badge-${kind}` }, h('i', { className: 'dot' }), text);
}
