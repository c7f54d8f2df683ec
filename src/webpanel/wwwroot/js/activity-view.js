// The activity log of a server: who did what and when, as the account service recorded it, 50
// entries a page; and its preview of the newest few on the server's settings page.
import { request } from './api.js';
import { fill, h, icon } from './dom.js';
import { serverPath } from './paths.js';

export const ACTIVITY_PAGE_SIZE = 50;

// "server.power_start" -> "Server power start".
export function actionLabel(action) {
  const words = String(action || '').replace(/[._:/-]+/g, ' ').trim();
  if (!words) return 'Unknown action';
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The details of an entry as "key: value" texts; nested values as JSON.
export function metaLines(meta) {
  if (!meta || typeof meta !== 'object' || Array.isArray(meta)) return [];
  return Object.entries(meta)
    .filter(([, v]) => v !== null && v !== undefined && v !== '')
    .map(([k, v]) => `${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
}

export function pageCount(total, size = ACTIVITY_PAGE_SIZE) {
  const t = Math.max(0, Math.floor(Number(total) || 0));
  return Math.max(1, Math.ceil(t / size));
}

// The account's time text, shown in the browser's own zone when it can be read.
export function whenText(text, locale = undefined) {
  const s = String(text || '');
  const d = new Date(/\d[ T]\d/.test(s) && !/[zZ]|[+-]\d\d:?\d\d$/.test(s) ? s.replace(' ', 'T') : s);
  if (Number.isNaN(d.getTime())) return s;
  return d.toLocaleString(locale, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function entryRow(e) {
  const meta = metaLines(e.meta);
  return h('li', { className: 'act-entry', dataset: { id: String(e.id ?? '') } },
    h('div', { className: 'act-main' },
      h('strong', { className: 'act-action', text: actionLabel(e.action), attrs: { title: String(e.action || '') } }),
      h('span', { className: 'act-actor', text: String(e.actor || 'Unknown') })),
    h('div', { className: 'act-facts muted' },
      h('time', { className: 'act-when', text: whenText(e.createdAt), attrs: { datetime: String(e.createdAt || '') } }),
      e.ip ? h('span', { className: 'act-ip', text: String(e.ip) }) : null),
    meta.length ? h('ul', { className: 'act-meta' }, meta.map((m) => h('li', { text: m }))) : null);
}

export class ActivitySection {
  constructor(root, detail, { tabs = null } = {}) {
    this.id = detail.id;
    this.closed = false;
    this.page = 1;
    this.seq = 0;
    this.body = h('div', { className: 'act-body' });
    this.pager = h('div', { className: 'act-pager', hidden: true });
    root.append(h('div', { className: 'section-page act-page' }, tabs,
      h('div', { className: 'act-head' }, icon('activity'), h('h2', { text: 'Activity' }),
        h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Reload the activity' }, onClick: () => this.load(this.page) }, icon('refresh'))),
      h('p', { className: 'muted', text: 'What was done to this server from your account and by the people you share it with.' }),
      this.body, this.pager));
    this.load(1);
  }

  destroy() {
    this.closed = true;
  }

  async load(page) {
    const seq = ++this.seq;
    this.body.setAttribute('aria-busy', 'true');
    if (!this.body.firstChild) fill(this.body, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    const r = await request(`/api/server/${this.id}/logs?page=${page}`);
    if (this.closed || seq !== this.seq) return;
    this.body.removeAttribute('aria-busy');
    const b = r.body;
    if (!r.ok || !b || b.ok !== true || !Array.isArray(b.logs)) {
      const text = b && typeof b.error === 'string' && b.error.trim() ? b.error : 'Could not load the activity for this server.';
      fill(this.body, h('div', { className: 'form-error', attrs: { role: 'alert' }, text }));
      this.pager.hidden = true;
      return;
    }
    this.page = Number(b.page) > 0 ? Number(b.page) : page;
    const pages = pageCount(b.total);
    if (b.logs.length === 0) {
      fill(this.body, h('p', { className: 'muted act-empty', text: this.page > 1 ? 'No more activity.' : 'No activity recorded for this server yet.' }));
    } else {
      fill(this.body, h('ol', { className: 'act-list' }, b.logs.map(entryRow)));
    }
    this.pager.hidden = pages <= 1 && this.page <= 1;
    fill(this.pager,
      h('button', { type: 'button', className: 'btn btn-small', text: 'Newer', disabled: this.page <= 1, onClick: () => this.load(this.page - 1) }),
      h('span', { className: 'muted act-page-no', text: `Page ${this.page} of ${Math.max(pages, this.page)} · ${Number(b.total) || 0} entries` }),
      h('button', { type: 'button', className: 'btn btn-small', text: 'Older', disabled: this.page >= pages, onClick: () => this.load(this.page + 1) }));
  }
}

// The newest entries (at most 3) with a link to the whole log.
export class ActivityPreview {
  constructor(root, detail) {
    this.id = detail.id;
    this.closed = false;
    this.list = h('div', { className: 'act-preview-body' }, h('div', { className: 'spinner small', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    root.append(h('section', { className: 'cfg-field settings-card act-preview' },
      h('div', { className: 'act-preview-head' }, h('h2', { text: 'Recent activity' }),
        h('a', { className: 'act-all', href: serverPath(this.id, 'settings/logs'), dataset: { nav: '' }, text: 'See all activity' })),
      this.list));
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  async load() {
    const r = await request(`/api/server/${this.id}/logs?preview=1`);
    if (this.closed) return;
    const b = r.body;
    if (!r.ok || !b || b.ok !== true || !Array.isArray(b.logs)) {
      const text = b && typeof b.error === 'string' && b.error.trim() ? b.error : 'Could not load the activity for this server.';
      fill(this.list, h('p', { className: 'muted', text }));
      return;
    }
    if (b.logs.length === 0) {
      fill(this.list, h('p', { className: 'muted', text: 'No activity recorded for this server yet.' }));
      return;
    }
    fill(this.list, h('ol', { className: 'act-list act-list-short' }, b.logs.slice(0, 3).map(entryRow)));
  }
}
