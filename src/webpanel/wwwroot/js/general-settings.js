// The general settings dialog of the owner: the program's preferences on this PC (theme,
// language, panel port, what the server pages show), the state of the account integrations
// and, for the owner, the database manager's MySQL connection. Rows come from the panel, which
// says for each whether it can be changed here; a toggle or a choice is saved as soon as it
// changes, the panel port and the MySQL connection with their own buttons.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import { safeHref } from './ansi.js';

const TIMEOUT_MS = 15000;
// The panel reads the integration states in the background; an answer without them is asked
// again a few times while the dialog is open.
const STATUS_RETRY_MS = 3000;
const STATUS_RETRIES = 5;
// How long to look for the panel on its new port before saying it moves at its next start.
const FOLLOW_FOR_MS = 20000;
const FOLLOW_EVERY_MS = 500;

const GROUPS = { console: 'Console', 'file-manager': 'File manager' };
// The buttons of the integration rows by the action the panel names, and how the dialog
// follows a link that is being completed on the service's page.
const LINK_ACTIONS = { discord_connect: 'Connect', discord_disconnect: 'Disconnect', farwire_connect: 'Connect', farwire_disconnect: 'Disconnect' };
const LINK_POLL_MS = 3000;
const LINK_FOLLOW_MS = 10 * 60 * 1000;

// The address of this page on another port of the same host.
export function originOnPort(loc, port) {
  return `${loc.protocol}//${loc.hostname}:${port}`;
}

// The port the page was loaded from.
export function pagePort(loc) {
  if (loc.port) return Number(loc.port);
  return loc.protocol === 'https:' ? 443 : 80;
}

export class GeneralSettings {
  // hooks.onTheme(theme): the saved theme, to be applied to the page.
  // hooks.onSaved(key, value): any setting saved, with its stored value.
  constructor(hooks = {}) {
    this.onTheme = hooks.onTheme || (() => {});
    this.onSaved = hooks.onSaved || (() => {});
    this.dialog = null;
    this.reply = null;
    this.section = 'appearance';
    this.statusTries = 0;
    this.statusTimer = null;
    this.followTimer = null;
    this.generation = 0;
  }

  open() {
    if (!this.dialog) this.build();
    if (!this.dialog.open) this.dialog.showModal();
    this.load();
  }

  close() {
    this.generation++;
    clearTimeout(this.statusTimer);
    clearTimeout(this.linkTimer);
    clearTimeout(this.followTimer);
    if (this.dialog?.open) this.dialog.close();
  }

  // Signing out forgets the dialog and what it showed.
  reset() {
    this.close();
    this.dialog?.remove();
    this.dialog = null;
    this.reply = null;
    this.section = 'appearance';
  }

  build() {
    this.nav = h('div', { className: 'gs-nav', attrs: { role: 'tablist', 'aria-label': 'Settings sections' } });
    this.body = h('div', { className: 'gs-body' });
    const closeBtn = h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': 'Close settings' }, onClick: () => this.close() }, icon('close'));
    this.dialog = h(
      'dialog',
      { className: 'gs-dialog', attrs: { 'aria-labelledby': 'gs-title' } },
      h(
        'div',
        { className: 'gs-card' },
        h('header', { className: 'gs-head' }, h('div', { className: 'gs-title' }, icon('settings'), h('h2', { id: 'gs-title', text: 'Settings' })), closeBtn),
        h('div', { className: 'gs-main' }, this.nav, this.body),
      ),
    );
    // A click on the backdrop closes the dialog.
    this.dialog.addEventListener('click', (e) => {
      if (e.target === this.dialog) this.close();
    });
    this.dialog.addEventListener('close', () => {
      this.generation++;
      clearTimeout(this.statusTimer);
      clearTimeout(this.linkTimer);
    });
    document.body.append(this.dialog);
  }

