// Pieces of the create dialog that stand on their own: the in-page folder browser, the modpack
// picker and small form controls.
import { errorText, request } from './api.js';
import { safeHref } from './ansi.js';
import { fill, h, icon } from './dom.js';
import { cleanFolderName, formatDownloads, joinPath, newestOnly, parentFolder } from './create-logic.js';

export const LOAD_TIMEOUT_MS = 30000;
const MODPACK_SEARCH_DELAY_MS = 350;
// How many folders above a missing start folder the browser tries before giving up.
const START_FALLBACKS = 6;

// Why an install folder the owner picked cannot take a server, "" when it can (or when the
// panel cannot say; the create request checks again).
export async function folderProblem(path) {
  const r = await request(`/api/create/check-folder?${new URLSearchParams({ path })}`, { timeoutMs: LOAD_TIMEOUT_MS });
  if (!r.ok || !r.body) return '';
  return r.body.ok === false && typeof r.body.error === 'string' ? r.body.error : '';
}

// The panel's suggestion {port, requested, takenBy} when another server of this PC has the
// game's own port, else null.
export async function freePort(game) {
  const want = Number(game && game.defaultPort) || 0;
  if (want < 1) return null;
  const q = new URLSearchParams({ slug: String(game.slug || ''), port: String(want) });
  const r = await request(`/api/create/suggest-port?${q}`, { timeoutMs: LOAD_TIMEOUT_MS });
  if (!r.ok || !r.body || !(Number(r.body.port) > 0) || Number(r.body.port) === want) return null;
  return r.body;
}

export function field(label, control, extra = null) {
  return h('label', { className: 'field cd-field' }, h('span', { text: label }), control, extra);
}

export function checkbox(label, checked, onChange, { disabled = false, hint = '' } = {}) {
  const input = h('input', { type: 'checkbox', checked: !!checked, disabled });
  input.addEventListener('change', () => onChange(input.checked));
  return h('label', { className: 'cd-switch' }, input, h('span', {}, h('span', { className: 'cd-switch-label', text: label }), hint ? h('small', { className: 'muted', text: hint }) : null));
}

// A picture from the panel's catalogues, or an empty square when it has none or fails.
export function picture(src, className) {
  const blank = () => h('span', { className: `${className} cd-no-picture`, attrs: { 'aria-hidden': 'true' } });
  const url = typeof src === 'string' ? safeHref(src) : null;
  if (!url) return blank();
  const img = h('img', { className, alt: '', loading: 'lazy', decoding: 'async', referrerPolicy: 'no-referrer' });
  img.addEventListener('error', () => img.replaceWith(blank()));
  img.src = url;
  return img;
}

