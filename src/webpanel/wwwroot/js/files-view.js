// The Files section: a server's folder with a breadcrumb, folders first, sorting, a selection
// worked with the mouse or the keyboard, uploads (buttons and drag-and-drop), downloads, the
// text editor, and the operations of the panel's file routes. Every name goes in as text.
import { errorText, request } from './api.js';
import { fill, h, icon } from './dom.js';
import { FileEditor } from './file-editor.js';
import {
  Selection,
  copyName,
  crumbs,
  formatModified,
  isEditable,
  isWithin,
  isZip,
  joinPath,
  moveFocus,
  nameProblem,
  normalizeFolder,
  parentPath,
  sortItems,
  visibleItems,
} from './files-logic.js';
import { FilesTray } from './files-tray.js';
import { UploadJob, downloadSelection, downloadURL, fileDownloadURL, pickedFolders, readDrop } from './files-transfer.js';
import { formatBytes } from './format.js';
import { askText, confirmAction } from './modal.js';
import { toast } from './ui.js';
import { scrollCue } from './scroll-cue.js';

// The folder each server's Files section was last in, for coming back to it.
const lastFolder = new Map();

const SORTS = [
  { key: 'name', label: 'Name' },
  { key: 'size', label: 'Size' },
  { key: 'modified', label: 'Modified' },
];

// Uploads and extractions replace what stands at their names; that is asked first.
function confirmReplace(names, folder) {
  return confirmAction({
    title: 'Replace existing items?',
    text: `${names.length === 1 ? 'This item already exists' : 'These items already exist'} in ${folder} and will be replaced:`,
    items: names,
    okText: 'Replace',
    danger: true,
    run: async () => '',
  });
}

// The folder the address of this server's Files section names, or ''.
export function folderInAddress(loc, serverId) {
  if (loc.pathname !== `/server/${serverId}/files`) return '';
  const folder = new URLSearchParams(loc.search).get('folder') || '';
  return folder.startsWith('/') ? folder : '';
}

// The Files address of `folder` ("/server/12/files?folder=%2Fworld"; the root has none).
export function filesAddress(serverId, folder) {
  const base = `/server/${serverId}/files`;
  return folder && folder !== '/' ? `${base}?${new URLSearchParams({ folder })}` : base;
}

export class FilesSection {
  constructor(root, detail) {
    this.id = detail.id;
    this.closed = false;
    // The address names the open folder ("?folder=/world"): a reload or a link opens it.
    this.folder = folderInAddress(location, this.id) || lastFolder.get(this.id) || '/';
    this.items = [];
    this.order = []; // paths in display order
    this.hideSystem = true;
    this.sortKey = 'name';
    this.sortDir = 'asc';
    this.selection = new Selection();
    this.editor = null;
    this.loadSeq = 0;
    this.autoReturn = true;
    this.page = h('div', { className: 'section-page fm-page' });
    root.append(this.page);
    this.build();
    this.tray = new FilesTray(this.trayHost, { onUploadsDone: (n) => n > 0 && this.load() });
    this.load();
    this.loadSettings();
  }

  // While the section is shown, the address follows the open folder without a history step.
  showFolderInAddress() {
    if (!location.pathname.startsWith(`/server/${this.id}/files`)) return;
    const want = filesAddress(this.id, this.folder);
    if (location.pathname + location.search !== want) history.replaceState(null, '', want);
  }

  destroy() {
    this.closed = true;
    this.tray.destroy();
    this.editor?.destroy();
  }

  // The open file editor's context for the assistant, or null.
  aiEditorContext() {
    return this.editor?.aiContext() ?? null;
  }

  // The editor holds changes that are not saved.
  pendingChanges() {
    return !!this.editor && this.editor.dirty;
  }

  async loadSettings() {
    const r = await request('/api/general-settings');
    if (this.closed || !r.ok || !r.body || !r.body.values) return;
    const v = r.body.values.auto_return_filemanager;
    this.autoReturn = !(v === false || v === 'false');
  }

  api(path, options) {
    return request(`/api/server/${this.id}/files${path}`, options);
  }

  // --- layout ---

