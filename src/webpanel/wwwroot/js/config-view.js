// The configuration editor: the game's own settings files as typed fields. A source's changed
// fields are saved 400 ms after its last change, and only those: a value the user never
// touched is never written back, also when the schema cannot show it. Passwords and keys stay
// masked until the owner reveals them.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';

const SAVE_AFTER_MS = 400;

// The value a control stands for, in the file's own texts.
function controlValue(field, el) {
  if (field.type === 'bool') return el.checked ? field.boolTrue : field.boolFalse;
  return el.value;
}

// How a switch shows a file value: on for its on-text, off for its off-text, and for another
// text (True, 1, yes) the state its letters say, with the text itself shown beside it.
export function switchState(field) {
  const v = String(field.value ?? '');
  const on = String(field.boolTrue ?? 'true');
  const off = String(field.boolFalse ?? 'false');
  if (v === on) return { checked: true, exact: true };
  if (v === off) return { checked: false, exact: true };
  const low = v.trim().toLowerCase();
  if (low === on.toLowerCase() || ['true', '1', 'yes', 'on'].includes(low)) return { checked: true, exact: false };
  if (low === off.toLowerCase() || ['false', '0', 'no', 'off'].includes(low)) return { checked: false, exact: false };
  return { checked: false, exact: false, unknown: true };
}

// The options of a select: [{value, label}], with the file's value first when it is none of
// them, so that it is shown as it is.
export function selectOptions(field) {
  const labels = field.options || [];
  const values = field.optionValues && field.optionValues.length ? field.optionValues : labels;
  const out = labels.map((label, i) => ({ value: String(values[i] ?? label), label: String(label) }));
  const v = field.value === null || field.value === undefined ? '' : String(field.value);
  if (v !== '' && !out.some((o) => o.value === v)) out.unshift({ value: v, label: `${v} (as in the file)`, extra: true });
  return out;
}

export class ConfigSection {
  constructor(root, detail) {
    this.root = root;
    this.id = detail.id;
    this.closed = false;
    this.timers = new Map(); // source id -> the timer of its next save
    this.controls = new Map(); // source id -> Map key -> {field, el, box, error}
    this.dirty = new Map(); // source id -> Map key -> change number
    this.inFlight = 0;
    this.changes = 0;
    this.status = new Map(); // source id -> status element
    this.page = h('div', { className: 'section-page cfg-page' });
    root.append(this.page);
    // Leaving the page sends what waits; while something is unsent the browser asks first.
    this.onUnload = (e) => {
      if (this.timers.size === 0 && this.inFlight === 0) return;
      this.flush(true);
      e.preventDefault();
      e.returnValue = '';
    };
    this.onHide = () => this.flush(true);
    window.addEventListener('beforeunload', this.onUnload);
    window.addEventListener('pagehide', this.onHide);
    this.load();
  }

  // Leaving the view sends the changes that wait for their turn.
  destroy() {
    this.flush(true);
    this.closed = true;
    window.removeEventListener('beforeunload', this.onUnload);
    window.removeEventListener('pagehide', this.onHide);
  }