// The in-page folder browser, drawn into `body`. mode "new": a new folder named inside the one
// shown is the answer (its name starts as `leaf`); mode "pick": the folder shown is.
// isCurrent() is false once the dialog has moved on, and late listings are then dropped.
// onChoose(path) may resolve to a sentence saying why the folder cannot be taken.
export function folderBrowser(body, { mode = 'new', start = '', leaf: initialLeaf = '', isCurrent, onChoose, onCancel }) {
  let current = '';
  let parent = null;
  const where = h('div', { className: 'cd-where', attrs: { 'aria-live': 'polite' } });
  const list = h('div', { className: 'cd-folders' });
  const up = h('button', { type: 'button', className: 'btn btn-small', disabled: true, onClick: () => parent !== null && go(parent) }, icon('back'), 'Up one folder');
  const computer = h('button', { type: 'button', className: 'btn btn-small', onClick: () => go('') }, icon('device'), 'Computer');
  const error = h('p', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
  const choose = h('button', { type: 'button', className: 'btn btn-primary', disabled: true }, mode === 'new' ? 'Choose' : 'Use this folder');
  let leaf = null;
  let result = null;
  const target = () => {
    const name = cleanFolderName(leaf.value);
    return name && current ? joinPath(current, name) : '';
  };
  const refresh = () => {
    if (mode !== 'new') {
      choose.disabled = !current;
      return;
    }
    const path = target();
    if (path) result.textContent = `Will install into: ${path}`;
    else result.textContent = current ? 'Enter a folder name' : 'Open a folder to install into.';
    choose.disabled = !path;
  };
  const extra = [];
  if (mode === 'new') {
    leaf = h('input', { type: 'text', value: initialLeaf, attrs: { 'data-field': 'folderName', autocomplete: 'off' } });
    leaf.addEventListener('input', refresh);
    result = h('p', { className: 'cd-result muted' });
    extra.push(field('New folder name', leaf), result);
  }
  // onChoose may answer with why the folder cannot be taken; the browser then stays open.
  choose.addEventListener('click', async () => {
    const path = mode === 'new' ? target() : current;
    if (!path) {
      error.textContent = mode === 'new' ? 'Enter a folder name' : 'Open a folder first.';
      error.hidden = false;
      return;
    }
    error.hidden = true;
    choose.disabled = true;
    const problem = await onChoose(path);
    if (!isCurrent()) return;
    choose.disabled = false;
    if (problem) {
      error.textContent = problem;
      error.hidden = false;
    }
  });
  fill(
    body,
    h(
      'div',
      { className: 'cd-browser' },
      h('div', { className: 'cd-browser-bar' }, up, computer, where),
      list,
      extra,
      error,
      h('div', { className: 'cd-actions' }, h('button', { type: 'button', className: 'btn', onClick: onCancel }, 'Cancel'), choose),
    ),
  );

  // The start may not exist yet (a default parent): its nearest existing ancestor then.
  const go = async (path, fallbacks = 0) => {
    error.hidden = true;
    list.setAttribute('aria-busy', 'true');
    const r = await request(`/api/create/browse?path=${encodeURIComponent(path)}`, { timeoutMs: LOAD_TIMEOUT_MS });
    if (!isCurrent()) return;
    list.removeAttribute('aria-busy');
    if (!r.ok || !r.body || !Array.isArray(r.body.entries)) {
      if (fallbacks > 0 && path) return go(parentFolder(path), fallbacks - 1);
      error.textContent = errorText(r, 'This folder cannot be opened.');
      error.hidden = false;
      return;
    }
    current = typeof r.body.path === 'string' ? r.body.path : '';
    // The top of a drive goes up to the computer's list of drives.
    parent = typeof r.body.parent === 'string' ? r.body.parent : current ? '' : null;
    up.disabled = parent === null;
    where.textContent = current || 'Computer';
    if (r.body.entries.length === 0) {
      fill(list, h('p', { className: 'cd-none muted', text: 'No sub-folders here.' }));
    } else {
      fill(
        list,
        r.body.entries.map((e) => h('button', { type: 'button', className: 'cd-folder', dataset: { path: String(e.path) }, onClick: () => go(String(e.path)) }, icon('folder'), h('span', { text: String(e.name) }))),
      );
    }
    refresh();
  };
  refresh();
  go(start || '', START_FALLBACKS);
}

// The "Install a modpack" picker, a modal of its own over the create dialog. Searches as the
// user types; only the newest answer is shown.
export class ModpackPicker {
  // onChoose(item): the chosen pack, as a ModpackItem.
  constructor(onChoose) {
    this.onChoose = onChoose;
    this.dialog = null;
    this.timer = null;
    this.lookup = newestOnly((q) => request(`/api/create/modpacks?q=${encodeURIComponent(q)}`, { timeoutMs: LOAD_TIMEOUT_MS }));
  }

  open() {
    if (!this.dialog) this.build();
    this.search.value = '';
    this.dialog.showModal();
    this.load();
  }

  close() {
    clearTimeout(this.timer);
    if (this.dialog?.open) this.dialog.close();
  }

  remove() {
    this.close();
    this.dialog?.remove();
    this.dialog = null;
  }

  build() {
    this.search = h('input', { type: 'search', className: 'cd-search', placeholder: 'Search modpacks', attrs: { 'aria-label': 'Search modpacks' } });
    this.list = h('div', { className: 'cd-packs' });
    this.notice = h('p', { className: 'muted cd-note', hidden: true });
    this.dialog = h(
      'dialog',
      { className: 'cd-dialog cd-packs-dialog', attrs: { 'aria-labelledby': 'cd-packs-title' } },
      h(
        'div',
        { className: 'cd-card' },
        h('header', { className: 'cd-head' }, h('div', { className: 'cd-title' }, icon('puzzle'), h('h2', { id: 'cd-packs-title', text: 'Install a modpack' })), h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': 'Close' }, onClick: () => this.close() }, icon('close'))),
        h('div', { className: 'cd-body' }, this.search, this.notice, this.list),
      ),
    );
    this.dialog.addEventListener('click', (e) => {
      if (e.target === this.dialog) this.close();
    });
    this.dialog.addEventListener('close', () => clearTimeout(this.timer));
    this.search.addEventListener('input', () => {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.load(), MODPACK_SEARCH_DELAY_MS);
    });
    document.body.append(this.dialog);
  }

  async load() {
    const list = this.list;
    list.setAttribute('aria-busy', 'true');
    const res = await this.lookup(this.search.value.trim());
    if (res.stale || !this.dialog?.open || this.list !== list) return;
    list.removeAttribute('aria-busy');
    const r = res.value;
    const notice = r.body && typeof r.body.notice === 'string' ? r.body.notice : '';
    this.notice.textContent = notice;
    this.notice.hidden = !notice;
    if (!r.ok || !r.body || !Array.isArray(r.body.modpacks)) {
      fill(list, h('p', { className: 'form-error', text: errorText(r, 'Failed to load modpacks.') }));
      return;
    }
    if (r.body.modpacks.length === 0) {
      fill(list, h('p', { className: 'cd-none muted', text: 'No modpacks found.' }));
      return;
    }
    fill(list, r.body.modpacks.map((m) => this.row(m)));
  }

  row(m) {
    const downloads = Number(m.downloads) > 0 ? `${formatDownloads(m.downloads)} downloads` : String(m.author || '');
    const source = String(m.source || '').toLowerCase() === 'curseforge' ? 'CurseForge' : 'Modrinth';
    const item = {
      source: String(m.source || ''),
      externalId: String(m.externalId ?? ''),
      slug: String(m.slug || ''),
      name: String(m.name || ''),
      icon: String(m.icon || ''),
      author: String(m.author || ''),
      downloads: Number(m.downloads) || 0,
    };
    return h(
      'button',
      {
        type: 'button',
        className: 'cd-pack',
        onClick: () => {
          this.close();
          this.onChoose(item);
        },
      },
      picture(m.icon, 'cd-pack-icon'),
      h('span', { className: 'cd-pack-text' }, h('strong', { text: String(m.name || m.slug || '') }), h('small', { className: 'muted', text: downloads })),
      h('span', { className: 'cd-source', text: source }),
    );
  }
}