  build() {
    this.crumbsEl = h('nav', { className: 'fm-crumbs', attrs: { 'aria-label': 'Folder' } });
    this.fileInput = h('input', { type: 'file', multiple: true, hidden: true });
    this.folderInput = h('input', { type: 'file', hidden: true, attrs: { webkitdirectory: '' } });
    this.fileInput.addEventListener('change', () => this.uploadPicked(this.fileInput));
    this.folderInput.addEventListener('change', () => this.uploadPicked(this.folderInput));
    const tool = (iconName, label, onClick) =>
      h('button', { type: 'button', className: 'btn btn-small', attrs: { 'aria-label': label, title: label }, onClick }, icon(iconName), h('span', { text: label }));
    this.toolbar = h('div', { className: 'fm-toolbar', attrs: { role: 'toolbar', 'aria-label': 'Files' } },
      tool('fileText', 'New file', () => this.newItem(false)),
      tool('folderPlus', 'New folder', () => this.newItem(true)),
      tool('upload', 'Upload files', () => this.fileInput.click()),
      tool('folderUp', 'Upload folder', () => this.folderInput.click()),
      h('button', { type: 'button', className: 'icon-btn fm-refresh', attrs: { 'aria-label': 'Reload the folder', title: 'Reload' }, onClick: () => this.load() }, icon('refresh')),
      this.fileInput, this.folderInput);
    this.selBar = h('div', { className: 'fm-selbar empty', attrs: { role: 'toolbar', 'aria-label': 'Selected items' } });
    scrollCue(this.selBar);
    this.trayHost = h('div');
    this.head = h('div', { className: 'fm-row fm-head', attrs: { role: 'presentation' } });
    this.list = h('div', { className: 'fm-list', attrs: { role: 'listbox', 'aria-multiselectable': 'true', tabindex: '0' } });
    this.listWrap = h('div', { className: 'fm-table' }, this.head, this.list);
    this.status = h('div', { className: 'fm-status' });
    this.dropHint = h('div', { className: 'fm-drop', hidden: true }, icon('upload'), h('span', { className: 'fm-drop-text' }));
    this.browser = h('div', { className: 'fm-browser' },
      h('div', { className: 'fm-top' }, this.crumbsEl, this.toolbar),
      this.selBar, this.trayHost, this.status, this.listWrap, this.dropHint);
    this.editorHost = h('div', { className: 'fm-editor-host' });
    fill(this.page, this.browser, this.editorHost);

    this.list.addEventListener('keydown', (e) => this.onKey(e));
    this.list.addEventListener('focus', () => {
      if (!this.selection.focus && this.order.length) this.focusRow(this.order[0], false);
    });
    // A file dropped on the editor must not make the browser open it in place of the page.
    this.editorHost.addEventListener('dragover', (e) => e.preventDefault());
    this.editorHost.addEventListener('drop', (e) => e.preventDefault());
    this.browser.addEventListener('dragover', (e) => this.onDragOver(e));
    this.browser.addEventListener('dragleave', (e) => {
      if (!this.browser.contains(e.relatedTarget)) this.dropHint.hidden = true;
    });
    this.browser.addEventListener('drop', (e) => this.onDrop(e));
  }

  // --- loading ---

