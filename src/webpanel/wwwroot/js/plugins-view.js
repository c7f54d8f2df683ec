// A server's plugins and mods: the installed add-ons with their update state, "Update" per row
// and "Update all", uninstall, and the catalogue's search with paging, details and install.
// Every failure is shown where the user acted.
import { errorText, request } from './api.js';
import { fill, h, icon } from './dom.js';
import { confirmAction } from './modal.js';
import { toast } from './ui.js';
import { PAGE_SIZE, hasForumFilters, joinRows, pendingKeys, sanitizedFragment, searchPath, updateState } from './plugins-logic.js';

function alertLine(text) {
  return h('p', { className: 'form-error plg-error', attrs: { role: 'alert' }, text });
}

// A bar that runs while an action is under way; the server reports no fractions.
function busyBar(label) {
  return h('progress', { className: 'plg-progress', attrs: { 'aria-label': label } });
}

export class PluginsSection {
  constructor(root, detail) {
    this.detail = detail;
    this.id = detail.id;
    this.closed = false;
    // Whether the server holds an update report that an apply may use: every applied update ends
    // it, so the next apply of this page has the check run again first.
    this.reportReady = false;
    this.tab = 'installed';
    this.query = { q: '', filter: '', sort: '', offset: 0 };
    this.tabButtons = {};
    const strip = h('div', { className: 'tabs plg-tabs', attrs: { role: 'tablist' } },
      this.tabButton('installed', 'Installed'), this.tabButton('browse', 'Browse'));
    this.body = h('div', { className: 'plg-body' });
    this.page = h('div', { className: 'section-page plg-page' }, h('h2', { text: 'Plugins and mods' }), strip, this.body);
    root.append(this.page);
    this.show('installed');
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${encodeURIComponent(this.id)}/plugins${path}`, options);
  }

  tabButton(id, label) {
    const b = h('button', { type: 'button', className: 'tab', text: label, attrs: { role: 'tab', 'aria-selected': 'false' } });
    b.addEventListener('click', () => this.show(id));
    this.tabButtons[id] = b;
    return b;
  }

  show(tab) {
    this.tab = tab;
    for (const [id, b] of Object.entries(this.tabButtons)) {
      b.classList.toggle('active', id === tab);
      b.setAttribute('aria-selected', String(id === tab));
    }
    if (tab === 'installed') this.loadInstalled();
    else this.showBrowse();
  }

  // ---- Installed ----

  async loadInstalled() {
    const status = h('p', { className: 'muted', text: 'Loading installed add-ons and checking for updates…' });
    fill(this.body, status);
    const [list, upd] = await Promise.all([this.api(''), this.api('/updates')]);
    if (this.closed || this.tab !== 'installed') return;
    if (!list.ok || !Array.isArray(list.body?.plugins)) {
      fill(this.body, alertLine(errorText(list, 'Could not load the installed add-ons. Please retry.')));
      return;
    }
    const report = upd.ok && upd.body ? upd.body : null;
    this.reportReady = report?.supported === true;
    const updates = report && Array.isArray(report.updates) ? report.updates : [];
    const rows = joinRows(list.body.plugins, updates);
    const head = h('div', { className: 'plg-head' });
    if (!upd.ok) head.append(alertLine(errorText(upd, 'The update check failed.')));
    if (report?.supported) {
      const notify = h('input', { type: 'checkbox', checked: report.notify === true });
      const label = h('label', { className: 'plg-notify' }, notify, ' Tell me about updates');
      notify.addEventListener('change', async () => {
        notify.disabled = true;
        const r = await this.api('/notify', { method: 'POST', body: { enabled: notify.checked } });
        if (this.closed) return;
        notify.disabled = false;
        if (!r.ok) {
          notify.checked = !notify.checked;
          toast(errorText(r, 'Could not save the setting.'), 'error');
        }
      });
      const count = report.updateCount > 0 ? `${report.updateCount} update${report.updateCount === 1 ? '' : 's'} available` : 'Everything is up to date';
      head.append(h('p', { className: 'plg-summary', text: count }), label);
      const keys = pendingKeys(updates);
      if (keys.length > 0) {
        const all = h('button', { type: 'button', className: 'btn btn-primary btn-small plg-update-all', text: 'Update all' });
        all.addEventListener('click', () => this.updateAll(all, keys));
        head.append(all);
      }
      if (report.notice) head.append(h('p', { className: 'muted plg-notice', text: report.notice }));
    }
    if (rows.length === 0) {
      fill(this.body, head, h('p', { className: 'muted plg-empty', text: 'No plugins or mods installed yet. Find some under Browse.' }));
      return;
    }
    this.rowEls = new Map();
    const listEl = h('ul', { className: 'plg-list', attrs: { 'aria-label': 'Installed add-ons' } });
    for (const row of rows) listEl.append(this.installedRow(row));
    fill(this.body, head, listEl);
  }

  installedRow({ plugin, update }) {
    const name = plugin?.name || update?.name || update?.fileName || 'Unnamed';
    const version = plugin?.version || update?.installedVersion || '';
    const state = updateState(update);
    const meta = [version ? `Version ${version}` : '', plugin?.type || '', plugin ? plugin.source : 'Found in the add-on folder'].filter(Boolean).join(' · ');
    const actions = h('div', { className: 'plg-actions' });
    const errorSlot = h('div', { className: 'plg-row-error' });
    const li = h('li', { className: 'plg-row', dataset: { name } },
      h('div', { className: 'plg-main' },
        h('strong', { className: 'plg-name', text: name }),
        h('span', { className: 'muted plg-meta', text: meta }),
        state.text ? h('span', { className: `plg-state plg-state-${state.kind}`, text: state.text }) : null),
      actions, errorSlot);
    if (update?.hasUpdate) {
      const b = h('button', { type: 'button', className: 'btn btn-small btn-primary plg-update', text: 'Update' });
      b.addEventListener('click', () => this.applyOne(update.key, b, errorSlot, true));
      actions.append(b);
      this.rowEls.set(update.key, { button: b, errorSlot });
    }
    if (plugin) {
      const b = h('button', { type: 'button', className: 'btn btn-small plg-uninstall', text: 'Uninstall' });
      b.addEventListener('click', () => this.uninstall(plugin, b));
      actions.append(b);
    }
    return li;
  }

  // One update; the row shows its progress and its failure. True when it went well.
  async applyOne(key, button, errorSlot, reload) {
    fill(errorSlot);
    button.disabled = true;
    button.classList.add('busy');
    button.textContent = 'Updating…';
    const bar = busyBar('Updating');
    errorSlot.append(bar);
    if (!this.reportReady) {
      const check = await this.api('/updates');
      if (this.closed) return false;
      this.reportReady = check.ok;
    }
    const r = await this.api('/apply-update', { method: 'POST', body: { key } });
    if (this.closed) return false;
    if (r.ok) this.reportReady = false;
    bar.remove();
    button.classList.remove('busy');
    if (!r.ok) {
      button.disabled = false;
      button.textContent = 'Update';
      fill(errorSlot, alertLine(errorText(r, 'Update failed.')));
      return false;
    }
    button.textContent = 'Updated';
    if (reload) {
      toast('Update installed.');
      this.loadInstalled();
    }
    return true;
  }

  async updateAll(button, keys) {
    button.disabled = true;
    button.classList.add('busy');
    let done = 0;
    let failed = 0;
    for (const key of keys) {
      button.textContent = `Updating ${done + failed + 1} of ${keys.length}…`;
      const el = this.rowEls.get(key);
      if (!el) continue;
      if (await this.applyOne(key, el.button, el.errorSlot, false)) done++;
      else failed++;
      if (this.closed) return;
    }
    button.classList.remove('busy');
    if (failed === 0) {
      toast(`${done} update${done === 1 ? '' : 's'} installed.`);
      this.loadInstalled();
    } else {
      button.disabled = false;
      button.textContent = 'Update all';
      toast(`${failed} update${failed === 1 ? '' : 's'} failed; see the rows.`, 'error');
    }
  }

  uninstall(plugin, button) {
    confirmAction({
      title: 'Uninstall add-on',
      text: `Remove ${plugin.name || 'this add-on'} from the server? Its files are deleted.`,
      okText: 'Uninstall',
      danger: true,
      run: async () => {
        const r = await this.api(`/${encodeURIComponent(plugin.id)}/uninstall`, { method: 'POST' });
        if (!r.ok) return errorText(r, 'Uninstall failed.');
        return '';
      },
    }).then((ok) => {
      if (!ok || this.closed) return;
      button.disabled = true;
      toast(`${plugin.name || 'Add-on'} uninstalled.`);
      if (this.tab === 'installed') this.loadInstalled();
    });
  }

  // ---- Browse ----

  showBrowse() {
    const q = h('input', { type: 'search', className: 'cfg-input plg-query', value: this.query.q, attrs: { 'aria-label': 'Search the catalogue', placeholder: 'Search plugins and mods', autocomplete: 'off' } });
    const form = h('form', { className: 'plg-search' }, q);
    let filter = null;
    let sort = null;
    if (hasForumFilters(this.detail)) {
      filter = h('select', { className: 'cfg-input', attrs: { 'aria-label': 'Price' } },
        h('option', { value: 'all', text: 'All' }), h('option', { value: 'free', text: 'Free' }), h('option', { value: 'paid', text: 'Paid' }));
      sort = h('select', { className: 'cfg-input', attrs: { 'aria-label': 'Order' } },
        h('option', { value: 'latest', text: 'Latest' }), h('option', { value: 'top', text: 'Top' }), h('option', { value: 'hot', text: 'Hot' }));
      filter.value = this.query.filter || 'all';
      sort.value = this.query.sort || 'latest';
      form.append(filter, sort);
    }
    form.append(h('button', { type: 'submit', className: 'btn btn-primary', text: 'Search' }));
    this.results = h('div', { className: 'plg-results' });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.query = { q: q.value.trim(), filter: filter?.value || '', sort: sort?.value || '', offset: 0 };
      this.search();
    });
    fill(this.body, form, this.results);
    this.search();
  }

  async search() {
    const results = this.results;
    fill(results, h('p', { className: 'muted', text: 'Searching…' }));
    const r = await request(searchPath(this.id, this.query));
    if (this.closed || this.tab !== 'browse' || results !== this.results) return;
    if (!r.ok || !Array.isArray(r.body?.items)) {
      fill(results, alertLine(errorText(r, 'The search failed. Please retry.')));
      return;
    }
    const { items, hasMore, notice } = r.body;
    const parts = [];
    if (notice) parts.push(h('p', { className: 'muted plg-notice', text: notice }));
    if (items.length === 0 && !notice) parts.push(h('p', { className: 'muted plg-empty', text: 'Nothing found.' }));
    if (items.length) parts.push(h('ul', { className: 'plg-list', attrs: { 'aria-label': 'Search results' } }, items.map((it) => this.resultRow(it))));
    const prev = h('button', { type: 'button', className: 'btn btn-small', text: 'Previous', disabled: this.query.offset <= 0 });
    const next = h('button', { type: 'button', className: 'btn btn-small', text: 'Next', disabled: !hasMore });
    prev.addEventListener('click', () => {
      this.query.offset = Math.max(0, this.query.offset - PAGE_SIZE);
      this.search();
    });
    next.addEventListener('click', () => {
      this.query.offset += PAGE_SIZE;
      this.search();
    });
    if (this.query.offset > 0 || hasMore) {
      parts.push(h('div', { className: 'plg-pager' }, prev, h('span', { className: 'muted', text: `Page ${Math.floor(this.query.offset / PAGE_SIZE) + 1}` }), next));
    }
    fill(results, parts);
  }

  resultRow(item) {
    const errorSlot = h('div', { className: 'plg-row-error' });
    const install = h('button', { type: 'button', className: 'btn btn-small btn-primary plg-install', text: 'Install', disabled: item.installable !== true });
    if (item.installable !== true && item.reason) install.title = item.reason;
    install.addEventListener('click', () => this.install(item, install, errorSlot));
    const details = h('button', { type: 'button', className: 'btn btn-small plg-details', text: 'Details' });
    details.addEventListener('click', () => this.details(item));
    const img = item.icon && /^https:\/\//i.test(item.icon)
      ? h('img', { className: 'plg-icon', src: item.icon, alt: '', attrs: { referrerpolicy: 'no-referrer', loading: 'lazy' } })
      : h('span', { className: 'plg-icon plg-icon-blank' }, icon('puzzle'));
    const meta = [item.author ? `by ${item.author}` : '', item.downloads ? `${Number(item.downloads).toLocaleString()} downloads` : '', item.paid ? 'Paid' : ''].filter(Boolean).join(' · ');
    return h('li', { className: 'plg-row', dataset: { name: item.name || '' } },
      img,
      h('div', { className: 'plg-main' },
        h('strong', { className: 'plg-name', text: item.name || 'Unnamed' }),
        meta ? h('span', { className: 'muted plg-meta', text: meta }) : null,
        item.description ? h('span', { className: 'plg-desc', text: item.description }) : null,
        item.installable !== true && item.reason ? h('span', { className: 'muted', text: item.reason }) : null),
      h('div', { className: 'plg-actions' }, details, install),
      errorSlot);
  }

  async install(item, button, errorSlot) {
    fill(errorSlot, busyBar(`Installing ${item.name || ''}`));
    button.disabled = true;
    button.classList.add('busy');
    button.textContent = 'Installing…';
    const r = await this.api('/install', { method: 'POST', body: { key: item.key } });
    if (this.closed) return;
    button.classList.remove('busy');
    if (!r.ok) {
      button.disabled = false;
      button.textContent = 'Install';
      fill(errorSlot, alertLine(errorText(r, 'Install failed.')));
      return;
    }
    fill(errorSlot);
    button.textContent = 'Installed';
    toast(`${item.name || 'Add-on'} installed.`);
  }

  async details(item) {
    const content = h('div', { className: 'plg-detail-body' }, h('p', { className: 'muted', text: 'Loading…' }));
    const close = h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Close' } }, icon('close'));
    const titleId = `plg-${Math.random().toString(36).slice(2)}`;
    const card = h('div', { className: 'modal-card plg-detail' },
      h('header', { className: 'modal-head' }, h('h2', { id: titleId, text: item.name || 'Details' }), close),
      content,
      item.website && /^https:\/\//i.test(item.website)
        ? h('p', {}, h('a', { href: item.website, target: '_blank', rel: 'noopener noreferrer', text: 'Open the catalogue page' }))
        : null);
    const dialog = h('dialog', { className: 'modal', attrs: { 'aria-labelledby': titleId } }, card);
    close.addEventListener('click', () => dialog.close());
    dialog.addEventListener('click', (e) => {
      if (e.target === dialog) dialog.close();
    });
    dialog.addEventListener('close', () => dialog.remove());
    document.body.append(dialog);
    dialog.showModal();
    const r = await this.api(`/details?key=${encodeURIComponent(item.key)}`);
    if (!dialog.isConnected) return;
    if (!r.ok) {
      fill(content, alertLine(errorText(r, 'Could not load the details.')));
    } else if (typeof r.body?.html === 'string') {
      fill(content, sanitizedFragment(document, r.body.html));
    } else {
      fill(content, h('p', { className: 'plg-desc', text: r.body?.body || 'No description.' }));
    }
  }
}
