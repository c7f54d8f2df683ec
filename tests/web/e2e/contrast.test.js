// The colours as Chromium renders them, in every theme, on every view of the panel: each piece
// of visible text against what lies under it (WCAG AA: 4.5:1, 3:1 for large text, 24 px or
// 18.66 px bold), and each form field's boundary against what surrounds it (3:1). Translucent
// colours are laid over what is beneath them; a gradient counts by its worst stop.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

let panel;
before(async () => {
  panel = await startPanel({ tunnel: true, oldBackup: true });
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 480000 };
const THEMES = ['oled', 'dark', 'light'];

// Runs in the page: the failures of the rendered view, as short descriptions.
function measure() {
  const parse = (text) => {
    const t = String(text).trim();
    let m = /^rgba?\(([^)]+)\)$/.exec(t);
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    m = /^color\(srgb ([^)]+)\)$/.exec(t);
    if (m) {
      const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
    }
    return null;
  };
  const colours = (text) => (String(text).match(/(rgba?\([^)]+\)|color\(srgb [^)]+\))/g) || []).map(parse).filter(Boolean);
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const lum = ([r, g, b]) => {
    const lin = (c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The opaque colours that can lie under `el` (several for a gradient), from the page down:
  // its parent's, with its own background over them. Kept per element, since every element
  // below asks for its whole chain.
  const layersOf = new Map();
  const backdrops = (el) => {
    if (!el) return [[255, 255, 255, 1]];
    let layers = layersOf.get(el);
    if (layers) return layers;
    const cs = getComputedStyle(el);
    const own = [];
    const bg = parse(cs.backgroundColor);
    if (bg && bg[3] > 0) own.push(bg);
    const image = colours(cs.backgroundImage);
    const next = [];
    for (const under of backdrops(el.parentElement)) {
      let base = under;
      for (const c of own) base = over(c, base);
      if (image.length) for (const c of image) next.push(over(c, base));
      else next.push(base);
    }
    layers = next.slice(0, 16);
    layersOf.set(el, layers);
    return layers;
  };
  const opacityOf = new Map();
  const opacity = (el) => {
    if (!el) return 1;
    let o = opacityOf.get(el);
    if (o === undefined) {
      o = Number(getComputedStyle(el).opacity) * opacity(el.parentElement);
      opacityOf.set(el, o);
    }
    return o;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    return true;
  };
  const inactive = (el) => !!el.closest('[disabled], [aria-disabled="true"], [inert], .is-disabled');
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${cls}`;
  };
  const failures = [];
  const seen = new Set();
  const note = (text) => {
    if (!seen.has(text)) failures.push(text);
    seen.add(text);
  };
  for (const el of document.querySelectorAll('body *')) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'svg', 'path', 'CANVAS', 'TEMPLATE'].includes(el.tagName)) continue;
    const ownText = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
    const field = el.matches('input:not([type=checkbox]):not([type=radio]):not([type=hidden]):not([type=range]):not([type=file]), select, textarea');
    if (!ownText && !field) continue;
    if (!shown(el) || inactive(el)) continue;
    const cs = getComputedStyle(el);
    if (ownText) {
      const fg = parse(cs.color);
      if (!fg) continue;
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const a = fg[3] * opacity(el);
      let worst = Infinity;
      for (const bg of backdrops(el)) worst = Math.min(worst, ratio(over([fg[0], fg[1], fg[2], a], bg), bg));
      if (worst < need - 0.005) note(`${name(el)} "${ownText.slice(0, 40)}" ${worst.toFixed(2)}:1 (needs ${need}:1 at ${size}px)`);
    }
    if (field) {
      // The field's edge: its border against what is around it, or its own fill when that
      // stands out by itself.
      // A borderless field inside a box of about its size (the console's command bar) has
      // that box's edge.
      const edgeOf = (box) => {
        const bs = getComputedStyle(box);
        const around = backdrops(box.parentElement);
        const fill = backdrops(box);
        const border = parse(bs.borderTopColor);
        const width = parseFloat(bs.borderTopWidth) + parseFloat(bs.borderBottomWidth);
        let best = 0;
        for (const out of around) {
          let edge = 0;
          if (border && width > 0) edge = ratio(over(border, out), out);
          for (const f of fill) edge = Math.max(edge, ratio(f, out));
          best = Math.max(best, edge);
        }
        return best;
      };
      let best = edgeOf(el);
      const height = el.getBoundingClientRect().height;
      for (let box = el.parentElement, i = 0; box && i < 3 && best < 3; box = box.parentElement, i++) {
        if (box.getBoundingClientRect().height > height + 20) break;
        best = Math.max(best, edgeOf(box));
      }
      if (best < 3 - 0.005) note(`${name(el)} boundary ${best.toFixed(2)}:1 (needs 3:1)`);
    }
  }
  return failures;
}

// Each view: its address and what to wait for before it is measured.
const VIEWS = [
  ['/', '.list-page'],
  ['/server/{id}/console', '.ws-body > *'],
  ['/server/{id}/config', '.cfg-page'],
  ['/server/{id}/files', '.fm-page'],
  ['/server/{id}/plugins', '.plg-page'],
  ['/server/{id}/schedules', '.sc-page'],
  ['/server/{id}/database', '.db-page'],
  ['/server/{id}/users', '.section-page'],
  ['/server/{id}/backups', '.bk-page .bk-row'],
  ['/server/{id}/settings/server', '#settings-args'],
  ['/server/{id}/settings/integrations', '.host-service[data-service="mysql_server"] .form-warning'],
  ['/server/{id}/settings/logs', '.act-page'],
];

test('every view in every theme holds WCAG AA contrast as rendered', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  const failures = [];
  for (const theme of THEMES) {
    await page.evaluate((t) => localStorage.setItem('kestrova_theme', t), theme);
    for (const [address, ready] of VIEWS) {
      await page.goto(panel.url + address.replace('{id}', String(panel.serverId)));
      await page.locator(ready).first().waitFor({ timeout: 20000 });
      // Transitions and loading states settle.
      await page.waitForTimeout(700);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      for (const f of await page.evaluate(measure)) failures.push(`${theme} ${address}: ${f}`);
    }
    // The assistant's drawer, its fields styled like the rest.
    await page.goto(`${panel.url}/server/${panel.serverId}/console`);
    await page.locator('#ai-open').click();
    await page.locator('#ai-input').waitFor();
    await page.waitForTimeout(500);
    for (const f of await page.evaluate(measure)) failures.push(`${theme} assistant: ${f}`);
    const looks = await page.evaluate(() => ['#ai-mode', '#ai-input'].map((s) => getComputedStyle(document.querySelector(s)).borderTopLeftRadius));
    assert.deepEqual(looks, ['9px', '9px']);
    await page.locator('#ai-close').click();

    // The settings dialog over the page.
    await page.locator('.settings-btn').click();
    await page.locator('.gs-dialog .gs-body .gs-switch, .gs-dialog .gs-body select').first().waitFor();
    await page.waitForTimeout(500);
    for (const f of await page.evaluate(measure)) failures.push(`${theme} settings dialog: ${f}`);
    await page.screenshot({ path: path.join(ARTIFACTS, `contrast-${theme}.png`) });
    await page.keyboard.press('Escape');
  }
  writeFileSync(path.join(ARTIFACTS, 'contrast-failures.txt'), failures.join('\n'));
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);
  await context.close();
});
