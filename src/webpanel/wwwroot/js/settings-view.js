// A server's settings page: what the server is, its start command and Java memory, the version
// to install again (the work shows in the console), its name, port and processor cores, and
// deletion.
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { toast } from './ui.js';

function field(label, control, help) {
  return h('label', { className: 'cfg-field' },
    h('span', { className: 'cfg-label', text: label }),
    control,
    help ? h('span', { className: 'muted cfg-help', text: help }) : null);
}

function card(title, ...children) {
  return h('section', { className: 'cfg-field settings-card' }, h('h2', { text: title }), children);
}

function select(id, options, chosen) {
  return h('select', { className: 'cfg-input', id },
    options.map((o) => h('option', { value: o.value, text: o.label, selected: o.value === chosen })));
}

// options: {tabs (the settings tab strip or null), name, openConsole(), onDeleted(), onEdited(saved)}
export class SettingsSection {
  constructor(root, detail, options = {}) {
    this.root = root;
    this.id = detail.id;
    this.options = options;
    this.closed = false;
    this.body = h('div', { className: 'cfg-page settings-page' },
      h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    this.section = h('div', { className: 'section-page' }, options.tabs || null, this.body);
    root.append(this.section);
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/${path}`, options);
  }

  async load() {
    const r = await this.api('settings');
    if (this.closed) return;
    if (!r.ok || !r.body) {
      fill(this.body, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the settings.') }));
      return;
    }
    this.settings = r.body;
    fill(this.body, this.aboutCard(), this.argsCard(), this.versionCard(), this.editCard(), this.deleteCard());
    if (this.settings.updateSupported) this.loadVersions();
  }

  aboutCard() {
    const s = this.settings;
    const row = (k, v) => h('div', { className: 'settings-fact' }, h('span', { className: 'muted', text: k }), h('span', { text: v }));
    return card('Server', h('div', { className: 'settings-facts', id: 'settings-facts' },
      row('Game', s.game || s.gameSlug),
      s.type ? row('Type', s.type) : null,
      s.version ? row('Version', s.version) : null,
      row('Folder', s.path),
      row('Port', String(s.port)),
      s.addonKind ? row(s.addonKind === 'mods' ? 'Mods' : 'Plugins', String(s.addonCount)) : null,
      s.modpackName ? row('Modpack', s.modpackName) : null));
  }

  argsCard() {
    const s = this.settings;
    const args = h('textarea', { className: 'cfg-input settings-args', id: 'settings-args', value: s.startArgs || '', rows: 3, spellcheck: false });
    let ram = null;
    if (s.usesJvmArgs) {
      ram = h('input', { className: 'cfg-input', id: 'settings-ram', type: 'number', min: 1, max: Math.max(1, s.maxRamGb || 64), value: s.jvmRamGb || '' });
    }
    const error = h('div', { className: 'form-error', id: 'settings-args-error', hidden: true, attrs: { role: 'alert' } });
    const save = h('button', { className: 'btn btn-primary btn-small', type: 'submit', id: 'settings-args-save', text: 'Save start arguments' });
    const form = h('form', {
      onSubmit: async (e) => {
        e.preventDefault();
        error.hidden = true;
        save.disabled = true;
        const body = { args: args.value };
        if (ram) body.ramGb = Number(ram.value) || 0;
        const r = await this.api('settings/args', { method: 'POST', body });
        save.disabled = false;
        if (this.closed) return;
        if (!r.ok) {
          error.textContent = errorText(r, 'Could not save the start arguments.');
          error.hidden = false;
          return;
        }
        toast('Start arguments saved.', 'success');
      },
    },
    field('Start command', args, 'The server must be stopped to change it.'),
    ram ? field('Java memory (GB)', ram, `This PC has ${s.maxRamGb} GB.`) : null,
    error, save);
    return card('Start arguments', form);
  }

  versionCard() {
    const s = this.settings;
    if (!s.updateSupported) return null;
    this.versionBox = h('div', { className: 'settings-versions', id: 'settings-versions' },
      h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    return card('Version', this.versionBox);
  }

  async loadVersions() {
    const r = await this.api('settings/versions');
    if (this.closed) return;
    if (!r.ok || !r.body) {
      fill(this.versionBox, h('div', { className: 'form-error', text: errorText(r, 'Could not load the versions.') }));
      return;
    }
    const v = r.body;
    const s = this.settings;
    const error = h('div', { className: 'form-error', id: 'settings-reinstall-error', hidden: true, attrs: { role: 'alert' } });
    const parts = [];
    const body = {};
    let versionSelect = null;
    let buildSelect = null;
    if (s.isBedrock) {
      parts.push(h('p', { className: 'muted', text: `Installed: ${v.installedVersion || 'unknown'} · Latest: ${v.latestVersion || 'unknown'}` }));
      body.update = !!v.updateAvailable;
    } else if (v.versions && v.versions.length) {
      const chosen = v.installedMc || s.version;
      const list = v.versions.some((o) => o.value === chosen) || !chosen ? v.versions : [{ value: chosen, label: chosen }, ...v.versions];
      versionSelect = select('settings-version', list, chosen);
      parts.push(field('Minecraft version', versionSelect));
      if (v.hasBuilds) {
        buildSelect = select('settings-build', [], '');
        parts.push(field(`${v.loader === 'neoforge' ? 'NeoForge' : 'Forge'} build`, buildSelect));
        const loadBuilds = async () => {
          const b = await this.api(`settings/builds?mc=${encodeURIComponent(versionSelect.value)}`);
          if (this.closed || !b.ok || !b.body) return;
          const builds = b.body.builds || [];
          fill(buildSelect, builds.map((o) => h('option', { value: o.value, text: o.label, selected: o.value === v.installedBuild })));
        };
        versionSelect.addEventListener('change', loadBuilds);
        loadBuilds();
      }
    }
    const label = s.isBedrock && v.updateAvailable ? 'Update server' : 'Reinstall server';
    const go = h('button', { className: 'btn btn-small', type: 'button', id: 'settings-reinstall', text: label });
    go.addEventListener('click', async () => {
      if (!window.confirm('Install the game files again? The server stays stopped while it runs; worlds and settings are kept.')) return;
      error.hidden = true;
      go.disabled = true;
      if (versionSelect) body.version = versionSelect.value;
      if (buildSelect) body.build = buildSelect.value;
      const r2 = await this.api('settings/reinstall', { method: 'POST', body });
      go.disabled = false;
      if (this.closed) return;
      if (!r2.ok) {
        error.textContent = errorText(r2, 'Could not start the reinstall.');
        error.hidden = false;
        return;
      }
      toast('Reinstall started. Follow it in the console.', 'info');
      if (this.options.openConsole) this.options.openConsole();
    });
    fill(this.versionBox, parts, error, go);
  }

  editCard() {
    const s = this.settings;
    const name = h('input', { className: 'cfg-input', id: 'settings-name', value: this.options.name || '', maxLength: 100 });
    const port = h('input', { className: 'cfg-input', id: 'settings-port', type: 'number', min: 1, max: 65535, value: s.port });
    const cores = select('settings-cores',
      [{ value: '0', label: 'All processors' }, ...Array.from({ length: Math.max(0, s.cpuCount || 0) }, (_, i) => ({ value: String(i + 1), label: `${i + 1}` }))],
      String(s.cpuCores || 0));
    const error = h('div', { className: 'form-error', id: 'settings-edit-error', hidden: true, attrs: { role: 'alert' } });
    const save = h('button', { className: 'btn btn-primary btn-small', type: 'submit', id: 'settings-edit-save', text: 'Save' });
    const form = h('form', {
      onSubmit: async (e) => {
        e.preventDefault();
        error.hidden = true;
        save.disabled = true;
        const r = await this.api('settings/edit', {
          method: 'POST',
          body: { name: name.value, port: Number(port.value) || 0, cpuCores: Number(cores.value) || 0 },
        });
        save.disabled = false;
        if (this.closed) return;
        if (!r.ok || !r.body) {
          error.textContent = errorText(r, 'Could not save the server.');
          error.hidden = false;
          return;
        }
        name.value = r.body.name;
        port.value = r.body.port;
        if (r.body.warning) toast(r.body.warning, 'error');
        else toast('Server saved.', 'success');
        if (this.options.onEdited) this.options.onEdited(r.body);
      },
    },
    field('Name', name), field('Port', port), field('Processor cores', cores, 'Applied when the server starts.'), error, save);
    return card('Name and port', form);
  }

  deleteCard() {
    const error = h('div', { className: 'form-error', id: 'settings-delete-error', hidden: true, attrs: { role: 'alert' } });
    const del = h('button', { className: 'btn btn-small btn-stop', type: 'button', id: 'settings-delete', text: 'Delete server' });
    del.addEventListener('click', async () => {
      if (!window.confirm('Delete this server and its files? This cannot be undone.')) return;
      error.hidden = true;
      del.disabled = true;
      const r = await request(`/api/server/${this.id}/delete`, { method: 'POST' });
      del.disabled = false;
      if (this.closed) return;
      if (!r.ok || !r.body) {
        error.textContent = errorText(r, 'Could not delete the server.');
        error.hidden = false;
        return;
      }
      if (r.body.warning) toast(r.body.warning, 'error');
      if (this.options.onDeleted) this.options.onDeleted();
    });
    return card('Delete', h('p', { className: 'muted', text: 'Removes the server from your account and deletes its folder.' }), error, del);
  }
}
