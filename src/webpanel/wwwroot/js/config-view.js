// The configuration editor: the game's own settings files as typed fields, saved 400 ms after
// the last change of a file. Passwords and keys stay masked until the owner reveals them.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';

const SAVE_AFTER_MS = 400;

// The value a control stands for, in the file's own texts.
function controlValue(field, el) {
  if (field.type === 'bool') return el.checked ? field.boolTrue : field.boolFalse;
  return el.value;
}

export class ConfigSection {
  constructor(root, detail) {
    this.root = root;
    this.id = detail.id;
    this.closed = false;
    this.timers = new Map();
    this.controls = new Map(); // source id -> [{field, el}]
    this.status = new Map(); // source id -> status element
    this.page = h('div', { className: 'section-page cfg-page' });
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }

  async load() {
    fill(this.page, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    const r = await request(`/api/server/${this.id}/config`);
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.sources)) {
      fill(this.page, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the configuration.') }));
      return;
    }
    const sources = r.body.sources.filter((s) => Array.isArray(s.fields) && s.fields.length > 0);
    if (sources.length === 0) {
      fill(this.page,
        h('div', { className: 'coming-card' },
          h('div', { className: 'coming-icon' }, icon('sliders')),
          h('h2', { text: 'No editable config found for this server yet.' }),
          h('p', { className: 'muted', text: 'Start the server once so its config file is generated.' })));
      return;
    }
    this.render(sources, r.body.txadmin ?? null);
  }

  render(sources, txadmin) {
    clear(this.page);
    const first = sources.find((s) => s.id === 'server') || sources[0];
    const panes = new Map();
    if (sources.length > 1) {
      const seg = h('div', { className: 'tabs cfg-sources', attrs: { role: 'tablist' } });
      for (const s of sources) {
        const tab = h('button', {
          className: `tab${s === first ? ' active' : ''}`,
          type: 'button',
          dataset: { source: s.id },
          attrs: { role: 'tab', 'aria-selected': String(s === first) },
          text: s.label,
          onClick: () => {
            for (const b of seg.children) {
              const on = b === tab;
              b.classList.toggle('active', on);
              b.setAttribute('aria-selected', String(on));
            }
            for (const [id, pane] of panes) pane.hidden = id !== s.id;
          },
        });
        seg.append(tab);
      }
      this.page.append(seg);
    }
    for (const s of sources) {
      const pane = this.sourcePane(s, s === first ? txadmin : null);
      pane.hidden = s !== first;
      panes.set(s.id, pane);
      this.page.append(pane);
    }
  }

  sourcePane(source, txadmin) {
    const status = h('span', { className: 'cfg-status muted', attrs: { role: 'status', 'aria-live': 'polite' } });
    this.status.set(source.id, status);
    const list = [];
    this.controls.set(source.id, list);
    const rows = [];
    if (txadmin) rows.push(this.txAdminRow(txadmin));
    for (const field of source.fields) {
      const el = this.control(field, () => this.changed(source.id));
      list.push({ field, el });
      rows.push(
        h('div', { className: 'cfg-field', dataset: { key: field.key } },
          h('label', { className: 'cfg-label', text: field.label, attrs: { for: el.id || '' } }),
          field.type === 'password' ? this.masked(el, field.label) : el,
          field.description ? h('p', { className: 'muted cfg-help', text: field.description }) : null),
      );
    }
    return h('section', { className: 'cfg-source', dataset: { source: source.id } },
      h('div', { className: 'cfg-head' }, h('h2', { text: source.label }), status),
      h('div', { className: 'cfg-fields' }, rows));
  }

  control(field, onChange) {
    const id = `cfg-${Math.random().toString(36).slice(2)}`;
    const data = { key: field.key };
    let el;
    if (field.type === 'bool') {
      el = h('input', { type: 'checkbox', className: 'gs-switch', id, dataset: data });
      el.checked = field.value === field.boolTrue;
      el.addEventListener('change', onChange);
      return el;
    }
    if (field.type === 'select') {
      const labels = field.options || [];
      const values = field.optionValues && field.optionValues.length ? field.optionValues : labels;
      el = h('select', { className: 'gs-select', id, dataset: data },
        labels.map((label, i) => h('option', { value: values[i] ?? label, text: label })));
      el.value = field.value;
      el.addEventListener('change', onChange);
      return el;
    }
    const type = field.type === 'int' ? 'number' : field.type === 'password' ? 'password' : 'text';
    el = h('input', { type, className: 'cfg-input', id, dataset: data, attrs: { autocomplete: 'off', spellcheck: 'false' } });
    if (type === 'number') {
      if (Number.isFinite(field.min)) el.min = String(field.min);
      if (Number.isFinite(field.max)) el.max = String(field.max);
    }
    el.value = field.value ?? '';
    el.addEventListener('input', onChange);
    return el;
  }

  // A password or key: dots until the eye shows it.
  masked(el, label) {
    const btn = h('button', {
      className: 'icon-btn cfg-reveal',
      type: 'button',
      attrs: { 'aria-label': `Show ${label}`, 'aria-pressed': 'false' },
      onClick: () => {
        const show = el.type === 'password';
        el.type = show ? 'text' : 'password';
        btn.setAttribute('aria-pressed', String(show));
        btn.setAttribute('aria-label', `${show ? 'Hide' : 'Show'} ${label}`);
      },
    }, icon('eye'));
    return h('div', { className: 'cfg-secret' }, el, btn);
  }

  txAdminRow(txadmin) {
    const el = h('input', { type: 'checkbox', className: 'gs-switch', id: 'cfg-txadmin' });
    el.checked = txadmin.enabled === true;
    el.addEventListener('change', async () => {
      el.disabled = true;
      const r = await request(`/api/server/${this.id}/config/txadmin`, { method: 'POST', body: { enabled: el.checked } });
      if (this.closed) return;
      if (!r.ok) {
        el.disabled = false;
        el.checked = !el.checked;
        this.page.prepend(h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not change the txAdmin mode.') }));
        return;
      }
      // The live server.cfg may be another file now.
      location.reload();
    });
    return h('div', { className: 'cfg-field cfg-txadmin' },
      h('label', { className: 'cfg-label', text: 'txAdmin', attrs: { for: 'cfg-txadmin' } }),
      el,
      h('p', { className: 'muted cfg-help', text: 'Run the server through txAdmin.' }));
  }

  changed(sourceId) {
    clearTimeout(this.timers.get(sourceId));
    this.timers.set(sourceId, setTimeout(() => {
      this.timers.delete(sourceId);
      this.save(sourceId);
    }, SAVE_AFTER_MS));
  }

  async save(sourceId) {
    const values = {};
    for (const { field, el } of this.controls.get(sourceId) || []) values[field.key] = controlValue(field, el);
    const status = this.status.get(sourceId);
    status.textContent = 'Saving…';
    status.className = 'cfg-status muted';
    const r = await request(`/api/server/${this.id}/config/save`, { method: 'POST', body: { sourceId, values } });
    if (this.closed) return;
    if (r.ok) {
      status.textContent = '✓ Saved';
      status.className = 'cfg-status cfg-ok';
    } else {
      status.textContent = `Save failed: ${errorText(r, 'the panel did not answer.')}`;
      status.className = 'cfg-status cfg-bad';
    }
  }
}
