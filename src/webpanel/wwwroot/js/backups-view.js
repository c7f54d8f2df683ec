// The server's backups, side by side: those kept on this PC (made here or by a schedule) and
// those in the account's cloud storage with the storage used (owner). Each side makes a new
// backup of the server folder, and per backup offers its download, its restore into the stopped
// server and its deletion (each of the last two asks once more before it acts).
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { formatBytes } from './format.js';
import { confirmAction } from './modal.js';
import { toast } from './ui.js';

// The address that downloads one local backup.
export function localDownloadPath(serverId, b) {
  const q = new URLSearchParams({ folder: b.folder, name: b.name });
  return `/api/server/${encodeURIComponent(serverId)}/backups/local/download?${q}`;
}

// Where a local backup came from, in the user's words.
export function localOrigin(b) {
  return b.folder === 'scheduled' ? 'scheduled' : 'made by hand';
}

// A backup's date as the account wrote it ("2026-01-02 10:00:00" or RFC 3339), shown in the
// browser's own way; an unreadable one as it stands.
export function backupDate(text) {
  const s = String(text ?? '').trim();
  if (!s) return '';
  const d = new Date(/^\d{4}-\d{2}-\d{2} \d/.test(s) ? s.replace(' ', 'T') : s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString();
}

// The quota line of the owner's reply, or '' when the account keeps no quota record.
export function quotaText(q) {
  if (!q || q.owner !== true || q.quotaBytes === undefined) return '';
  if (q.configured === false) return 'Cloud storage is not set up for this account.';
  const pct = Math.max(0, Math.min(100, Number(q.usedPercent) || 0));
  return `Cloud storage: ${formatBytes(q.usedBytes)} of ${formatBytes(q.quotaBytes)} used (${pct.toFixed(pct < 10 ? 1 : 0)}%)`;
}

// A button that acts only on its second click; `label` comes back after a while.
function confirmingButton(label, confirmLabel, className, act) {
  const b = h('button', { className, type: 'button', text: label });
  let armed = false;
  let timer = null;
  b.addEventListener('click', async () => {
    if (!armed) {
      armed = true;
      b.textContent = confirmLabel;
      timer = setTimeout(() => {
        armed = false;
        b.textContent = label;
      }, 6000);
      return;
    }
    clearTimeout(timer);
    armed = false;
    b.textContent = label;
    await act(b);
  });
  return b;
}

export class BackupsSection {
  constructor(root, detail) {
    this.id = detail.id;
    this.owner = !!(detail.perms && detail.perms.owner);
    this.closed = false;
    this.busy = false;
    this.quotaEl = h('div', { className: 'bk-quota', hidden: true });
    this.listEl = h('div', { className: 'bk-list', attrs: { 'aria-label': 'Cloud backups' } });
    this.createBtn = h('button', { className: 'btn btn-primary bk-create', type: 'button', text: 'Create backup' });
    this.createBtn.addEventListener('click', () => this.create());
    this.progressEl = h('div', { className: 'bk-progress', attrs: { role: 'status' }, hidden: true },
      h('progress', { attrs: { 'aria-label': 'Backup in progress' } }),
      h('span', { text: 'Zipping the server folder and uploading it to cloud storage…' }));
    this.errorEl = h('div', { className: 'form-error bk-error', attrs: { role: 'alert' }, hidden: true });
    this.local = new LocalBackups(this.id);
    this.page = h('div', { className: 'section-page bk-page' },
      h('div', { className: 'bk-head' }, h('h2', { text: 'Backups' })),
      h('p', { className: 'muted', text: 'Copies of this server\u2019s folder. A restore puts the backup\u2019s files back into the folder of the stopped server; files the backup does not hold stay.' }),
      h('div', { className: 'bk-columns' },
        this.local.el,
        h('section', { className: 'bk-side bk-cloud', attrs: { 'aria-label': 'Cloud storage' } },
          h('div', { className: 'bk-head' }, h('h3', { text: 'Cloud storage' }), this.createBtn),
          this.quotaEl, this.progressEl, this.errorEl, this.listEl)));
    root.append(this.page);
    this.load();
    this.local.load();
  }

  destroy() {
    this.closed = true;
    this.local.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/backups${path}`, options);
  }

  fail(text) {
    this.errorEl.textContent = text;
    this.errorEl.hidden = false;
  }

  async load() {
    const [list, quota] = await Promise.all([this.api(''), this.owner ? this.api('/quota') : null]);
    if (this.closed) return;
    if (quota) this.showQuota(quota);
    if (!list.ok || !list.body || !Array.isArray(list.body.backups)) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(list, 'Could not load backups. Please retry.') }));
      return;
    }
    if (list.body.backups.length === 0) {
      fill(this.listEl, h('p', { className: 'muted bk-empty', text: 'No cloud backups of this server yet.' }));
      return;
    }
    fill(this.listEl, list.body.backups.map((b) => this.row(b)));
  }

  showQuota(r) {
    const text = r.ok ? quotaText(r.body) : '';
    if (!text) {
      this.quotaEl.hidden = true;
    } else {
      const parts = [h('span', { className: 'bk-quota-text', text })];
      if (r.body.configured !== false) {
        parts.push(h('progress', { attrs: { max: '100', value: String(Math.min(100, Number(r.body.usedPercent) || 0)), 'aria-label': 'Cloud storage used' } }));
      }
      fill(this.quotaEl, parts);
      this.quotaEl.hidden = false;
    }
    if (r.ok && r.body && r.body.canUpload === false) {
      this.createBtn.disabled = true;
      this.createBtn.title = 'Your account cannot upload backups right now.';
    } else if (!this.busy) {
      this.createBtn.disabled = false;
      this.createBtn.title = '';
    }
  }

  async create() {
    if (this.busy) return;
    this.busy = true;
    this.errorEl.hidden = true;
    this.createBtn.disabled = true;
    this.progressEl.hidden = false;
    const r = await this.api('/create', { method: 'POST' });
    this.busy = false;
    if (this.closed) return;
    this.progressEl.hidden = true;
    this.createBtn.disabled = false;
    if (!r.ok) return this.fail(errorText(r, 'Backup failed.'));
    toast(`Backup created (${formatBytes(r.body && r.body.size)}).`);
    this.load();
  }

  row(b) {
    const message = h('div', { className: 'form-error bk-message', attrs: { role: 'alert' }, hidden: true });
    const say = (text) => {
      message.textContent = text;
      message.hidden = false;
    };
    const path = `/${encodeURIComponent(b.id)}`;
    const download = h('button', { className: 'btn btn-small bk-download', type: 'button', text: 'Download' });
    download.addEventListener('click', async () => {
      message.hidden = true;
      download.disabled = true;
      const r = await this.api(`${path}/download`);
      download.disabled = false;
      if (this.closed) return;
      if (!r.ok || !r.body || typeof r.body.url !== 'string') return say(errorText(r, 'Download not available.'));
      // The storage address carries its own permission; the browser fetches the file itself.
      const a = h('a', { href: r.body.url, attrs: { rel: 'noopener', download: b.name || 'backup.zip' } });
      document.body.append(a);
      a.click();
      a.remove();
    });
    const restore = confirmingButton('Restore', 'Confirm restore', 'btn btn-small bk-restore', async (btn) => {
      message.hidden = true;
      btn.disabled = true;
      btn.textContent = 'Restoring…';
      const r = await this.api(`${path}/restore`, { method: 'POST' });
      btn.disabled = false;
      btn.textContent = 'Restore';
      if (this.closed) return;
      if (!r.ok) return say(errorText(r, 'Restore failed.'));
      toast(`${b.name || 'Backup'} restored.`);
    });
    const remove = confirmingButton('Delete', 'Confirm delete', 'btn btn-small bk-delete', async (btn) => {
      message.hidden = true;
      btn.disabled = true;
      const r = await this.api(`${path}/delete`, { method: 'POST' });
      if (this.closed) return;
      if (!r.ok) {
        btn.disabled = false;
        return say(errorText(r, 'Delete failed.'));
      }
      toast(`${b.name || 'Backup'} deleted.`);
      this.load();
    });
    const facts = [formatBytes(b.size), backupDate(b.created)];
    if (b.status && b.status !== 'completed') facts.push(b.status);
    return h('div', { className: 'bk-row', dataset: { backup: String(b.id) } },
      h('div', { className: 'bk-main' },
        h('strong', { className: 'bk-name', text: b.name || 'backup.zip' }),
        h('span', { className: 'muted bk-facts', text: facts.filter(Boolean).join(' · ') })),
      h('div', { className: 'bk-buttons' }, download, restore, remove), message);
  }
}

// The backups kept on this PC, in the server's backup folders.
class LocalBackups {
  constructor(id) {
    this.id = id;
    this.closed = false;
    this.busy = false;
    this.listEl = h('div', { className: 'bk-list bk-local-list', attrs: { 'aria-label': 'Backups on this PC' } });
    this.createBtn = h('button', { className: 'btn btn-primary bk-local-create', type: 'button', text: 'Back up now' });
    this.createBtn.addEventListener('click', () => this.create());
    this.progressText = h('span');
    this.progressEl = h('div', { className: 'bk-progress bk-local-progress', attrs: { role: 'status' }, hidden: true },
      h('progress', { attrs: { 'aria-label': 'Backup in progress' } }), this.progressText);
    this.errorEl = h('div', { className: 'form-error bk-local-error', attrs: { role: 'alert' }, hidden: true });
    this.el = h('section', { className: 'bk-side bk-local', attrs: { 'aria-label': 'On this PC' } },
      h('div', { className: 'bk-head' }, h('h3', { text: 'On this PC' }), this.createBtn),
      this.progressEl, this.errorEl, this.listEl);
  }

  api(path, options) {
    return request(`/api/server/${this.id}/backups/local${path}`, options);
  }

  progress(text) {
    this.progressText.textContent = text;
    this.progressEl.hidden = !text;
  }

  async load() {
    const r = await this.api('');
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.backups)) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not list the backups on this PC.') }));
      return;
    }
    if (r.body.backups.length === 0) {
      fill(this.listEl, h('p', { className: 'muted bk-empty', text: 'No backups of this server on this PC yet.' }));
      return;
    }
    fill(this.listEl, r.body.backups.map((b) => this.row(b)));
  }

  async create() {
    if (this.busy) return;
    this.busy = true;
    this.errorEl.hidden = true;
    this.createBtn.disabled = true;
    this.progress('Zipping the server folder into a backup on this PC\u2026');
    const r = await this.api('/create', { method: 'POST' });
    this.busy = false;
    if (this.closed) return;
    this.progress('');
    this.createBtn.disabled = false;
    if (!r.ok) {
      this.errorEl.textContent = errorText(r, 'Backup failed.');
      this.errorEl.hidden = false;
      return;
    }
    toast(`Backup saved on this PC (${formatBytes(r.body && r.body.size)}).`);
    this.load();
  }

  row(b) {
    const ref = { folder: b.folder, name: b.name };
    const download = h('a', { className: 'btn btn-small bk-local-download', href: localDownloadPath(this.id, b), text: 'Download', attrs: { download: b.name } });
    const restore = h('button', { className: 'btn btn-small bk-local-restore', type: 'button', text: 'Restore' });
    restore.addEventListener('click', () => confirmAction({
      title: 'Restore backup',
      text: 'The backup\u2019s files replace those of the same names in the server folder. The server must be stopped.',
      items: [b.name],
      okText: 'Restore',
      danger: true,
      run: async () => {
        this.progress(`Restoring ${b.name} into the server folder\u2026`);
        const r = await this.api('/restore', { method: 'POST', body: ref });
        this.progress('');
        if (!r.ok) return errorText(r, 'Restore failed.');
        toast(`${b.name} restored.`);
        return '';
      },
    }));
    const remove = h('button', { className: 'btn btn-small bk-delete bk-local-delete', type: 'button', text: 'Delete' });
    remove.addEventListener('click', async () => {
      const done = await confirmAction({
        title: 'Delete backup',
        text: 'This backup is removed from this PC for good.',
        items: [b.name],
        okText: 'Delete',
        danger: true,
        run: async () => {
          const r = await this.api('/delete', { method: 'POST', body: ref });
          return r.ok ? '' : errorText(r, 'Delete failed.');
        },
      });
      if (!done || this.closed) return;
      toast(`${b.name} deleted.`);
      this.load();
    });
    const facts = [formatBytes(b.size), backupDate(b.created), localOrigin(b)];
    return h('div', { className: 'bk-row-local bk-local-row', dataset: { backup: b.name } },
      h('div', { className: 'bk-main' },
        h('strong', { className: 'bk-name', text: b.name }),
        h('span', { className: 'muted bk-facts', text: facts.filter(Boolean).join(' · ') })),
      h('div', { className: 'bk-buttons' }, download, restore, remove));
  }
}