  // Saves every source with a waiting change now.
  flush(keepalive = false) {
    for (const [sourceId, t] of [...this.timers]) {
      clearTimeout(t);
      this.timers.delete(sourceId);
      this.save(sourceId, { keepalive });
    }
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
    const list = new Map();
    this.controls.set(source.id, list);
    this.dirty.set(source.id, new Map());
    const rows = [];
    if (txadmin) rows.push(this.txAdminRow(txadmin));
    for (const field of source.fields) {
      const el = this.control(field, () => this.changed(source.id, field.key));
      const error = h('p', { className: 'form-error cfg-field-error', hidden: true, attrs: { role: 'alert' } });
      const asIs = field.type === 'bool' && !switchState(field).exact
        ? h('p', { className: 'muted cfg-help cfg-asis', text: `In the file: ${field.value === '' ? '(empty)' : field.value}` })
        : null;
      const box = h('div', { className: 'cfg-field', dataset: { key: field.key } },
        h('label', { className: 'cfg-label', text: field.label, attrs: { for: el.id || '' } }),
        field.type === 'password' ? this.masked(el, field.label) : el,
        asIs,
        error,
        field.description ? h('p', { className: 'muted cfg-help', text: field.description }) : null);
      list.set(field.key, { field, el, box, error, asIs });
      rows.push(box);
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
      const state = switchState(field);
      el.checked = state.checked;
      el.indeterminate = !!state.unknown;
      el.addEventListener('change', onChange);
      return el;
    }
    if (field.type === 'select') {
      const options = selectOptions(field);
      el = h('select', { className: 'gs-select', id, dataset: data },
        options.map((o) => h('option', { value: o.value, text: o.label })));
      el.value = String(field.value ?? '');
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

  changed(sourceId, key) {
    const item = this.controls.get(sourceId)?.get(key);
    if (item) this.markInvalid(item, '');
    if (item?.asIs) item.asIs.hidden = true;
    this.dirty.get(sourceId).set(key, ++this.changes);
    clearTimeout(this.timers.get(sourceId));
    this.timers.set(sourceId, setTimeout(() => {
      this.timers.delete(sourceId);
      this.save(sourceId);
    }, SAVE_AFTER_MS));
  }

  markInvalid(item, text) {
    item.error.textContent = text;
    item.error.hidden = !text;
    item.box.classList.toggle('cfg-invalid', !!text);
    if (text) item.el.setAttribute('aria-invalid', 'true');
    else item.el.removeAttribute('aria-invalid');
  }

  post(sourceId, keys, keepalive) {
    const controls = this.controls.get(sourceId);
    const values = {};
    for (const key of keys) {
      const { field, el } = controls.get(key);
      values[key] = controlValue(field, el);
    }
    return request(`/api/server/${this.id}/config/save`, { method: 'POST', body: { sourceId, values }, keepalive });
  }

  // Sends the source's changed fields. A field the panel refuses is marked where it is and left
  // out of later saves until it is changed again; the other fields are saved all the same.
  async save(sourceId, { keepalive = false } = {}) {
    const dirty = this.dirty.get(sourceId);
    if (!dirty || dirty.size === 0) return;
    const taken = new Map(dirty);
    const status = this.status.get(sourceId);
    const show = (text, kind) => {
      if (this.closed) return;
      status.textContent = text;
      status.className = `cfg-status ${kind}`;
    };
    show('Saving…', 'muted');
    this.inFlight++;
    const done = (key) => {
      if (dirty.get(key) === taken.get(key)) dirty.delete(key);
    };
    const refused = [];
    try {
      const r = await this.post(sourceId, [...taken.keys()], keepalive);
      if (r.ok) {
        for (const key of taken.keys()) done(key);
      } else if (r.status === 400) {
        // One value is refused: each field alone tells which.
        const keys = [...taken.keys()];
        const single = keys.length === 1 ? [r] : await Promise.all(keys.map((k) => this.post(sourceId, [k], keepalive)));
        keys.forEach((key, i) => {
          done(key);
          if (!single[i].ok) refused.push([key, errorText(single[i], 'This value was refused.')]);
        });
      } else {
        show(`Save failed: ${errorText(r, 'the panel did not answer.')}`, 'cfg-bad');
        return;
      }
    } finally {
      this.inFlight--;
    }
    if (this.closed) return;
    const controls = this.controls.get(sourceId);
    for (const [key, text] of refused) this.markInvalid(controls.get(key), text);
    if (refused.length === 0) show('✓ Saved', 'cfg-ok');
    else if (refused.length < taken.size) show(`Saved; ${refused.length === 1 ? 'one field was' : `${refused.length} fields were`} not saved`, 'cfg-bad');
    else show(`Not saved: ${refused.length === 1 ? refused[0][1] : 'the marked fields were refused.'}`, 'cfg-bad');
  }
}