  async load(folder = this.folder) {
    const seq = ++this.loadSeq;
    this.status.textContent = '';
    this.list.setAttribute('aria-busy', 'true');
    if (!this.items.length) fill(this.list, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    const r = await this.api(`?${new URLSearchParams({ path: folder })}`);
    if (this.closed || seq !== this.loadSeq) return;
    this.list.removeAttribute('aria-busy');
    if (!r.ok || !r.body || !Array.isArray(r.body.items)) {
      // A folder that went away: its parent, down to the server's folder.
      if (r.status === 404 && folder !== '/') return this.load(parentPath(folder));
      this.items = [];
      this.order = [];
      this.renderList();
      fill(this.status, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not list this folder.') }));
      return;
    }
    const changed = folder !== this.folder || (typeof r.body.path === 'string' && r.body.path !== this.folder);
    this.folder = typeof r.body.path === 'string' ? r.body.path : folder;
    lastFolder.set(this.id, this.folder);
    this.showFolderInAddress();
    this.hideSystem = r.body.hideSystem !== false;
    this.items = r.body.items.filter((i) => i && typeof i.name === 'string' && typeof i.path === 'string');
    if (changed) this.selection = new Selection();
    this.render();
  }

  open(folder) {
    this.selection = new Selection();
    this.load(folder);
  }

  shown() {
    return sortItems(visibleItems(this.items, this.hideSystem), this.sortKey, this.sortDir);
  }

  itemOf(path) {
    return this.items.find((i) => i.path === path) || null;
  }

  // --- drawing ---

  render() {
    this.renderCrumbs();
    this.renderHead();
    this.renderList();
  }

  renderCrumbs() {
    const list = crumbs(this.folder, 'Files');
    fill(this.crumbsEl, list.map((c, i) => {
      const last = i === list.length - 1;
      const el = last
        ? h('span', { className: 'fm-crumb current', text: c.name, attrs: { 'aria-current': 'location', title: c.name } })
        : h('button', { type: 'button', className: 'fm-crumb', text: c.name, attrs: { title: c.name }, onClick: () => this.open(c.path) });
      return [i > 0 ? h('span', { className: 'fm-sep', text: '/', attrs: { 'aria-hidden': 'true' } }) : null, el];
    }));
  }

  renderHead() {
    const all = h('input', { type: 'checkbox', className: 'fm-check', attrs: { 'aria-label': 'Select all' } });
    const n = this.order.length;
    all.checked = n > 0 && this.selection.size === n;
    all.indeterminate = this.selection.size > 0 && this.selection.size < n;
    all.addEventListener('change', () => {
      if (all.checked) this.selection.all(this.order);
      else this.selection.clear();
      this.refreshSelection();
    });
    fill(this.head,
      h('span', { className: 'fm-cell fm-c-check' }, all),
      SORTS.map((s) => {
        const on = this.sortKey === s.key;
        return h('button', {
          type: 'button',
          className: `fm-cell fm-sort fm-c-${s.key}${on ? ' active' : ''}`,
          dataset: { sort: s.key },
          attrs: { 'aria-sort': on ? (this.sortDir === 'asc' ? 'ascending' : 'descending') : 'none' },
          text: s.label + (on ? (this.sortDir === 'asc' ? ' ▲' : ' ▼') : ''),
          onClick: () => {
            this.sortDir = on && this.sortDir === 'asc' ? 'desc' : 'asc';
            this.sortKey = s.key;
            this.render();
          },
        });
      }));
  }

  renderList() {
    const items = this.shown();
    this.order = items.map((i) => i.path);
    this.selection.retain(this.order);
    this.list.setAttribute('aria-label', `Files in ${this.folder}`);
    const rows = [];
    if (this.folder !== '/') rows.push(this.upRow());
    for (const item of items) rows.push(this.row(item));
    if (items.length === 0) {
      const hidden = this.items.length - items.length;
      rows.push(h('div', { className: 'fm-empty muted', text: hidden > 0 ? `Only system files here (${hidden} hidden).` : 'This folder is empty. Drop files here to upload them.' }));
    }
    fill(this.list, rows);
    this.refreshSelection();
  }

  // The rows' picked and focused marks, the select-all box and the selection's actions, drawn
  // in place: the rows stay the same elements, so a double-click meets one row twice.
  refreshSelection() {
    const focus = this.selection.focus;
    for (const el of this.list.querySelectorAll('.fm-item')) {
      const path = el.dataset.path;
      const picked = this.selection.has(path);
      el.classList.toggle('selected', picked);
      el.classList.toggle('focused', path === focus);
      el.setAttribute('aria-selected', String(picked));
      el.tabIndex = path === focus ? 0 : -1;
      const check = el.querySelector('.fm-check');
      if (check) check.checked = picked;
    }
    this.renderHeadCheck();
    this.renderSelBar();
    if (focus && this.list.contains(document.activeElement)) this.rowEl(focus)?.focus({ preventScroll: true });
  }

  renderHeadCheck() {
    const all = this.head.querySelector('.fm-check');
    if (!all) return;
    const n = this.order.length;
    all.checked = n > 0 && this.selection.size === n;
    all.indeterminate = this.selection.size > 0 && this.selection.size < n;
  }

  upRow() {
    return h('div', { className: 'fm-row fm-up', attrs: { role: 'presentation' }, onDblclick: () => this.open(parentPath(this.folder)) },
      h('span', { className: 'fm-cell fm-c-check' }),
      h('button', { type: 'button', className: 'fm-cell fm-c-name fm-name-btn', onClick: () => this.open(parentPath(this.folder)) }, icon('back'), h('span', { text: 'Up one folder' })),
      h('span', { className: 'fm-cell fm-c-size' }),
      h('span', { className: 'fm-cell fm-c-modified' }));
  }

  row(item) {
    const picked = this.selection.has(item.path);
    const focused = this.selection.focus === item.path;
    const check = h('input', { type: 'checkbox', className: 'fm-check', checked: picked, tabIndex: -1, attrs: { 'aria-label': `Select ${item.name}` } });
    check.addEventListener('click', (e) => {
      e.stopPropagation();
      this.selection.click(item.path, this.order, { toggle: true, range: e.shiftKey });
      this.refreshSelection();
    });
    const name = h('span', { className: 'fm-name', text: item.name, attrs: { title: item.name } });
    const kind = item.dir ? 'folder' : isZip(item.name) ? 'zip' : 'file';
    const el = h('div', {
      className: `fm-row fm-item${item.dir ? ' fm-dir' : ''}${picked ? ' selected' : ''}${focused ? ' focused' : ''}`,
      tabIndex: focused ? 0 : -1,
      dataset: { path: item.path, kind },
      attrs: { role: 'option', 'aria-selected': String(picked) },
    },
    h('span', { className: 'fm-cell fm-c-check' }, check),
    h('span', { className: 'fm-cell fm-c-name' }, icon(item.dir ? 'folder' : kind === 'zip' ? 'zip' : 'file'), name),
    h('span', { className: 'fm-cell fm-c-size muted', text: item.dir ? '' : formatBytes(item.size) }),
    h('span', { className: 'fm-cell fm-c-modified muted', text: formatModified(item.modified) }));
    el.addEventListener('click', (e) => {
      this.selection.click(item.path, this.order, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey });
      this.refreshSelection();
      this.rowEl(item.path)?.focus({ preventScroll: true });
    });
    el.addEventListener('dblclick', () => this.activate(item));
    return el;
  }

  rowEl(path) {
    for (const el of this.list.querySelectorAll('.fm-item')) if (el.dataset.path === path) return el;
    return null;
  }

  focusRow(path, select = true, extend = false) {
    if (!path) return;
    if (select) this.selection.click(path, this.order, { range: extend });
    else this.selection.focus = path;
    this.refreshSelection();
    const el = this.rowEl(path);
    el?.focus();
    el?.scrollIntoView({ block: 'nearest' });
  }

  picked() {
    return this.selection.inOrder(this.order).map((p) => this.itemOf(p)).filter(Boolean);
  }

  // Always there, so that picking a row never moves the rows under the pointer.
  renderSelBar() {
    const items = this.picked();
    this.selBar.classList.toggle('empty', items.length === 0);
    if (!items.length) {
      fill(this.selBar, h('span', { className: 'muted fm-selhint', text: 'Select files and folders to download, move, copy, archive or delete them.' }));
      return;
    }
    const one = items.length === 1 ? items[0] : null;
    const act = (label, iconName, fn, extra = {}) => h('button', { type: 'button', className: `btn btn-small${extra.danger ? ' btn-danger' : ''}`, dataset: { act: label }, attrs: { 'aria-label': label, title: label }, onClick: fn }, icon(iconName), h('span', { text: label }));
    fill(this.selBar,
      h('span', { className: 'fm-selcount', text: `${items.length} selected` }),
      one && isEditable(one) ? act('Edit', 'fileText', () => this.openEditor(one.path)) : null,
      act('Download', 'download', () => this.download(items)),
      one ? act('Rename', 'edit', () => this.rename(one)) : null,
      act('Move', 'move', () => this.moveOrCopy(items, false)),
      act('Copy', 'copy', () => this.moveOrCopy(items, true)),
      act('Archive', 'archive', () => this.archive(items)),
      one && !one.dir && isZip(one.name) ? act('Extract', 'zip', () => this.extract(one)) : null,
      act('Delete', 'trash', () => this.remove(items), { danger: true }),
      h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Clear the selection' }, onClick: () => { this.selection.clear(); this.refreshSelection(); } }, icon('close')));
  }

  // --- keyboard ---

  onKey(e) {
    if (this.editor) return;
    const focus = this.selection.focus;
    const item = focus ? this.itemOf(focus) : null;
    const mod = e.ctrlKey || e.metaKey;
    switch (e.key) {
      case 'ArrowUp':
      case 'ArrowDown':
      case 'Home':
      case 'End': {
        e.preventDefault();
        const next = moveFocus(this.order, focus, e.key);
        this.focusRow(next, !mod, e.shiftKey);
        return;
      }
      case ' ':
        if (!item) return;
        e.preventDefault();
        this.selection.click(item.path, this.order, { toggle: true });
        this.refreshSelection();
        return;
      case 'Enter':
        if (!item) return;
        e.preventDefault();
        this.activate(item);
        return;
      case 'Delete': {
        const items = this.picked().length ? this.picked() : item ? [item] : [];
        if (!items.length) return;
        e.preventDefault();
        this.remove(items);
        return;
      }
      case 'F2':
        if (!item) return;
        e.preventDefault();
        this.rename(item);
        return;
      case 'Backspace':
        if (this.folder === '/') return;
        e.preventDefault();
        this.open(parentPath(this.folder));
        return;
      case 'Escape':
        this.selection.clear();
        this.refreshSelection();
        return;
      default:
        if (mod && e.key.toLowerCase() === 'a') {
          e.preventDefault();
          this.selection.all(this.order);
          this.refreshSelection();
        }
    }
  }

  // Enter or a double-click: a folder opens, a text file goes to the editor, others download.
  activate(item) {
    if (item.dir) this.open(item.path);
    else if (isEditable(item)) this.openEditor(item.path);
    else downloadURL(fileDownloadURL(this.id, item.path, false));
  }

  // --- editor ---

  openEditor(path) {
    if (this.editor) return;
    this.browser.hidden = true;
    this.editor = new FileEditor(this.editorHost, {
      serverId: this.id,
      path,
      autoReturn: () => this.autoReturn,
      onClose: () => {
        this.editor = null;
        this.browser.hidden = false;
        this.load();
        this.rowEl(path)?.focus();
      },
    });
  }

  // --- uploads ---

  onDragOver(e) {
    if (this.editor || !e.dataTransfer || ![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    this.dropHint.querySelector('.fm-drop-text').textContent = `Drop to upload into ${this.folder}`;
    this.dropHint.hidden = false;
  }

  async onDrop(e) {
    if (this.editor || !e.dataTransfer) return;
    e.preventDefault();
    this.dropHint.hidden = true;
    const folder = this.folder;
    let items;
    try {
      items = await readDrop(e.dataTransfer);
    } catch {
      toast('Could not read what was dropped.', 'error');
      return;
    }
    this.upload(items, folder);
  }

  uploadPicked(input) {
    const files = [...(input.files || [])];
    input.value = '';
    if (!files.length) return;
    const items = input === this.folderInput ? pickedFolders(files) : files.map((file) => ({ kind: 'file', file, rel: file.name }));
    this.upload(items, this.folder);
  }

  async upload(items, folder) {
    if (!items.length) return;
    // Uploads replace what stands at their name; that is asked first.
    if (folder === this.folder) {
      const names = new Set(this.items.map((i) => i.name));
      const clash = items.map((i) => (i.kind === 'file' ? i.rel : i.name)).filter((n) => names.has(n));
      if (clash.length) {
        const ok = await confirmReplace(clash, folder);
        if (!ok || this.closed) return;
      }
    }
    this.tray.runUploads(items.map((item) => new UploadJob(item, folder, this.id)));
  }

  // --- downloads ---

  async download(items) {
    if (items.length === 1) {
      downloadURL(fileDownloadURL(this.id, items[0].path, !!items[0].dir));
      return;
    }
    const ctl = new AbortController();
    const op = this.tray.startOp(`Preparing ${items.length} items for download`, () => ctl.abort());
    const r = await downloadSelection(this.id, items.map((i) => i.path), ctl.signal);
    if (ctl.signal.aborted) return op.cancelled();
    if (r.ok) op.done('Download started');
    else op.fail(r.error);
  }

  // --- changes ---

  namesHere() {
    return new Set(this.items.map((i) => i.name));
  }

  async newItem(dir) {
    const folder = this.folder;
    const taken = this.namesHere();
    await askText({
      title: dir ? 'New folder' : 'New file',
      label: 'Name',
      value: dir ? 'New folder' : 'new-file.txt',
      select: dir ? null : [0, 'new-file'.length],
      okText: 'Create',
      check: (name) => nameProblem(name) || (taken.has(name) ? 'An item with that name already exists.' : ''),
      run: async (name) => {
        const path = joinPath(folder, name);
        const r = dir
          ? await this.api('/mkdir', { method: 'POST', body: { path } })
          : await this.api('/write', { method: 'POST', body: { path, content: '' } });
        if (!r.ok) return errorText(r, dir ? 'Could not create the folder.' : 'Could not create the file.');
        if (!this.closed) {
          this.selection.focus = path;
          this.selection.picked = new Set([path]);
          await this.load();
          if (!dir && !this.closed) this.openEditor(path);
        }
        return '';
      },
    });
  }

  async rename(item) {
    const folder = parentPath(item.path);
    const taken = this.namesHere();
    const dot = item.dir ? -1 : item.name.lastIndexOf('.');
    await askText({
      title: `Rename ${item.dir ? 'folder' : 'file'}`,
      label: 'New name',
      value: item.name,
      select: [0, dot > 0 ? dot : item.name.length],
      okText: 'Rename',
      check: (name) => {
        if (name === item.name) return 'Enter a different name.';
        const p = nameProblem(name);
        if (p) return p;
        // The route replaces a file of the new name; a case change only is the same item.
        if (taken.has(name) && name.toLowerCase() !== item.name.toLowerCase()) return 'An item with that name already exists.';
        return '';
      },
      run: async (name) => {
        const to = joinPath(folder, name);
        const r = await this.api('/rename', { method: 'POST', body: { from: item.path, to } });
        if (!r.ok) return errorText(r, 'Could not rename.');
        if (!this.closed) {
          this.selection.focus = to;
          this.selection.picked = new Set([to]);
          this.load();
        }
        return '';
      },
    });
    this.list.focus({ preventScroll: true });
  }

  async moveOrCopy(items, copy) {
    const from = this.folder;
    let dest = null;
    const verb = copy ? 'Copy' : 'Move';
    const ok = await askText({
      title: `${verb} ${items.length === 1 ? items[0].name : `${items.length} items`}`,
      label: 'To folder (from / the server\'s folder, else from this one)',
      value: from,
      okText: verb,
      check: (text) => {
        const f = normalizeFolder(text, from);
        if (f === null) return 'That folder is outside the server\'s files.';
        if (!copy && f === from) return 'Pick another folder.';
        if (items.some((i) => i.dir && isWithin(f, i.path))) return 'A folder cannot go inside itself.';
        return '';
      },
      run: async (text) => {
        dest = normalizeFolder(text, from);
        return '';
      },
    });
    if (!ok || dest === null || this.closed) return;
    const label = `${copy ? 'Copying' : 'Moving'} ${items.length === 1 ? items[0].name : `${items.length} items`} to ${dest}`;
    const taken = dest === from ? this.namesHere() : new Set();
    await this.runEach(label, items, async (item, signal) => {
      let name = item.name;
      if (copy && dest === from) {
        name = copyName(item.name, taken);
        taken.add(name);
      }
      const r = await this.api(copy ? '/copy' : '/rename', { method: 'POST', body: { from: item.path, to: joinPath(dest, name) }, signal });
      return r.ok || r.cancelled ? '' : `${item.name}: ${errorText(r, copy ? 'could not be copied.' : 'could not be moved.')}`;
    });
  }

  async remove(items) {
    const ok = await confirmAction({
      title: items.length === 1 ? `Delete ${items[0].dir ? 'folder' : 'file'}?` : `Delete ${items.length} items?`,
      text: items.some((i) => i.dir) ? 'Folders are deleted with everything in them. This cannot be undone.' : 'This cannot be undone.',
      items: items.map((i) => i.name),
      okText: 'Delete',
      danger: true,
      run: async () => '',
    });
    if (!ok || this.closed) return;
    const label = `Deleting ${items.length === 1 ? items[0].name : `${items.length} items`}`;
    await this.runEach(label, items, async (item, signal) => {
      const r = await this.api('/delete', { method: 'POST', body: { path: item.path }, signal });
      return r.ok || r.cancelled ? '' : `${item.name}: ${errorText(r, 'could not be deleted.')}`;
    });
    this.list.focus({ preventScroll: true });
  }

  // One request per item, in order, as one operation of the tray; every failure is listed.
  async runEach(label, items, each) {
    const ctl = new AbortController();
    const op = this.tray.startOp(label, () => ctl.abort());
    const errors = [];
    for (let i = 0; i < items.length && !ctl.signal.aborted; i++) {
      if (items.length > 1) op.progress((i * 100) / items.length);
      const problem = await each(items[i], ctl.signal);
      if (problem) errors.push(problem);
    }
    if (!this.closed) this.load();
    if (ctl.signal.aborted) return op.cancelled();
    if (errors.length) op.fail(errors.join('\n'));
    else op.done();
  }

  async archive(items) {
    const ctl = new AbortController();
    const what = items.length === 1 ? items[0].name : `${items.length} items`;
    const op = this.tray.startOp(`Archiving ${what}`, () => ctl.abort());
    const r = items.length === 1
      ? await this.api('/archive', { method: 'POST', body: { path: items[0].path }, signal: ctl.signal })
      : await this.api('/archive-batch', { method: 'POST', body: { paths: items.map((i) => i.path), directory: this.folder }, signal: ctl.signal });
    if (this.closed) return;
    if (r.cancelled) return op.cancelled();
    if (!r.ok) {
      op.fail(errorText(r, 'Could not make the archive.'));
      return;
    }
    const name = r.body && typeof r.body.name === 'string' ? r.body.name : '';
    op.done(name ? `Saved as ${name}` : '');
    if (r.body && typeof r.body.path === 'string') {
      this.selection.picked = new Set([r.body.path]);
      this.selection.focus = r.body.path;
    }
    this.load();
  }

  async extract(item) {
    // Like an upload, an extraction asks before it replaces anything; it never turns a folder
    // into a file or a file into a folder.
    const folder = parentPath(item.path);
    const check = await this.api('/extract-check', { method: 'POST', body: { path: item.path } });
    if (this.closed) return;
    if (check.ok && check.body) {
      const conflicts = Array.isArray(check.body.conflicts) ? check.body.conflicts : [];
      const replaces = Array.isArray(check.body.replaces) ? check.body.replaces : [];
      if (conflicts.length) {
        await confirmAction({
          title: 'Cannot extract here',
          text: `${item.name} holds ${conflicts.length === 1 ? 'an item' : 'items'} of another kind than what stands in ${folder} (a file where a folder is, or a folder where a file is). Rename or move ${conflicts.length === 1 ? 'it' : 'them'} first:`,
          items: conflicts,
          okText: 'Close',
          run: async () => '',
        });
        return;
      }
      if (replaces.length) {
        const ok = await confirmReplace(replaces, folder);
        if (!ok || this.closed) return;
      }
    }
    const ctl = new AbortController();
    const op = this.tray.startOp(`Extracting ${item.name}`, () => ctl.abort());
    const r = await this.api('/extract', { method: 'POST', body: { path: item.path }, signal: ctl.signal });
    if (this.closed) return;
    if (r.cancelled) return op.cancelled();
    if (!r.ok) {
      op.fail(errorText(r, 'Could not extract the archive.'));
      return;
    }
    const n = Number(r.body && r.body.extracted) || 0;
    op.done(`${n} ${n === 1 ? 'file' : 'files'} extracted into ${parentPath(item.path)}`);
    this.load();
  }
}
