// The database manager: the host's MySQL databases, their tables and rows, one cell edited at a
// time by the row's primary key. The owner also creates and drops databases and accounts and
// runs free SQL.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import { toast } from './ui.js';

const PAGE = 50;

// "1 table", "3 tables".
export function tablesText(n) {
  const count = Number(n) || 0;
  return `${count} ${count === 1 ? 'table' : 'tables'}`;
}

// A cell as shown: SQL NULL apart from any text, "NULL" included.
function cellNode(value) {
  if (value === null) return h('span', { className: 'db-null', text: 'NULL' });
  return document.createTextNode(String(value));
}

export class DatabaseSection {
  constructor(root, detail) {
    this.root = root;
    this.id = detail.id;
    this.owner = !!(detail.perms && detail.perms.owner);
    this.closed = false;
    this.db = '';
    this.table = '';
    this.offset = 0;
    this.orderBy = '';
    this.dir = 'asc';
    this.listEl = h('div', { className: 'db-list' });
    this.tablesEl = h('div', { className: 'db-tables' });
    this.rowsEl = h('div', { className: 'db-rows' });
    this.ownerEl = h('div', { className: 'db-owner' });
    this.page = h('div', { className: 'section-page db-page' }, this.listEl, this.tablesEl, this.rowsEl, this.ownerEl);
    root.append(this.page);
    this.loadDatabases();
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/db/${path}`, options);
  }

  unavailable(r) {
    fill(this.page,
      h('div', { className: 'coming-card db-unavailable', dataset: { availability: r.body?.availability || '' } },
        h('div', { className: 'coming-icon' }, icon('database')),
        h('h2', { text: errorText(r, 'The database manager is not available.') })));
  }

  async loadDatabases() {
    fill(this.listEl, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    const r = await this.api('databases');
    if (this.closed) return;
    if (r.status === 409) return this.unavailable(r);
    if (!r.ok || !r.body) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not list the databases.') }));
      return;
    }
    const counts = r.body.tables || {};
    const items = (r.body.databases || []).map((name) =>
      h('li', { className: `db-item${name === this.db ? ' active' : ''}`, dataset: { db: name } },
        h('button', { className: 'db-pick', type: 'button', onClick: () => this.pickDatabase(name) },
          icon('database'), h('span', { text: name }), h('span', { className: 'muted', text: tablesText(counts[name]) })),
        this.owner
          ? h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': `Drop ${name}` }, onClick: () => this.dropDatabase(name) }, icon('close'))
          : null));
    fill(this.listEl,
      h('h2', { text: 'Databases' }),
      items.length ? h('ul', { className: 'db-names' }, items) : h('p', { className: 'muted', text: 'No databases yet.' }),
      this.owner ? this.createDatabaseForm() : null);
    if (this.owner && !this.ownerEl.firstChild) this.renderOwnerTools();
  }

  createDatabaseForm() {
    const name = h('input', { className: 'cfg-input', placeholder: 'new_database', attrs: { 'aria-label': 'New database name' } });
    return h('form', {
      className: 'db-create',
      onSubmit: async (e) => {
        e.preventDefault();
        const r = await this.api('databases', { method: 'POST', body: { name: name.value } });
        if (!r.ok) return toast(errorText(r, 'Could not create the database.'), 'error');
        name.value = '';
        this.loadDatabases();
      },
    }, name, h('button', { className: 'btn btn-small', type: 'submit', text: 'Create' }));
  }

  async dropDatabase(name) {
    if (!confirm(`Drop the database ${name} and everything in it?`)) return;
    const r = await this.api('databases/drop', { method: 'POST', body: { name } });
    if (!r.ok) return toast(errorText(r, 'Could not drop the database.'), 'error');
    if (this.db === name) {
      this.db = '';
      clear(this.tablesEl);
      clear(this.rowsEl);
      this.refreshGrants();
    }
    this.loadDatabases();
  }

  async pickDatabase(name) {
    this.db = name;
    this.table = '';
    clear(this.rowsEl);
    this.refreshGrants();
    for (const li of this.listEl.querySelectorAll('.db-item')) li.classList.toggle('active', li.dataset.db === name);
    const r = await this.api(`tables?db=${encodeURIComponent(name)}`);
    if (this.closed || this.db !== name) return;
    if (!r.ok || !r.body) {
      fill(this.tablesEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not list the tables.') }));
      return;
    }
    const tables = r.body.tables || [];
    fill(this.tablesEl,
      h('h2', { text: `Tables in ${name}` }),
      tables.length
        ? h('ul', { className: 'db-names' }, tables.map((t) =>
          h('li', { className: 'db-item', dataset: { table: t } },
            h('button', { className: 'db-pick', type: 'button', onClick: () => this.pickTable(t) }, h('span', { text: t })))))
        : h('p', { className: 'muted', text: 'No tables.' }));
  }

  pickTable(table) {
    this.table = table;
    this.offset = 0;
    this.orderBy = '';
    this.dir = 'asc';
    for (const li of this.tablesEl.querySelectorAll('.db-item')) li.classList.toggle('active', li.dataset.table === table);
    this.loadRows();
  }

  async loadRows() {
    const { db, table } = this;
    const q = new URLSearchParams({ db, table, limit: String(PAGE), offset: String(this.offset) });
    if (this.orderBy) q.set('orderBy', this.orderBy);
    if (this.orderBy) q.set('dir', this.dir);
    const r = await this.api(`rows?${q}`);
    if (this.closed || this.db !== db || this.table !== table) return;
    if (!r.ok || !r.body) {
      fill(this.rowsEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not read the rows.') }));
      return;
    }
    this.renderRows(r.body);
  }

  renderRows(page) {
    const columns = page.columns || [];
    const rows = page.rows || [];
    const pk = page.pk || [];
    const head = h('tr', {}, columns.map((c) =>
      h('th', { scope: 'col' },
        h('button', {
          className: 'db-sort',
          type: 'button',
          text: c + (this.orderBy === c ? (this.dir === 'desc' ? ' ▼' : ' ▲') : ''),
          onClick: () => {
            this.dir = this.orderBy === c && this.dir === 'asc' ? 'desc' : 'asc';
            this.orderBy = c;
            this.offset = 0;
            this.loadRows();
          },
        }))));
    const editable = pk.length > 0;
    const body = rows.map((row) =>
      h('tr', {}, row.map((cell, i) => {
        const td = h('td', { dataset: { column: columns[i] ?? '' } }, cellNode(cell));
        if (editable) {
          // One cell at a time takes the Tab key; the arrows move between cells.
          td.tabIndex = -1;
          td.addEventListener('dblclick', () => this.editCell(td, columns, row, i, pk));
          td.addEventListener('keydown', (e) => this.cellKey(e, td, columns, row, i, pk));
        }
        return td;
      })));
    const total = Number.isFinite(page.total) && page.total >= 0 ? page.total : null;
    const last = this.offset + rows.length;
    fill(this.rowsEl,
      h('h2', { text: `${this.db}.${this.table}` }),
      pk.length === 0 ? h('p', { className: 'muted', text: "This table has no primary key, so rows can't be edited safely." }) : h('p', { className: 'muted', text: 'Double-click a cell, or press Enter on it, to change it; Escape cancels.' }),
      h('div', { className: 'db-table-wrap' }, h('table', { className: 'db-table' }, h('thead', {}, head), h('tbody', {}, body))),
      h('div', { className: 'db-pager' },
        h('button', { className: 'btn btn-small', type: 'button', text: 'Previous', disabled: this.offset === 0, onClick: () => { this.offset = Math.max(0, this.offset - PAGE); this.loadRows(); } }),
        h('span', { className: 'muted', text: rows.length ? `${this.offset + 1}–${last}${total !== null ? ` of ${total}` : ''}` : 'No rows' }),
        h('button', { className: 'btn btn-small', type: 'button', text: 'Next', disabled: rows.length < PAGE || (total !== null && last >= total), onClick: () => { this.offset += PAGE; this.loadRows(); } })));
    const first = this.rowsEl.querySelector('tbody td');
    if (first && editable) first.tabIndex = 0;
  }

  // Keys on a cell that is not being edited: arrows move, Enter or F2 edits.
  cellKey(e, td, columns, row, index, pk) {
    if (e.target !== td) return;
    if (e.key === 'Enter' || e.key === 'F2') {
      e.preventDefault();
      this.editCell(td, columns, row, index, pk);
      return;
    }
    const tr = td.parentElement;
    let next = null;
    if (e.key === 'ArrowLeft') next = td.previousElementSibling;
    else if (e.key === 'ArrowRight') next = td.nextElementSibling;
    else if (e.key === 'ArrowUp') next = tr.previousElementSibling?.children[index];
    else if (e.key === 'ArrowDown') next = tr.nextElementSibling?.children[index];
    if (!next) return;
    e.preventDefault();
    td.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  }

  editCell(td, columns, row, index, pk) {
    if (td.querySelector('form')) return;
    const input = h('input', { className: 'cfg-input', value: row[index] ?? '', attrs: { 'aria-label': `New value of ${columns[index]}` } });
    // Escape puts the cell back as it was.
    const cancel = () => {
      fill(td, cellNode(row[index]));
      td.tabIndex = 0;
      td.focus();
    };
    const isNull = h('input', { type: 'checkbox', attrs: { 'aria-label': 'NULL' } });
    isNull.checked = row[index] === null;
    const key = {};
    for (const k of pk) key[k] = row[columns.indexOf(k)] ?? null;
    const form = h('form', {
      className: 'db-edit',
      onSubmit: async (e) => {
        e.preventDefault();
        const value = isNull.checked ? null : input.value;
        const r = await this.api('update', { method: 'POST', body: { db: this.db, table: this.table, column: columns[index], key, value } });
        if (!r.ok) return toast(errorText(r, 'Could not change the cell.'), 'error');
        this.loadRows();
      },
    }, input, h('label', { className: 'db-null-box' }, isNull, ' NULL'), h('button', { className: 'btn btn-small', type: 'submit', text: 'Save' }),
    h('button', { className: 'btn btn-small', type: 'button', text: 'Cancel', onClick: cancel }));
    form.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      cancel();
    });
    fill(td, form);
    input.focus();
    input.select();
  }

  renderOwnerTools() {
    const sql = h('textarea', { className: 'db-sql', rows: 4, attrs: { 'aria-label': 'SQL', spellcheck: 'false' } });
    const out = h('div', { className: 'db-sql-out' });
    const run = h('form', {
      className: 'db-query',
      onSubmit: async (e) => {
        e.preventDefault();
        // The statement runs in the database open on the left, as its unqualified names expect.
        const r = await this.api('query', { method: 'POST', body: { sql: sql.value, db: this.db } });
        if (!r.ok) {
          fill(out, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'The query failed.') }));
          return;
        }
        const cols = r.body.columns || [];
        const rows = r.body.rows || [];
        fill(out, cols.length
          ? h('div', { className: 'db-table-wrap' }, h('table', { className: 'db-table' },
            h('thead', {}, h('tr', {}, cols.map((c) => h('th', { text: c })))),
            h('tbody', {}, rows.map((row) => h('tr', {}, row.map((c) => h('td', {}, cellNode(c))))))))
          : h('p', { className: 'muted', text: 'Done.' }));
        this.loadDatabases();
      },
    }, sql, h('button', { className: 'btn btn-small', type: 'submit', text: 'Run SQL' }));
    this.usersEl = h('div', { className: 'db-users' });
    fill(this.ownerEl, h('h2', { text: 'SQL' }), run, out, this.usersEl);
    this.loadUsers();
  }

  async loadUsers() {
    const r = await this.api('users');
    if (this.closed) return;
    if (!r.ok || !r.body) {
      fill(this.usersEl, h('div', { className: 'form-error', text: errorText(r, 'Could not list the accounts.') }));
      return;
    }
    const user = h('input', { className: 'cfg-input', placeholder: 'user', attrs: { 'aria-label': 'Account name' } });
    const pass = h('input', { className: 'cfg-input', type: 'password', placeholder: 'password', attrs: { 'aria-label': 'Account password', autocomplete: 'new-password' } });
    fill(this.usersEl,
      h('h2', { text: 'Accounts' }),
      h('ul', { className: 'db-names' }, (r.body.users || []).map((u) =>
        h('li', { className: 'db-item' },
          h('span', { text: `${u.user}@${u.host}` }),
          h('button', { className: 'btn btn-small db-grant', type: 'button', onClick: () => this.grant(u) }),
          h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': `Drop ${u.user}` }, onClick: () => this.dropUser(u) }, icon('close'))))),
      h('form', {
        className: 'db-create',
        onSubmit: async (e) => {
          e.preventDefault();
          const res = await this.api('users', { method: 'POST', body: { user: user.value, password: pass.value } });
          if (!res.ok) return toast(errorText(res, 'Could not create the account.'), 'error');
          this.loadUsers();
        },
      }, user, pass, h('button', { className: 'btn btn-small', type: 'submit', text: 'Create account' })));
    this.refreshGrants();
  }

  // The Grant buttons name the database picked now.
  refreshGrants() {
    if (!this.usersEl) return;
    for (const b of this.usersEl.querySelectorAll('.db-grant')) {
      b.textContent = this.db ? `Grant all on ${this.db}` : 'Grant';
      b.disabled = !this.db;
      b.title = this.db ? '' : 'Pick a database first.';
    }
  }

  async grant(u) {
    const r = await this.api('users/grant', { method: 'POST', body: { db: this.db, user: u.user, host: u.host, privileges: ['ALL PRIVILEGES'] } });
    toast(r.ok ? `${u.user} may now use ${this.db}.` : errorText(r, 'Could not grant the privileges.'), r.ok ? 'info' : 'error');
  }

  async dropUser(u) {
    if (!confirm(`Drop the account ${u.user}@${u.host}?`)) return;
    const r = await this.api('users/drop', { method: 'POST', body: { user: u.user, host: u.host } });
    if (!r.ok) return toast(errorText(r, 'Could not drop the account.'), 'error');
    this.loadUsers();
  }
}
