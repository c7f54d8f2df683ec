// The text editor of the file manager: one file with line numbers, search, saving with Ctrl+S
// and a warning before unsaved changes are lost. The file keeps its own line breaks (CRLF stays
// CRLF). Content that is not text opens read-only, since saving it would change its bytes.
import { errorText, request } from './api.js';
import { h, icon } from './dom.js';
import { countMatches, findMatch, lineCount, lineEnding, looksBinary, withLineEnding } from './files-logic.js';
import { formatBytes } from './format.js';
import { confirmAction } from './modal.js';

// opts: {serverId, path, onClose(saved), autoReturn: () => bool}
export class FileEditor {
  constructor(root, opts) {
    this.root = root;
    this.opts = opts;
    this.path = opts.path;
    this.closed = false;
    this.saved = '';
    this.eol = '\n';
    this.readOnly = false;
    this.saving = false;
    this.lines = 0;
    this.onUnload = (e) => {
      if (!this.dirty) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', this.onUnload);
    this.build();
    this.load();
  }

  get dirty() {
    return !this.readOnly && !!this.area && this.area.value !== this.saved;
  }

  // What the assistant is told about this editor: the file, whether it holds unsaved changes,
  // and the start of what is shown.
  aiContext() {
    const path = String(this.path || '').replace(/^[/\\]+/, '');
    if (path === '') return null;
    return {
      activeFilePath: path,
      openFilePaths: [path],
      dirtyFilePaths: this.dirty ? [path] : [],
      activeFileContent: this.area ? Array.from(this.area.value).slice(0, 8192).join('') : '',
    };
  }

  build() {
    this.status = h('span', { className: 'fe-status muted', attrs: { role: 'status', 'aria-live': 'polite' } });
    this.error = h('div', { className: 'form-error fe-error', hidden: true, attrs: { role: 'alert' } });
    this.saveBtn = h('button', { type: 'button', className: 'btn btn-primary btn-small', disabled: true, onClick: () => this.save() }, 'Save');
    this.findBtn = h('button', { type: 'button', className: 'btn btn-small', attrs: { 'aria-label': 'Search in file', title: 'Search (Ctrl+F)' }, onClick: () => this.openSearch() }, 'Search');
    const closeBtn = h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.close() }, icon('back'), 'Files');
    this.gutter = h('div', { className: 'fe-gutter', attrs: { 'aria-hidden': 'true' } });
    this.area = h('textarea', {
      className: 'fe-text',
      spellcheck: false,
      wrap: 'off',
      disabled: true,
      attrs: { 'aria-label': `Content of ${this.path}`, autocapitalize: 'off', autocomplete: 'off' },
    });
    this.searchInput = h('input', { type: 'search', className: 'fe-find', placeholder: 'Find', attrs: { 'aria-label': 'Find in file' } });
    this.caseBox = h('input', { type: 'checkbox', attrs: { 'aria-label': 'Match case' } });
    this.matchInfo = h('span', { className: 'muted fe-count', attrs: { 'aria-live': 'polite' } });
    this.searchBar = h('div', { className: 'fe-search', hidden: true },
      this.searchInput,
      h('button', { type: 'button', className: 'btn btn-small', attrs: { 'aria-label': 'Previous match' }, onClick: () => this.find(true) }, '↑'),
      h('button', { type: 'button', className: 'btn btn-small', attrs: { 'aria-label': 'Next match' }, onClick: () => this.find(false) }, '↓'),
      h('label', { className: 'fe-case' }, this.caseBox, 'Match case'),
      this.matchInfo,
      h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Close search' }, onClick: () => this.closeSearch() }, icon('close')));
    this.el = h('div', { className: 'fe' },
      h('div', { className: 'fe-bar' },
        closeBtn,
        h('code', { className: 'fe-path', text: this.path }),
        this.status,
        h('div', { className: 'fe-actions' }, this.findBtn, this.saveBtn)),
      this.searchBar,
      this.error,
      h('div', { className: 'fe-body' }, this.gutter, this.area));
    this.root.append(this.el);

    this.area.addEventListener('input', () => this.changed());
    this.area.addEventListener('scroll', () => {
      this.gutter.scrollTop = this.area.scrollTop;
    });
    this.el.addEventListener('keydown', (e) => this.onKey(e));
    this.searchInput.addEventListener('input', () => this.find(false, true));
    this.searchInput.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        this.find(e.shiftKey);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        this.closeSearch();
      }
    });
    this.caseBox.addEventListener('change', () => this.find(false, true));
  }

  async load() {
    this.status.textContent = 'Loading…';
    const r = await request(`/api/server/${this.opts.serverId}/files/read?${new URLSearchParams({ path: this.path })}`);
    if (this.closed) return;
    if (!r.ok || !r.body || typeof r.body.content !== 'string') {
      this.status.textContent = '';
      this.showError(errorText(r, 'Could not open this file.'));
      return;
    }
    const content = r.body.content;
    this.eol = lineEnding(content);
    this.readOnly = looksBinary(content);
    this.area.value = content;
    // The text area keeps "\n" inside; its value is the reference for "unsaved".
    this.saved = this.area.value;
    this.area.disabled = false;
    this.area.readOnly = this.readOnly;
    this.renderGutter();
    this.status.textContent = this.readOnly ? 'Not a text file: read-only' : `${this.eol === '\r\n' ? 'CRLF' : 'LF'} · ${formatBytes(new TextEncoder().encode(content).length)}`;
    this.saveBtn.disabled = true;
    this.area.focus();
    this.area.setSelectionRange(0, 0);
  }

  showError(text) {
    this.error.textContent = text;
    this.error.hidden = !text;
  }

  changed() {
    this.saveBtn.disabled = !this.dirty || this.saving;
    this.status.textContent = this.dirty ? 'Unsaved changes' : 'Saved';
    this.status.classList.toggle('fe-dirty', this.dirty);
    if (!this.gutterFrame) {
      this.gutterFrame = requestAnimationFrame(() => {
        this.gutterFrame = 0;
        this.renderGutter();
      });
    }
  }

  renderGutter() {
    const n = lineCount(this.area.value);
    if (n === this.lines) return;
    this.lines = n;
    let text = '';
    for (let i = 1; i <= n; i++) text += `${i}\n`;
    this.gutter.textContent = text;
    this.gutter.scrollTop = this.area.scrollTop;
  }

  onKey(e) {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.altKey && e.key.toLowerCase() === 's') {
      e.preventDefault();
      this.save();
    } else if (mod && !e.altKey && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      this.openSearch();
    } else if (e.key === 'F3') {
      e.preventDefault();
      this.find(e.shiftKey);
    } else if (e.key === 'Escape' && e.target === this.area && !this.searchBar.hidden) {
      this.closeSearch();
    }
  }

  async save() {
    if (this.readOnly || this.saving || this.closed) return;
    if (!this.dirty) {
      if (this.opts.autoReturn()) this.close();
      return;
    }
    const text = this.area.value;
    this.saving = true;
    this.saveBtn.disabled = true;
    this.saveBtn.classList.add('busy');
    this.status.textContent = 'Saving…';
    this.showError('');
    const r = await request(`/api/server/${this.opts.serverId}/files/write`, {
      method: 'POST',
      body: { path: this.path, content: withLineEnding(text, this.eol) },
    });
    this.saving = false;
    this.saveBtn.classList.remove('busy');
    if (this.closed) return;
    if (!r.ok) {
      this.showError(`Not saved: ${errorText(r, 'the panel did not answer.')}`);
      this.changed();
      return;
    }
    this.saved = text;
    this.changed();
    this.status.textContent = 'Saved';
    if (this.opts.autoReturn() && !this.dirty) this.close(true);
  }

  // Back to the list; unsaved changes are only dropped when the user says so.
  async close(saved = false) {
    if (this.dirty) {
      const leave = await confirmAction({
        title: 'Discard changes?',
        text: `${this.path} has changes that are not saved.`,
        okText: 'Discard changes',
        danger: true,
        run: async () => '',
      });
      if (!leave) return;
    }
    this.destroy();
    this.opts.onClose(saved);
  }

  openSearch() {
    this.searchBar.hidden = false;
    const picked = this.area.value.slice(this.area.selectionStart, this.area.selectionEnd);
    if (picked && !picked.includes('\n')) this.searchInput.value = picked;
    this.searchInput.focus();
    this.searchInput.select();
    this.find(false, true);
  }

  closeSearch() {
    this.searchBar.hidden = true;
    this.matchInfo.textContent = '';
    this.area.focus();
  }

  // The next (or previous) match; `fromStart` searches from the current selection's start, so
  // typing keeps the match under the cursor.
  find(backwards, fromStart = false) {
    const needle = this.searchInput.value;
    const text = this.area.value;
    const matchCase = this.caseBox.checked;
    if (!needle) {
      this.matchInfo.textContent = '';
      return;
    }
    const from = backwards || fromStart ? this.area.selectionStart : this.area.selectionEnd;
    const m = findMatch(text, needle, from, { backwards, matchCase });
    const total = countMatches(text, needle, matchCase);
    if (!m) {
      this.matchInfo.textContent = 'No matches';
      return;
    }
    this.area.setSelectionRange(m.start, m.end);
    const line = lineCount(text.slice(0, m.start)) - 1;
    const lineHeight = parseFloat(getComputedStyle(this.area).lineHeight) || 18;
    const top = line * lineHeight;
    if (top < this.area.scrollTop || top > this.area.scrollTop + this.area.clientHeight - lineHeight * 2) {
      this.area.scrollTop = Math.max(0, top - this.area.clientHeight / 3);
    }
    this.matchInfo.textContent = `${countMatches(text.slice(0, m.start), needle, matchCase) + 1} of ${total}`;
  }

  destroy() {
    this.closed = true;
    window.removeEventListener('beforeunload', this.onUnload);
    if (this.gutterFrame) cancelAnimationFrame(this.gutterFrame);
    this.el.remove();
  }
}
