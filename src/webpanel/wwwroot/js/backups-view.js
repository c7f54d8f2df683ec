// The server's backups in the account's cloud storage: the storage used (owner), a new backup
// of the server folder, and per backup its download, its restore into the stopped server and
// its deletion (each of the last two asks once more before it acts).
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { formatBytes } from './format.js';
import { toast } from './ui.js';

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
    this.page = h('div', { className: 'section-page bk-page' },
      h('div', { className: 'bk-head' },
        h('h2', { text: 'Backups' }), this.createBtn),
      h('p', { className: 'muted', text: 'Copies of this server\u2019s folder kept in your account\u2019s cloud storage. A restore puts the backup\u2019s files back into the folder of the stopped server; files the backup does not hold stay.' }),
      this.quotaEl, this.progressEl, this.errorEl, this.listEl);
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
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
