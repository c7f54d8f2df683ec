// The owner's create-server dialog: choose a game, fill in its form, and watch the install
// stream its progress. The panel's create routes do the work and check everything again.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import {
  BOT_TOKEN_MIN,
  CROSSPLAY_LOADERS,
  NAME_MAX,
  ProgressStream,
  asksForPort,
  defaultFolder,
  elapsedText,
  installSummary,
  hasFxEdition,
  isBot,
  isFx,
  isMinecraft,
  isWeb,
  newestOnly,
  parentFolder,
  portFieldText,
  portNote,
  prepareCreate,
  slugOf,
} from './create-logic.js';
import { LOAD_TIMEOUT_MS, ModpackPicker, checkbox, field, folderBrowser, folderProblem, freePort, picture } from './create-parts.js';
import { gameTile, toast } from './ui.js';

const BOT_LOOKUP_DELAY_MS = 550;
const CLOSE_AFTER_MS = 900;
const ELAPSED_TICK_MS = 1000;

const flag = (v) => v === true || v === 1 || v === '1';

function freshForm(catalog) {
  const frameworks = Array.isArray(catalog?.frameworks) ? catalog.frameworks : [];
  return {
    name: '',
    port: '',
    portShown: false,
    portChecked: false,
    portNote: '',
    cfxKey: '',
    txAdmin: false,
    enhanced: false,
    botToken: '',
    botName: '',
    botAvatar: '',
    webFramework: frameworks[0]?.tag || 'php',
    loader: 'vanilla',
    version: '',
    prerelease: false,
    crossplay: false,
    modpack: null,
    path: '',
    pathExplicit: false,
    preview: null,
    artifactPath: '',
  };
}

export class CreateDialog {
  // hooks.onCreated(serverId): a server was created (0 when the panel named none);
  // hooks.onOpenSettings(): show the account settings (to link Discord).
  constructor(hooks = {}) {
    this.onCreated = hooks.onCreated || (() => {});
    this.onOpenSettings = hooks.onOpenSettings || (() => {});
    this.dialog = null;
    this.view = 0; // raised by every step; answers for an older step are dropped
    this.installing = false;
    this.catalog = null;
    this.game = null;
    this.form = null;
    this.timers = new Set();
    this.lookupVersions = newestOnly((loader, pre) => request(`/api/create/versions?loader=${encodeURIComponent(loader)}&prerelease=${pre ? 1 : 0}`, { timeoutMs: LOAD_TIMEOUT_MS }));
    this.lookupBot = newestOnly((token) => request('/api/create/discord-bot', { method: 'POST', body: { token }, timeoutMs: LOAD_TIMEOUT_MS }));
    this.packs = new ModpackPicker((item) => {
      if (!this.form) return;
      this.form.modpack = item;
      this.showForm();
    });
  }

  open() {
    if (!this.dialog) this.build();
    if (this.dialog.open) return;
    this.catalog = null;
    this.dialog.showModal();
    this.showGrid();
  }

  close() {
    if (this.installing || !this.dialog) return;
    this.packs.close();
    this.discordBox?.close();
    if (this.dialog.open) this.dialog.close();
  }

  // Signing out forgets the dialog and what it held.
  reset() {
    this.installing = false;
    this.close();
    this.stopTimers();
    this.packs.remove();
    for (const el of [this.dialog, this.discordBox]) el?.remove();
    this.dialog = this.discordBox = null;
    this.catalog = this.game = this.form = null;
  }

  later(fn, ms) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  cancelLater(t) {
    clearTimeout(t);
    this.timers.delete(t);
  }

  stopTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    clearInterval(this.elapsedTimer);
    this.elapsedTimer = null;
  }

  build() {
    this.title = h('h2', { id: 'cd-title', text: 'New server' });
    this.closeBtn = h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': 'Close' }, onClick: () => this.close() }, icon('close'));
    this.body = h('div', { className: 'cd-body' });
    this.dialog = h(
      'dialog',
      { className: 'cd-dialog', attrs: { 'aria-labelledby': 'cd-title' } },
      h('div', { className: 'cd-card' }, h('header', { className: 'cd-head' }, h('div', { className: 'cd-title' }, icon('server'), this.title), this.closeBtn), this.body),
    );
    // While a server installs nothing closes the dialog: not Escape, the button or the backdrop.
    this.dialog.addEventListener('cancel', (e) => {
      if (this.installing) e.preventDefault();
      // Escape in the folder browser leaves the browser only, back to what was typed.
      else if (this.leaveBrowser) {
        e.preventDefault();
        this.leaveBrowser();
      }
    });
    this.dialog.addEventListener('click', (e) => {
      if (e.target === this.dialog) this.close();
    });
    this.dialog.addEventListener('close', () => {
      // A browser may close a modal dialog on a repeated Escape whatever the page says.
      if (this.installing) {
        this.dialog.showModal();
        return;
      }
      this.view++;
      this.stopTimers();
    });
    document.body.append(this.dialog);
  }

  setStep(title) {
    this.leaveBrowser = null;
    this.title.textContent = title;
    this.closeBtn.disabled = this.installing;
    this.dialog.classList.toggle('is-installing', this.installing);
    return ++this.view;
  }

  // --- step 1: the games ---

  async showGrid() {
    const v = this.setStep('New server');
    const search = h('input', { type: 'search', className: 'cd-search', placeholder: 'Search games', attrs: { 'aria-label': 'Search games' } });
    const tiles = h('div', { className: 'cd-games' });
    fill(this.body, h('div', { className: 'cd-grid-step' }, search, tiles));
    if (!this.catalog) {
      fill(tiles, h('div', { className: 'cd-loading', attrs: { role: 'status' } }, h('div', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }), h('p', { className: 'muted', text: 'Loading games…' })));
      const r = await request('/api/create/games', { timeoutMs: LOAD_TIMEOUT_MS });
      if (v !== this.view) return;
      if (!r.ok || !r.body || !Array.isArray(r.body.games)) {
        fill(tiles, h('div', { className: 'empty-state state-error' }, icon('alert', 'icon big'), h('p', { text: errorText(r, 'Failed to load games.') }), h('button', { className: 'btn btn-small', type: 'button', onClick: () => this.showGrid() }, 'Try again')));
        return;
      }
      this.catalog = r.body;
    }
    const render = () => {
      const q = search.value.trim().toLowerCase();
      const games = this.catalog.games.filter((g) => !q || String(g.name || '').toLowerCase().includes(q) || slugOf(g).includes(q));
      if (games.length === 0) {
        fill(tiles, h('p', { className: 'cd-none muted', text: 'No games match your search.' }));
        return;
      }
      fill(tiles, games.map((g) => this.tile(g)));
    };
    search.addEventListener('input', render);
    render();
    search.focus();
  }

  tile(g) {
    let why = '';
    if (g.available === false) why = g.unavailableReason || 'Not available on this host';
    else if (g.supported === false) why = 'Not installable from the panel yet';
    const pills = [];
    if (flag(g.is_new) || flag(g.isNew)) pills.push(h('span', { className: 'cd-pill cd-pill-new', text: 'NEW' }));
    if (flag(g.popular)) pills.push(h('span', { className: 'cd-pill cd-pill-popular', text: 'POPULAR' }));
    return h(
      'button',
      {
        type: 'button',
        className: 'cd-game',
        disabled: !!why,
        title: why || g.name,
        dataset: { slug: slugOf(g) },
        onClick: () => this.chooseGame(g),
      },
      gameTile({ gameSlug: g.slug, gameIcon: g.icon, game: g.name }, 'md'),
      h('span', { className: 'cd-game-name', text: g.name || g.slug }),
      g.isSteam ? h('span', { className: 'cd-steam', text: 'Steam' }) : null,
      pills.length ? h('span', { className: 'cd-pills' }, pills) : null,
    );
  }

  chooseGame(g) {
    this.game = g;
    this.form = freshForm(this.catalog);
    this.showForm();
  }

  // --- step 2: the form ---

  showForm() {
    const g = this.game;
    const f = this.form;
    const v = this.setStep(`New ${g.name || 'server'}`);
    const el = (this.el = {});
    const locked = !!f.preview;
    const rows = [];

    el.name = h('input', { type: 'text', value: f.name, maxLength: NAME_MAX, placeholder: g.name || '', attrs: { autocomplete: 'off', 'data-field': 'name' } });
    el.name.addEventListener('input', () => (f.name = el.name.value));
    rows.push(field('Name', el.name));

    if (asksForPort(g) || f.portShown) {
      el.port = h('input', { type: 'text', value: f.port, inputMode: 'numeric', maxLength: 5, disabled: locked, attrs: { autocomplete: 'off', 'data-field': 'port' } });
      el.port.addEventListener('input', () => {
        const clean = portFieldText(el.port.value);
        if (clean !== el.port.value) el.port.value = clean;
        f.port = clean;
      });
      rows.push(field('Port', el.port, f.portNote ? h('small', { className: 'muted cd-note cd-port-note', text: f.portNote }) : null));
    }

    if (isBot(g)) rows.push(...this.botRows(v));
    if (isMinecraft(g)) rows.push(...this.minecraftRows(v));
    if (isWeb(g)) rows.push(...this.webRows());
    if (isFx(g)) rows.push(...this.fxRows());

    if (!isBot(g)) {
      el.path = h('input', { type: 'text', value: f.path, readOnly: true, attrs: { 'data-field': 'path', 'aria-label': 'Install folder' } });
      const browse = h('button', { type: 'button', className: 'btn', disabled: locked, onClick: () => this.showBrowser() }, icon('folder'), 'Browse');
      rows.push(h('div', { className: 'field cd-field' }, h('span', { text: 'Install folder' }), h('div', { className: 'cd-path' }, el.path, browse)));
    }

    el.error = h('p', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
    el.submit = h('button', { type: 'submit', className: 'btn btn-primary' }, f.preview ? 'Import server' : 'Create server');
    const back = h('button', { type: 'button', className: 'btn', onClick: () => this.showGrid() }, icon('back'), 'Games');
    const form = h(
      'form',
      { className: 'cd-form', noValidate: true },
      h('div', { className: 'cd-form-head' }, gameTile({ gameSlug: g.slug, gameIcon: g.icon, game: g.name }, 'md'), h('div', {}, h('strong', { text: g.name }), g.isSteam ? h('span', { className: 'cd-steam', text: 'Steam' }) : null)),
      h('div', { className: 'cd-fields' }, rows),
      el.error,
      h('div', { className: 'cd-actions' }, back, el.submit),
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit(v);
    });
    fill(this.body, form);

    if (!isBot(g) && !f.path) this.suggestFolder();
    if (!isBot(g) && !asksForPort(g) && !f.portChecked && !f.preview) this.suggestPort(v);
    if (isMinecraft(g) && !f.modpack) this.loadVersions();
    el.name.focus();
  }

  formError(text) {
    if (!this.el?.error) return;
    this.el.error.textContent = text;
    this.el.error.hidden = !text;
  }

  // The default folder at once, then the panel's free variant of it unless the user chose one.
  async suggestFolder() {
    const f = this.form;
    const g = this.game;
    const first = defaultFolder(this.catalog, g);
    f.path = first;
    f.pathExplicit = false;
    if (this.el.path) this.el.path.value = first;
    const r = await request(`/api/create/suggest-path?slug=${encodeURIComponent(slugOf(g))}`, { timeoutMs: LOAD_TIMEOUT_MS });
    if (this.form !== f || f.path !== first || f.pathExplicit) return;
    if (!r.ok || !r.body || typeof r.body.path !== 'string' || !r.body.path) return;
    f.path = r.body.path;
    if (this.el.path) this.el.path.value = f.path;
  }

  // A game with a port of its own: when a server of this PC already has that port, the form
  // shows the port field with the next free one.
  async suggestPort(v) {
    const f = this.form;
    const g = this.game;
    f.portChecked = true;
    const s = await freePort(g);
    if (this.form !== f || f.preview || !s) return;
    f.port = String(s.port);
    f.portShown = true;
    f.portNote = portNote(s);
    // On another step (the folder browser) the form shows it when it comes back.
    if (v === this.view) this.showForm();
  }

  botRows(v) {
    const f = this.form;
    const rows = [];
    if (!this.catalog.discordConnected) {
      rows.push(
        h(
          'div',
          { className: 'cd-warning', attrs: { role: 'note' } },
          icon('alert'),
          h('span', { text: 'Connect your Discord account first: Settings → Integrations → Discord.' }),
          h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.openSettings() }, 'Open settings'),
        ),
      );
    }
    const token = h('input', { type: 'password', value: f.botToken, attrs: { autocomplete: 'off', 'data-field': 'botToken', spellcheck: 'false' } });
    const who = h('div', { className: 'cd-bot', attrs: { 'aria-live': 'polite' } });
    this.el.bot = who;
    if (f.botName) this.showBot(f.botName, f.botAvatar);
    let timer = null;
    token.addEventListener('input', () => {
      f.botToken = token.value;
      f.botName = '';
      f.botAvatar = '';
      clear(who);
      this.cancelLater(timer);
      const t = token.value.trim();
      if (t.length < BOT_TOKEN_MIN) return;
      timer = this.later(() => this.identifyBot(v, t), BOT_LOOKUP_DELAY_MS);
    });
    rows.push(field('Bot token', token, who));
    return rows;
  }

  async identifyBot(v, token) {
    const res = await this.lookupBot(token);
    if (res.stale || v !== this.view || this.form.botToken.trim() !== token) return;
    const r = res.value;
    if (!r.ok || !r.body || typeof r.body.name !== 'string') {
      fill(this.el.bot, h('span', { className: 'cd-bot-error', text: errorText(r, 'Discord could not identify this bot.') }));
      return;
    }
    this.form.botName = r.body.name;
    this.form.botAvatar = typeof r.body.avatar === 'string' ? r.body.avatar : '';
    this.showBot(this.form.botName, this.form.botAvatar);
    if (!this.form.name.trim()) {
      this.form.name = [...this.form.botName].slice(0, NAME_MAX).join('');
      this.el.name.value = this.form.name;
    }
  }

  showBot(name, avatar) {
    fill(this.el.bot, picture(avatar, 'cd-bot-avatar'), h('span', { className: 'cd-bot-name', text: name }));
  }

  minecraftRows(v) {
    const f = this.form;
    const rows = [];
    const pack = h('div', { className: 'cd-modpack' });
    if (f.modpack) {
      const m = f.modpack;
      fill(
        pack,
        picture(m.icon, 'cd-pack-icon'),
        h('div', { className: 'cd-pack-text' }, h('strong', { text: m.name }), h('small', { className: 'muted', text: `${m.source === 'curseforge' ? 'CurseForge' : 'Modrinth'} modpack` })),
        h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.packs.open() }, 'Change'),
        h(
          'button',
          {
            type: 'button',
            className: 'btn btn-small',
            onClick: () => {
              f.modpack = null;
              this.showForm();
            },
          },
          'Remove',
        ),
      );
      rows.push(h('div', { className: 'field cd-field' }, h('span', { text: 'Modpack' }), pack));
      return rows;
    }
    const loaders = Array.isArray(this.catalog.loaders) ? this.catalog.loaders : [];
    const loader = h(
      'select',
      { attrs: { 'data-field': 'loader' } },
      (loaders.length ? loaders : [{ tag: 'vanilla', name: 'Vanilla' }]).map((l) => h('option', { value: l.tag, text: l.name || l.tag, selected: l.tag === f.loader })),
    );
    const card = () => loaders.find((l) => l.tag === f.loader);
    const extras = h('div', { className: 'cd-switches' });
    const drawSwitches = () => {
      const parts = [];
      if (card()?.prerelease) {
        parts.push(
          checkbox('Pre-releases', f.prerelease, (on) => {
            f.prerelease = on;
            this.loadVersions();
          }),
        );
      }
      if (CROSSPLAY_LOADERS.includes(f.loader)) {
        parts.push(checkbox('Cross-play', f.crossplay, (on) => (f.crossplay = on), { hint: 'Bedrock players can join (Geyser and Floodgate).' }));
      }
      fill(extras, parts);
    };
    loader.addEventListener('change', () => {
      f.loader = loader.value;
      if (!card()?.prerelease) f.prerelease = false;
      drawSwitches();
      this.loadVersions();
    });
    drawSwitches();
    this.el.version = h('select', { disabled: true, attrs: { 'data-field': 'version' } }, h('option', { value: '', text: 'Loading versions…' }));
    this.el.version.addEventListener('change', () => (f.version = this.el.version.value));
    this.el.versionNote = h('small', { className: 'muted cd-note', hidden: true });
    rows.push(h('div', { className: 'cd-row' }, field('Loader', loader), field('Version', this.el.version, this.el.versionNote)));
    rows.push(extras);
    rows.push(h('div', { className: 'cd-modpack cd-modpack-empty' }, h('span', { className: 'muted', text: 'Or start from a modpack of Modrinth or CurseForge.' }), h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.packs.open() }, 'Install a modpack')));
    return rows;
  }

  async loadVersions() {
    const f = this.form;
    const select = this.el.version;
    if (!select) return;
    select.disabled = true;
    fill(select, h('option', { value: '', text: 'Loading versions…' }));
    this.el.versionNote.hidden = true;
    const res = await this.lookupVersions(f.loader, f.prerelease);
    if (res.stale || this.form !== f || this.el.version !== select) return;
    const r = res.value;
    const list = r.ok && r.body && Array.isArray(r.body.versions) ? r.body.versions.filter((x) => x && typeof x.value === 'string') : null;
    if (!list || list.length === 0) {
      fill(select, h('option', { value: '', text: 'No versions' }));
      f.version = '';
      this.el.versionNote.textContent = list ? 'No versions for this loader.' : errorText(r, 'Failed to load versions.');
      this.el.versionNote.hidden = false;
      return;
    }
    if (!list.some((x) => x.value === f.version)) f.version = list[0].value;
    fill(select, list.map((x) => h('option', { value: x.value, text: x.label || x.value, selected: x.value === f.version })));
    select.value = f.version;
    select.disabled = false;
  }

  webRows() {
    const f = this.form;
    const frameworks = Array.isArray(this.catalog.frameworks) ? this.catalog.frameworks : [];
    const hint = h('small', { className: 'muted cd-note' });
    const describe = () => {
      const card = frameworks.find((x) => x.tag === f.webFramework);
      hint.textContent = card?.description || 'Development web server.';
    };
    const select = h(
      'select',
      { attrs: { 'data-field': 'webFramework' } },
      (frameworks.length ? frameworks : [{ tag: 'php', name: 'PHP' }]).map((x) => h('option', { value: x.tag, text: x.name || x.tag, selected: x.tag === f.webFramework })),
    );
    select.addEventListener('change', () => {
      f.webFramework = select.value;
      describe();
    });
    describe();
    return [field('Framework', select, hint)];
  }

  fxRows() {
    const g = this.game;
    const f = this.form;
    const locked = !!f.preview;
    const rows = [];
    if (f.preview) {
      rows.push(h('div', { className: 'cd-import' }, icon('download'), h('span', { text: f.preview.summary || `Importing ${f.preview.rootPath || f.path}` })));
    } else {
      const key = h('input', { type: 'password', value: f.cfxKey, attrs: { autocomplete: 'off', 'data-field': 'cfxKey', spellcheck: 'false' } });
      key.addEventListener('input', () => (f.cfxKey = key.value));
      rows.push(field('CFX licence key (optional)', key));
    }
    const switches = [];
    if (hasFxEdition(g)) switches.push(checkbox('Enhanced', f.enhanced, (on) => (f.enhanced = on), { disabled: locked }));
    switches.push(checkbox('txAdmin', f.txAdmin, (on) => (f.txAdmin = on), { disabled: locked }));
    rows.push(h('div', { className: 'cd-switches' }, switches));
    if (!locked) {
      rows.push(
        h(
          'div',
          { className: 'cd-modpack cd-modpack-empty' },
          h('span', { className: 'muted', text: 'Already have a server folder? Import it instead.' }),
          h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.startImport() }, 'Import'),
        ),
      );
    }
    return rows;
  }

  // --- submitting ---

  async submit(v) {
    const g = this.game;
    const f = this.form;
    this.formError('');
    if (isBot(g)) {
      if (!this.catalog.discordConnected) {
        this.askDiscord();
        return;
      }
      const token = f.botToken.trim();
      if (!token) {
        this.formError('Enter your bot token.');
        return;
      }
      this.el.submit.disabled = true;
      this.el.submit.classList.add('busy');
      const res = await this.lookupBot(token);
      if (v !== this.view) return;
      this.el.submit.disabled = false;
      this.el.submit.classList.remove('busy');
      if (res.stale) return;
      const r = res.value;
      if (!r.ok || !r.body || typeof r.body.name !== 'string') {
        this.formError(errorText(r, 'Discord could not identify this bot.'));
        return;
      }
      f.botName = r.body.name;
    }
    const frameworks = Array.isArray(this.catalog.frameworks) ? this.catalog.frameworks : [];
    const prepared = prepareCreate(g, f, { defaultFramework: frameworks[0]?.tag || 'php' });
    if (prepared.error) {
      this.formError(prepared.error);
      return;
    }
    // A folder the owner chose may have filled up since: refused here, not after the install began.
    if (prepared.body.pathExplicit && !prepared.body.importExisting) {
      this.el.submit.disabled = true;
      const problem = await folderProblem(prepared.body.path);
      if (v !== this.view) return;
      this.el.submit.disabled = false;
      if (problem) {
        this.formError(problem);
        return;
      }
    }
    this.install(prepared.body);
  }

  askDiscord() {
    if (!this.discordBox) {
      this.discordBox = h(
        'dialog',
        { className: 'cd-dialog cd-small', attrs: { 'aria-labelledby': 'cd-discord-title' } },
        h(
          'div',
          { className: 'cd-card cd-small-card' },
          h('h2', { id: 'cd-discord-title', text: 'Connect Discord first' }),
          h('p', { text: 'A Discord bot server needs your Discord account linked to Kestrova. Link it in the account settings, then come back.' }),
          h(
            'div',
            { className: 'cd-actions' },
            h('button', { type: 'button', className: 'btn', onClick: () => this.discordBox.close() }, 'Cancel'),
            h('button', { type: 'button', className: 'btn btn-primary', onClick: () => this.openSettings() }, 'Open settings'),
          ),
        ),
      );
      document.body.append(this.discordBox);
    }
    this.discordBox.showModal();
  }

  openSettings() {
    this.discordBox?.close();
    this.close();
    this.onOpenSettings();
  }

  // --- folders ---

  // The in-page folder browser. mode "new": a new folder named inside the one shown becomes
  // the install folder; mode "pick": the folder shown is the answer.
  showBrowser({ mode = 'new', title = 'Install folder', start = null, onPick = null, onCancel = null } = {}) {
    const f = this.form;
    const g = this.game;
    const v = this.setStep(title);
    let first = start;
    if (first === null) first = f.path ? parentFolder(f.path) : (isFx(g) ? this.catalog.fxDefaultBase : this.catalog.defaultBase) || '';
    const cancel = onCancel || (() => this.showForm());
    this.leaveBrowser = cancel;
    folderBrowser(this.body, {
      mode,
      start: first,
      leaf: f.pathExplicit && f.path ? f.path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() : `${slugOf(g)}-server`,
      isCurrent: () => v === this.view && this.form === f,
      onCancel: cancel,
      onChoose: async (path) => {
        if (onPick) {
          onPick(path);
          return '';
        }
        const problem = await folderProblem(path);
        if (problem) return problem;
        if (this.form !== f) return '';
        f.path = path;
        f.pathExplicit = true;
        this.showForm();
        return '';
      },
    });
  }

  // An existing folder: the host's own dialog where it can open one, else the in-page browser.
  // Resolves to {path}, {cancelled: true} or {error}.
  async chooseExisting(title, start) {
    if (this.catalog.nativeFolderPicker) {
      const r = await request('/api/create/pick-folder', { method: 'POST', body: { path: start || '' }, headers: { 'X-Native-Folder-Picker': '1' } });
      if (r.ok && r.body) {
        if (r.body.cancelled || typeof r.body.path !== 'string' || !r.body.path) return { cancelled: true };
        return { path: r.body.path };
      }
      if (r.status === 401 || r.status === 409) return { error: errorText(r, "Can't open folder") };
    }
    return new Promise((resolve) => {
      this.showBrowser({ mode: 'pick', title, start: start || '', onPick: (path) => resolve({ path }), onCancel: () => resolve({ cancelled: true }) });
    });
  }

  async startImport() {
    const f = this.form;
    const picked = await this.chooseExisting('Existing server folder', f.pathExplicit ? f.path : '');
    if (this.form !== f) return;
    if (!picked.path) {
      this.showForm();
      if (picked.error) this.formError(picked.error);
      return;
    }
    this.preview(picked.path, '');
  }

  async preview(path, artifactPath) {
    const f = this.form;
    const g = this.game;
    this.showForm();
    const v = this.view;
    this.el.submit.disabled = true;
    this.el.submit.classList.add('busy');
    const r = await request('/api/create/import-preview', { method: 'POST', body: { slug: slugOf(g), path, artifactPath }, timeoutMs: LOAD_TIMEOUT_MS });
    if (v !== this.view || this.form !== f) return;
    this.el.submit.disabled = false;
    this.el.submit.classList.remove('busy');
    if (r.ok && r.body && r.body.needsRuntime && !artifactPath) {
      const runtime = await this.chooseExisting('Folder with the FXServer artifacts', '');
      if (this.form !== f) return;
      if (!runtime.path) {
        this.showForm();
        if (runtime.error) this.formError(runtime.error);
        return;
      }
      this.preview(path, runtime.path);
      return;
    }
    if (!r.ok || !r.body || r.body.ok !== true) {
      this.formError(errorText(r, 'Failed to inspect the existing server.'));
      return;
    }
    const p = r.body;
    f.preview = p;
    f.path = typeof p.rootPath === 'string' && p.rootPath ? p.rootPath : path;
    f.pathExplicit = true;
    f.artifactPath = artifactPath || (typeof p.artifactPath === 'string' ? p.artifactPath : '');
    f.enhanced = !!p.enhanced;
    f.txAdmin = !!p.profile;
    if (Number(p.port) > 0) f.port = String(p.port);
    this.showForm();
  }

  // --- step 3: the install ---

  async install(body) {
    const g = this.game;
    const f = this.form;
    this.installing = true;
    const v = this.setStep(`Creating ${body.name}`);
    const bar = h('div', { className: 'cd-bar-fill' });
    const track = h('div', { className: 'cd-bar', attrs: { role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0, 'aria-label': 'Install progress' } }, bar);
    const pct = h('span', { className: 'cd-pct', text: '0%' });
    const phase = h('p', { className: 'cd-phase', text: 'Starting…', attrs: { 'aria-live': 'polite' } });
    const elapsed = h('span', { className: 'cd-elapsed muted' });
    const actions = h('div', { className: 'cd-actions', hidden: true });
    fill(
      this.body,
      h(
        'div',
        { className: 'cd-install' },
        h('div', { className: 'cd-form-head' }, gameTile({ gameSlug: g.slug, gameIcon: g.icon, game: g.name }, 'md'), h('div', {}, h('strong', { className: 'cd-install-name', text: body.name }), h('small', { className: 'muted', text: installSummary(g, f, this.catalog.loaders) }))),
        phase,
        track,
        h('div', { className: 'cd-bar-facts' }, pct, elapsed),
        actions,
      ),
    );
    const paint = (value) => {
      const p = Math.round(value);
      bar.style.width = `${p}%`;
      track.setAttribute('aria-valuenow', String(p));
      pct.textContent = `${p}%`;
    };
    const began = Date.now();
    this.elapsedTimer = setInterval(() => (elapsed.textContent = elapsedText(Date.now() - began)), ELAPSED_TICK_MS);
    const finish = (ok, text) => {
      clearInterval(this.elapsedTimer);
      this.elapsedTimer = null;
      phase.textContent = text;
      phase.classList.toggle('cd-failed', !ok);
      phase.classList.toggle('cd-done', ok);
    };
    const fail = (text) => {
      if (v !== this.view) return;
      finish(false, `Failed: ${text}`);
      this.installing = false;
      this.closeBtn.disabled = false;
      this.dialog.classList.remove('is-installing');
      fill(actions, h('button', { type: 'button', className: 'btn', onClick: () => this.showForm() }, icon('back'), 'Back to form'));
      actions.hidden = false;
    };

    let res = null;
    try {
      res = await fetch('/api/create/server', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    } catch {
      res = null;
    }
    if (v !== this.view) return;
    if (!res || !res.ok || !res.body) {
      let text = '';
      try {
        const j = res ? await res.json() : null;
        if (j && typeof j.error === 'string') text = j.error.trim();
      } catch {
        text = '';
      }
      fail(text || 'Create failed.');
      return;
    }
    const stream = new ProgressStream();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (v !== this.view) return;
        if (done) break;
        if (stream.push(decoder.decode(value, { stream: true }))) {
          paint(stream.pct);
          if (stream.phase) phase.textContent = stream.phase;
        }
      }
      stream.push(decoder.decode());
    } catch {
      // A broken stream ends like one without its last line.
    }
    stream.end();
    if (v !== this.view) return;
    paint(stream.pct);
    const done = stream.done;
    if (!done || done.ok !== true) {
      fail((done && typeof done.error === 'string' && done.error.trim()) || 'Install failed.');
      return;
    }
    paint(100);
    finish(true, 'Done! Server created.');
    const name = (typeof done.name === 'string' && done.name) || body.name;
    const warning = typeof done.warning === 'string' ? done.warning.trim() : '';
    if (warning) toast(warning, 'warn');
    else toast(`Server “${name}” created`, 'ok');
    const id = Number(done.serverId) > 0 ? Number(done.serverId) : 0;
    this.later(() => {
      this.installing = false;
      this.close();
      this.onCreated(id);
    }, CLOSE_AFTER_MS);
  }
}
