// A Palworld server's worlds: the world the server loads, the worlds the game saved on this PC
// (each can be imported into the server; its current worlds are backed up first), and the fix
// that moves a former co-op host's character onto the player id the server gave them.
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { toast } from './ui.js';

const STYLESHEET = '/palworld-view.css';

// The view brings its own styles, once per page.
function ensureStyles() {
  if (typeof document === 'undefined' || document.querySelector(`link[href="${STYLESHEET}"]`)) return;
  document.head.append(h('link', { rel: 'stylesheet', href: STYLESHEET }));
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// "3 players · 1.5 KB · played 12 Mar 2025, 14:05" (the time in the browser's own words).
export function worldFacts(world, locale = undefined) {
  const parts = [plural(Number(world.players) || 0, 'player', 'players'), String(world.sizeText || '')];
  if (typeof world.lastPlayed === 'string' && world.lastPlayed !== '') {
    const when = new Date(world.lastPlayed);
    if (!Number.isNaN(when.getTime())) {
      parts.push(`played ${when.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' })}`);
    }
  }
  return parts.filter((p) => p !== '').join(' · ');
}

// How a candidate for the host's character is offered.
export function candidateLabel(c, locale = undefined) {
  const when = new Date(c.lastWrite);
  if (Number.isNaN(when.getTime())) return c.guid;
  return `${c.guid} (saved ${when.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' })})`;
}

function card(id, title, ...children) {
  return h('section', { className: 'cfg-field settings-card pw-card', id }, h('h2', { text: title }), children);
}

function errorBox(id) {
  return h('div', { className: 'form-error', id, hidden: true, attrs: { role: 'alert' } });
}

function showError(box, reply, fallback) {
  box.textContent = errorText(reply, fallback);
  box.hidden = false;
}

export class PalworldSection {
  constructor(root, detail) {
    ensureStyles();
    this.id = detail.id;
    this.closed = false;
    this.busy = false;
    this.currentBox = h('div', { className: 'pw-current', id: 'pw-current' }, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    this.localBox = h('div', { className: 'pw-worlds', id: 'pw-worlds' });
    this.importError = errorBox('pw-import-error');
    this.notice = h('div', { className: 'inline-notice pw-notice', id: 'pw-import-notice', hidden: true, attrs: { role: 'status' } });
    this.fixBox = h('div', { className: 'pw-hostfix', id: 'pw-hostfix' });
    this.page = h('div', { className: 'section-page' },
      h('div', { className: 'cfg-page settings-page pw-page' },
        card('pw-current-card', 'Server world', this.currentBox),
        card('pw-local-card', 'Worlds on this PC', this.localBox, this.folderForm(), this.importError, this.notice),
        card('pw-hostfix-card', 'Co-op host character', this.fixBox)));
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/palworld/${path}`, options);
  }

  async load() {
    await Promise.all([this.loadWorlds(), this.loadHostFix()]);
  }

  async loadWorlds() {
    const r = await this.api('worlds');
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.worlds)) {
      fill(this.currentBox, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the worlds.') }));
      fill(this.localBox);
      return;
    }
    this.renderCurrent(r.body.current);
    const { worlds, saveRoot } = r.body;
    const where = saveRoot
      ? h('p', { className: 'muted pw-root' }, 'Saved games in ', h('code', { text: saveRoot }))
      : h('p', { className: 'muted pw-root', text: 'Palworld has no saved games on this PC.' });
    if (worlds.length === 0) {
      fill(this.localBox, where, h('p', { className: 'muted pw-empty', text: 'No worlds found. You can still import a world folder by its path below.' }));
      return;
    }
    fill(this.localBox, where, h('ul', { className: 'pw-list' }, worlds.map((w) => this.worldRow(w))));
  }

  renderCurrent(current) {
    if (!current) {
      fill(this.currentBox, h('p', { className: 'muted pw-none', text: 'This server has no world yet. Import one of the worlds on this PC.' }));
      return;
    }
    fill(this.currentBox,
      h('div', { className: 'pw-world-name' }, h('code', { text: current.guid })),
      h('p', { className: 'muted pw-facts', text: worldFacts(current) }));
  }

  worldRow(w) {
    const go = h('button', { className: 'btn btn-small pw-import', type: 'button', text: 'Import' });
    go.addEventListener('click', () => this.importWorld(w.path, go));
    return h('li', { className: 'pw-world', dataset: { guid: w.guid } },
      h('div', { className: 'pw-world-main' },
        h('code', { className: 'pw-world-name', text: w.guid }),
        h('span', { className: 'muted pw-facts', text: worldFacts(w) })),
      go);
  }

  folderForm() {
    const path = h('input', { className: 'cfg-input', id: 'pw-folder', type: 'text', spellcheck: false, attrs: { placeholder: 'A world folder, or the folder above it', 'aria-label': 'World folder' } });
    const go = h('button', { className: 'btn btn-small', type: 'submit', id: 'pw-folder-import', text: 'Import folder' });
    return h('form', {
      className: 'pw-folder',
      onSubmit: (e) => {
        e.preventDefault();
        this.importWorld(path.value, go);
      },
    }, path, go);
  }

  async importWorld(path, button) {
    if (this.busy) return;
    if (!window.confirm('Import this world into the server? The server must be stopped. Its current worlds are backed up first.')) return;
    this.busy = true;
    this.importError.hidden = true;
    this.notice.hidden = true;
    button.disabled = true;
    button.classList.add('busy');
    const r = await this.api('import', { method: 'POST', body: { path } });
    button.disabled = false;
    button.classList.remove('busy');
    this.busy = false;
    if (this.closed) return;
    if (!r.ok || !r.body) {
      showError(this.importError, r, 'Could not import the world.');
      return;
    }
    const b = r.body;
    toast(`World ${b.guid} imported${b.backedUp ? '; the earlier worlds were backed up' : ''}.`, 'success');
    fill(this.notice, h('span', { text: b.warning }));
    this.notice.hidden = !b.warning;
    this.renderCurrent(b.current);
    this.loadHostFix();
  }

  async loadHostFix() {
    const r = await this.api('hostfix');
    if (this.closed) return;
    if (!r.ok || !r.body) {
      fill(this.fixBox, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not check the host character.') }));
      return;
    }
    const s = r.body;
    const about = h('p', { className: 'muted', text: 'In a co-op world the host\u2019s character is bound to the local session. After the host has joined this server once, their character can be moved onto their player id here.' });
    if (!s.available) {
      fill(this.fixBox, about, h('p', { className: 'pw-reason', id: 'pw-hostfix-reason', text: s.reason }));
      return;
    }
    const choice = h('select', { className: 'cfg-input', id: 'pw-hostfix-player' },
      s.candidates.map((c, i) => h('option', { value: c.guid, text: candidateLabel(c), selected: i === 0 })));
    const guilds = h('input', { type: 'checkbox', id: 'pw-hostfix-guilds', checked: true });
    const error = errorBox('pw-hostfix-error');
    const go = h('button', { className: 'btn btn-primary btn-small', type: 'submit', id: 'pw-hostfix-apply', text: 'Move host character' });
    const form = h('form', {
      className: 'pw-hostfix-form',
      onSubmit: async (e) => {
        e.preventDefault();
        if (this.busy) return;
        if (!window.confirm(`Move the co-op host\u2019s character to player ${choice.value}? The server must be stopped. The saves are backed up first.`)) return;
        this.busy = true;
        error.hidden = true;
        go.disabled = true;
        const r2 = await this.api('hostfix', { method: 'POST', body: { guid: choice.value, guildFix: guilds.checked } });
        go.disabled = false;
        this.busy = false;
        if (this.closed) return;
        if (!r2.ok || !r2.body) {
          showError(error, r2, 'Could not move the host character.');
          return;
        }
        const n = Number(r2.body.guildFieldsPatched) || 0;
        toast(`The host character now belongs to ${r2.body.guid}${n > 0 ? ` (${plural(n, 'guild entry', 'guild entries')} updated)` : ''}.`, 'success');
        this.loadHostFix();
      },
    },
    h('label', { className: 'pw-field' }, h('span', { className: 'cfg-label', text: 'The host\u2019s player on this server' }), choice),
    h('label', { className: 'pw-check' }, guilds, 'Also move the host\u2019s guild membership'),
    error, go);
    fill(this.fixBox, about, form);
  }
}