  async load() {
    const gen = ++this.generation;
    this.statusTries = 0;
    if (!this.reply) fill(this.body, h('div', { className: 'gs-loading', attrs: { role: 'status' } }, h('div', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }), h('p', { className: 'muted', text: 'Loading settings…' })));
    const r = await request('/api/general-settings', { timeoutMs: TIMEOUT_MS });
    if (gen !== this.generation) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.sections)) {
      clear(this.nav);
      fill(this.body,
        h(
          'div',
          { className: 'empty-state state-error' },
          icon('alert', 'icon big'),
          h('p', { text: errorText(r, 'The settings could not be loaded.') }),
          h('button', { className: 'btn btn-small', type: 'button', onClick: () => this.load() }, 'Try again'),
        ));
      return;
    }
    this.take(r.body);
  }

  take(reply) {
    this.reply = reply;
    this.render();
    this.planStatusRefresh();
  }

  planStatusRefresh() {
    clearTimeout(this.statusTimer);
    const rows = this.rowsOf('integrations').filter((row) => 'connected' in row);
    if (!rows.some((row) => row.connected === null) || this.statusTries >= STATUS_RETRIES) return;
    this.statusTries++;
    const gen = this.generation;
    this.statusTimer = setTimeout(async () => {
      const r = await request('/api/general-settings', { timeoutMs: TIMEOUT_MS });
      if (gen !== this.generation || !r.ok || !r.body || !Array.isArray(r.body.sections)) return;
      this.reply = r.body;
      this.redrawIntegrations();
      this.planStatusRefresh();
    }, STATUS_RETRY_MS);
  }

  sections() {
    const list = this.reply.sections
      .filter((s) => s && typeof s.id === 'string' && Array.isArray(s.settings))
      .map((s) => ({ id: s.id, label: String(s.label || s.id) }));
    if (this.reply.owner === true) list.push({ id: 'database', label: 'Database' });
    list.push({ id: 'about', label: 'About' });
    return list;
  }

  rowsOf(id) {
    const sec = this.reply?.sections?.find((s) => s.id === id);
    return sec && Array.isArray(sec.settings) ? sec.settings : [];
  }

  render() {
    const list = this.sections();
    if (!list.some((s) => s.id === this.section)) this.section = list[0].id;
    fill(this.nav,
      list.map((s) =>
        h('button', {
          className: 'gs-tab',
          type: 'button',
          text: s.label,
          dataset: { section: s.id },
          attrs: { role: 'tab' },
          onClick: () => this.showSection(s.id),
        }),
      ));
    this.showSection(this.section);
  }

  showSection(id) {
    this.section = id;
    for (const tab of this.nav.children) {
      const on = tab.dataset.section === id;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', String(on));
      if (on && this.nav.scrollWidth > this.nav.clientWidth) tab.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
    this.renderSection();
  }

  // The accounts' states came in again: only their section is drawn anew, since another one
  // may hold what the user is typing (the database form).
  redrawIntegrations() {
    if (this.section === 'integrations') this.renderSection();
  }

  renderSection() {
    if (this.section === 'about') {
      fill(this.body, this.aboutView());
      return;
    }
    if (this.section === 'database') {
      this.databaseView();
      return;
    }
    const rows = this.rowsOf(this.section);
    const parts = [];
    let group = null;
    for (const row of rows) {
      if (row.group && row.group !== group) {
        group = row.group;
        parts.push(h('h3', { className: 'gs-group', text: GROUPS[group] || group }));
      }
      parts.push(this.rowView(row));
    }
    fill(this.body, h('div', { className: 'gs-rows', attrs: { role: 'tabpanel' } }, parts));
  }

  rowView(row) {
    const status = h('p', { className: 'gs-status', attrs: { role: 'status' } });
    const text = h(
      'div',
      { className: 'gs-text' },
      h('span', { className: 'gs-label', text: String(row.label || row.key) }),
      row.description ? h('span', { className: 'gs-desc', text: row.description }) : null,
      !row.enabled && row.reason ? h('span', { className: 'gs-reason', text: row.reason }) : null,
      status,
    );
    const el = h('div', { className: `gs-row${row.enabled ? '' : ' disabled'}`, dataset: { setting: row.key } }, text, this.control(row, status));
    return el;
  }

  control(row, status) {
    const disabled = !row.enabled;
    const label = String(row.label || row.key);
    switch (row.type) {
      case 'toggle': {
        const input = h('input', { type: 'checkbox', className: 'gs-switch', checked: row.value === true, disabled, attrs: { role: 'switch', 'aria-label': label } });
        input.addEventListener('change', () => this.save(row.key, input.checked, status, () => {
          input.checked = !input.checked;
        }));
        return input;
      }
      case 'select': {
        const options = Array.isArray(row.options) ? row.options : [];
        const select = h(
          'select',
          { className: 'gs-select', disabled, attrs: { 'aria-label': label } },
          options.map((o) => h('option', { value: String(o.value), text: String(o.label ?? o.value), selected: o.value === row.value })),
        );
        let before = String(row.value ?? '');
        select.addEventListener('change', async () => {
          const value = select.value;
          if (await this.save(row.key, value, status, () => { select.value = before; })) before = value;
        });
        return select;
      }
      case 'number':
        return this.numberControl(row, status, disabled, label);
      case 'action':
        return this.actionControl(row);
      default:
        return h('span');
    }
  }

  numberControl(row, status, disabled, label) {
    const min = Number(row.min) || 1;
    const max = Number(row.max) || 65535;
    const input = h('input', { type: 'number', className: 'gs-number', value: String(row.value ?? ''), min: String(min), max: String(max), step: '1', disabled, attrs: { 'aria-label': label, inputmode: 'numeric' } });
    const apply = h('button', { className: 'btn btn-small btn-primary', type: 'submit', disabled: true, text: 'Apply' });
    const valid = () => {
      const n = Number(input.value);
      return Number.isInteger(n) && n >= min && n <= max;
    };
    input.addEventListener('input', () => {
      apply.disabled = disabled || !valid() || Number(input.value) === row.value;
    });
    const form = h('form', { className: 'gs-inline', onSubmit: async (e) => {
      e.preventDefault();
      if (!valid()) {
        this.showStatus(status, `Enter a number from ${min} to ${max}.`, 'error');
        return;
      }
      const n = Number(input.value);
      apply.disabled = true;
      const saved = await this.save(row.key, n, status, null);
      if (saved && row.key === 'webpanel_port' && n !== row.value) this.followPanel(row.value, n, status);
      else apply.disabled = !saved;
    } }, input, apply);
    return form;
  }

  actionControl(row) {
    if (row.key === 'webpanel_open') {
      let href = null;
      try {
        if (row.action && typeof row.action.href === 'string') href = safeHref(new URL(row.action.href, location.href).href);
      } catch {
        href = null;
      }
      if (!href || !row.enabled) return h('span');
      return h('a', { className: 'btn btn-small', href, target: '_blank', rel: 'noopener' }, icon('external'), 'Open');
    }
    if (!('connected' in row)) return h('span');
    let kind = 'unknown';
    let text = 'Checking…';
    if (row.connected === true) {
      kind = 'on';
      const name = row.profile && typeof row.profile.username === 'string' ? row.profile.username.trim() : '';
      text = name ? `Connected as ${name}` : 'Connected';
    } else if (row.connected === false) {
      kind = 'off';
      text = 'Not connected';
    }
    const parts = [h('span', { className: `gs-pill gs-pill-${kind}` }, h('i', { className: 'dot' }), text)];
    if (row.link_status === 'pending') parts.push(h('span', { className: 'gs-desc', text: 'Waiting for the link to be completed…' }));
    else if ((row.link_status === 'failed' || row.link_status === 'expired') && row.link_error) parts.push(h('span', { className: 'gs-reason', text: row.link_error }));
    const id = row.action && row.action.id;
    if (row.enabled && LINK_ACTIONS[id]) {
      const btn = h('button', { className: 'btn btn-small gs-link', type: 'button', dataset: { action: id }, text: LINK_ACTIONS[id] });
      btn.addEventListener('click', () => this.linkAction(id, btn));
      parts.push(btn);
    }
    return h('div', { className: 'gs-integration' }, parts);
  }

  // Connects or disconnects an account link; a connect opens the service's page, and the
  // dialog follows a pending link until it completes.
  async linkAction(action, btn) {
    const gen = this.generation;
    btn.disabled = true;
    const r = await request('/api/general-settings/action', { method: 'POST', body: { action }, timeoutMs: TIMEOUT_MS });
    if (gen !== this.generation) return;
    btn.disabled = false;
    if (!r.ok) {
      const status = btn.closest('.gs-row')?.querySelector('.gs-status');
      if (status) this.showStatus(status, errorText(r, 'The action failed.'), 'error');
      return;
    }
    const href = r.body && typeof r.body.href === 'string' ? safeHref(r.body.href) : null;
    if (href) window.open(href, '_blank', 'noopener');
    this.followLink(gen, Date.now());
  }

  async followLink(gen, since) {
    const r = await request('/api/general-settings', { timeoutMs: TIMEOUT_MS });
    if (gen !== this.generation || !r.ok || !r.body || !Array.isArray(r.body.sections)) return;
    this.reply = r.body;
    this.redrawIntegrations();
    const pending = this.rowsOf('integrations').some((row) => row.link_status === 'pending');
    if (pending && Date.now() - since < LINK_FOLLOW_MS) {
      clearTimeout(this.linkTimer);
      this.linkTimer = setTimeout(() => this.followLink(gen, since), LINK_POLL_MS);
    }
  }

  // The MySQL account and place of the server that the database page uses. The stored password
  // never comes back: the field only replaces it, and a box removes it.
  async databaseView() {
    const gen = this.generation;
    fill(this.body, h('div', { className: 'gs-loading', attrs: { role: 'status' } }, h('div', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }), h('p', { className: 'muted', text: 'Loading settings…' })));
    const r = await request('/api/general-settings/mysql', { timeoutMs: TIMEOUT_MS });
    if (gen !== this.generation || this.section !== 'database') return;
    if (!r.ok || !r.body || typeof r.body.mysql !== 'object' || r.body.mysql === null) {
      fill(this.body, h('div', { className: 'empty-state state-error' }, icon('alert', 'icon big'), h('p', { text: errorText(r, 'The database settings could not be loaded.') })));
      return;
    }
    fill(this.body, this.mysqlForm(r.body.mysql));
  }

  mysqlForm(m) {
    const field = (label, input, desc) =>
      h('label', { className: 'gs-row gs-field' }, h('span', { className: 'gs-text' }, h('span', { className: 'gs-label', text: label }), desc ? h('span', { className: 'gs-desc', text: desc }) : null), input);
    const user = h('input', { type: 'text', className: 'gs-input', name: 'mysql-user', value: String(m.user || 'root'), autocomplete: 'off', attrs: { maxlength: '80', spellcheck: 'false' } });
    const password = h('input', { type: 'password', className: 'gs-input', name: 'mysql-password', value: '', autocomplete: 'new-password', placeholder: m.passwordSet ? 'Stored; type to replace it' : 'None' });
    const forget = h('input', { type: 'checkbox', className: 'gs-check', name: 'mysql-forget' });
    const socket = h('input', { type: 'text', className: 'gs-input', name: 'mysql-socket', value: String(m.socket || ''), autocomplete: 'off', placeholder: '/run/mysqld/mysqld.sock', attrs: { spellcheck: 'false' } });
    const host = h('input', { type: 'text', className: 'gs-input', name: 'mysql-host', value: String(m.host || ''), autocomplete: 'off', placeholder: 'This PC', attrs: { spellcheck: 'false' } });
    const port = h('input', { type: 'number', className: 'gs-number', name: 'mysql-port', value: String(m.port || 3306), min: '1', max: '65535', step: '1', attrs: { inputmode: 'numeric' } });
    const overTcp = () => {
      const bySocket = socket.value.trim() !== '';
      host.disabled = bySocket;
      port.disabled = bySocket;
    };
    socket.addEventListener('input', overTcp);
    overTcp();
    const status = h('p', { className: 'gs-status', attrs: { role: 'status' } });
    const save = h('button', { className: 'btn btn-small btn-primary', type: 'submit', text: 'Save' });
    const form = h(
      'form',
      { className: 'gs-rows gs-mysql', attrs: { role: 'tabpanel', 'aria-label': 'MySQL connection' }, onSubmit: async (e) => {
        e.preventDefault();
        const n = Number(port.value);
        if (socket.value.trim() === '' && !(Number.isInteger(n) && n >= 1 && n <= 65535)) {
          this.showStatus(status, 'Enter a port from 1 to 65535.', 'error');
          return;
        }
        const body = { user: user.value.trim(), socket: socket.value.trim(), host: host.value.trim(), port: Number.isInteger(n) ? n : 3306 };
        if (password.value !== '') body.password = password.value;
        else if (forget.checked) body.clearPassword = true;
        const gen = this.generation;
        save.disabled = true;
        this.showStatus(status, 'Saving…');
        const r = await request('/api/general-settings/mysql', { method: 'POST', body, timeoutMs: 90000 });
        if (gen !== this.generation) return;
        save.disabled = false;
        if (!r.ok || !r.body || typeof r.body.mysql !== 'object') {
          this.showStatus(status, errorText(r, 'The database settings could not be saved.'), 'error');
          return;
        }
        fill(this.body, this.mysqlForm(r.body.mysql));
        const after = this.body.querySelector('.gs-status');
        if (r.body.connected) this.showStatus(after, 'Saved. MySQL answers with these settings.', 'ok');
        else this.showStatus(after, `Saved, but MySQL did not answer: ${String(r.body.error || 'no reason given')}`, 'error');
      } },
      h('p', { className: 'gs-desc', text: 'The database page signs in to the MySQL server of this PC with this account. With a socket it connects through the socket alone; otherwise over the network to the host and port.' }),
      field('User', user),
      field('Password', password, m.passwordSet ? 'A password is stored, protected for your user.' : ''),
      m.passwordSet ? h('label', { className: 'gs-row gs-field' }, h('span', { className: 'gs-text' }, h('span', { className: 'gs-label', text: 'Remove the stored password' })), forget) : null,
      field('Socket', socket, 'Leave empty to connect over the network.'),
      field('Host', host, 'Empty: this PC.'),
      field('Port', port),
      h('div', { className: 'gs-row' }, status, save),
    );
    return form;
  }

  aboutView() {
    const d = this.reply.device && typeof this.reply.device === 'object' ? this.reply.device : {};
    const facts = [
      ['Device', d.name],
      ['System', d.operatingSystem],
      ['App version', d.appVersion],
      ['Device id', d.id],
    ].filter(([, v]) => typeof v === 'string' && v.trim() !== '');
    const privacy = Array.isArray(this.reply.privacy) ? this.reply.privacy : [];
    return h(
      'div',
      { className: 'gs-rows', attrs: { role: 'tabpanel' } },
      facts.length
        ? h('dl', { className: 'gs-facts' }, facts.map(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]))
        : null,
      privacy.length ? h('h3', { className: 'gs-group', text: 'Privacy' }) : null,
      privacy.map((row) => this.rowView({ ...row, reason: row.enabled ? '' : 'Only the host owner can change this setting.' })),
    );
  }

  showStatus(el, text, kind = '') {
    el.textContent = text;
    el.className = `gs-status${kind ? ` gs-status-${kind}` : ''}`;
  }

  // One setting to the panel. Gives whether it was saved; a refusal shows the panel's sentence
  // and `undo` puts the control back.
  async save(key, value, status, undo) {
    const gen = this.generation;
    this.showStatus(status, 'Saving…');
    const r = await request('/api/general-settings', { method: 'PATCH', body: { values: { [key]: value } }, timeoutMs: TIMEOUT_MS });
    if (gen !== this.generation) return false;
    if (!r.ok || !r.body || !Array.isArray(r.body.sections)) {
      this.showStatus(status, errorText(r, 'The setting could not be saved.'), 'error');
      if (undo) undo();
      return false;
    }
    this.reply = r.body;
    if (key === 'app_theme') this.onTheme(value);
    this.onSaved(key, r.body.values ? r.body.values[key] : value);
    this.showStatus(status, 'Saved.', 'ok');
    return true;
  }

  // The panel moves to its new port within a second when Kestrova runs in the background;
  // otherwise at its next start. When this page came straight from the panel, follow it there.
  followPanel(oldPort, port, status) {
    const target = originOnPort(location, port);
    const link = h('a', { href: `${target}/`, text: `${location.hostname}:${port}` });
    if (pagePort(location) !== oldPort) {
      fill(status, `Saved. The panel moves to port ${port}: `, link);
      status.className = 'gs-status gs-status-ok';
      return;
    }
    fill(status, `Saved. Waiting for the panel on port ${port}…`);
    status.className = 'gs-status';
    const gen = this.generation;
    const until = Date.now() + FOLLOW_FOR_MS;
    // The panel's own icon must load there; another program on that port would not serve it.
    const probe = () => {
      if (gen !== this.generation) return;
      const img = new Image();
      img.onload = () => {
        if (gen === this.generation) location.assign(`${target}${location.pathname}${location.search}`);
      };
      img.onerror = () => {
        if (gen !== this.generation) return;
        if (Date.now() >= until) {
          fill(status, `Saved. The panel will use port ${port} when it next starts: `, link);
          status.className = 'gs-status gs-status-ok';
          return;
        }
        this.followTimer = setTimeout(probe, FOLLOW_EVERY_MS);
      };
      img.src = `${target}/favicon.svg?probe=${Date.now()}`;
    };
    probe();
  }
}
