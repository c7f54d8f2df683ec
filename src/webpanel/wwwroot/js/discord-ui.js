// What every Discord bot editor shares: the guild picker, the guild's channels, roles and
// emojis, the bot's configuration with one module edited in place and saved whole, form fields
// bound to the module's keys, and the message editor (plain text or an embed).
import { errorText, request } from './api.js';
import { fill, h, icon } from './dom.js';
import { toast } from './ui.js';
import { guildKey } from './discord-logic.js';

const STYLESHEET = '/discord-view.css';
export const PLACEHOLDER_HELP = 'Placeholders: {user}, {user.name}, {server}, {memberCount}';

function ensureStyles() {
  if (typeof document === 'undefined' || document.querySelector(`link[href="${STYLESHEET}"]`)) return;
  document.head.append(h('link', { rel: 'stylesheet', href: STYLESHEET }));
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// --- Fields bound to a key of an object ---

let labelSeq = 0;

// The control's name is the label's text alone (not also the value it shows).
export function labeled(label, control, help = '') {
  const id = `dc-label-${++labelSeq}`;
  const input = control.matches('input, select, textarea') ? control : control.querySelector('input, select, textarea');
  input?.setAttribute('aria-labelledby', id);
  return h('label', { className: 'dc-field' }, h('span', { className: 'dc-label', id, text: label }), control, help ? h('span', { className: 'muted dc-help', text: help }) : null);
}

export function textField(obj, key, label, { placeholder = '', multiline = false, maxLength = 0, help = '' } = {}) {
  const props = { className: multiline ? 'cfg-input dc-textarea' : 'cfg-input', value: String(obj[key] ?? ''), attrs: { placeholder } };
  if (maxLength > 0) props.maxLength = maxLength;
  const input = multiline ? h('textarea', { ...props, rows: 3 }) : h('input', { type: 'text', ...props });
  input.addEventListener('input', () => {
    obj[key] = input.value;
  });
  return labeled(label, input, help);
}

export function numberField(obj, key, label, { min = 0, max = 1e9, fallback = 0 } = {}) {
  const input = h('input', { type: 'number', className: 'cfg-input dc-number', value: String(obj[key] ?? fallback), min, max });
  input.addEventListener('input', () => {
    const n = Math.trunc(Number(input.value));
    obj[key] = Number.isFinite(n) ? Math.min(max, Math.max(min, n)) : fallback;
  });
  return labeled(label, input);
}

export function checkField(obj, key, label, onChange = null) {
  const box = h('input', { type: 'checkbox', checked: obj[key] === true });
  box.addEventListener('change', () => {
    obj[key] = box.checked;
    onChange?.(box.checked);
  });
  return h('label', { className: 'dc-check' }, box, h('span', { text: label }));
}

// options: [{value, label}]; `none` adds an empty choice with that text.
export function selectField(obj, key, label, options, { none = '', onChange = null } = {}) {
  const current = String(obj[key] ?? '');
  const list = none !== '' ? [{ value: '', label: none }, ...options] : options;
  if (current && !list.some((o) => o.value === current)) list.push({ value: current, label: `${current} (not found)` });
  const select = h('select', { className: 'cfg-input' }, list.map((o) => h('option', { value: o.value, text: o.label, selected: o.value === current })));
  select.addEventListener('change', () => {
    obj[key] = select.value;
    onChange?.(select.value);
  });
  return labeled(label, select);
}

// A list of ids picked from `options` (several at once).
export function multiField(obj, key, label, options) {
  const chosen = new Set(Array.isArray(obj[key]) ? obj[key].map(String) : []);
  const list = [...options];
  for (const id of chosen) if (!list.some((o) => o.value === id)) list.push({ value: id, label: `${id} (not found)` });
  const select = h('select', { className: 'cfg-input dc-multi', multiple: true, size: Math.min(6, Math.max(3, list.length)) },
    list.map((o) => h('option', { value: o.value, text: o.label, selected: chosen.has(o.value) })));
  select.addEventListener('change', () => {
    obj[key] = [...select.selectedOptions].map((o) => o.value);
  });
  return labeled(label, select, list.length ? 'Ctrl or Cmd + click picks several.' : 'Nothing to choose in this server.');
}

// A Unicode emoji or one of the guild's, offered by name.
export function emojiField(obj, key, label, emojis) {
  const listId = `dc-emojis-${Math.random().toString(36).slice(2)}`;
  const input = h('input', { type: 'text', className: 'cfg-input dc-emoji', value: String(obj[key] ?? ''), attrs: { list: listId, placeholder: '😀 or name:id' } });
  input.addEventListener('input', () => {
    obj[key] = input.value.trim();
  });
  const datalist = h('datalist', { id: listId }, (emojis || []).map((e) => h('option', { value: e.token, text: `:${e.name}:` })));
  return labeled(label, h('span', { className: 'dc-emoji-wrap' }, input, datalist));
}

export const channelOptions = (list) => list.map((c) => ({ value: c.id, label: c.type === 4 ? c.name : `#${c.name}` }));
export const roleOptions = (list) => list.map((r) => ({ value: r.id, label: `@${r.name}` }));

// Rows that can be added and removed; render(item, index) gives one row's fields.
export function listEditor(items, { render, make, addLabel, empty = 'None yet.', max = 0 }) {
  const box = h('div', { className: 'dc-list' });
  const draw = () => {
    const rows = items.map((item, i) =>
      h('div', { className: 'dc-row' },
        h('div', { className: 'dc-row-fields' }, render(item, i)),
        h('button', {
          type: 'button',
          className: 'icon-btn dc-remove',
          attrs: { 'aria-label': 'Remove', title: 'Remove' },
          onClick: () => {
            items.splice(i, 1);
            draw();
          },
        }, icon('close'))));
    const add = h('button', { type: 'button', className: 'btn btn-small', text: addLabel, disabled: max > 0 && items.length >= max });
    add.addEventListener('click', () => {
      items.push(make());
      draw();
    });
    fill(box, rows.length ? rows : h('p', { className: 'muted', text: empty }), add);
  };
  draw();
  return box;
}

// The module's list under `key`, made an array when it is not one.
export function arrayOf(obj, key) {
  if (!Array.isArray(obj[key])) obj[key] = [];
  return obj[key];
}

// The object under `key`, made one when it is not.
export function objectOf(obj, key) {
  if (!obj[key] || typeof obj[key] !== 'object' || Array.isArray(obj[key])) obj[key] = {};
  return obj[key];
}

// --- The message editor ---

export function newMessage(content = '') {
  return { type: 'text', content };
}

// Edits a message record in place: its kind, text and embed.
export function messageEditor(msg, label, { help = PLACEHOLDER_HELP } = {}) {
  if (msg.type !== 'embed') msg.type = 'text';
  const box = h('fieldset', { className: 'dc-message' });
  const embedBox = h('div', { className: 'dc-embed' });
  const drawEmbed = () => {
    if (msg.type !== 'embed') {
      fill(embedBox);
      return;
    }
    const e = objectOf(msg, 'embed');
    if (!e.color) e.color = '#5865F2';
    const color = h('input', { type: 'color', className: 'dc-color', value: /^#[0-9a-fA-F]{6}$/.test(e.color) ? e.color : '#5865F2' });
    color.addEventListener('input', () => {
      e.color = color.value;
    });
    fill(embedBox,
      textField(e, 'title', 'Title', { maxLength: 256 }),
      textField(e, 'description', 'Description', { multiline: true, maxLength: 4096 }),
      labeled('Colour', color),
      h('div', { className: 'dc-grid' },
        textField(e, 'authorName', 'Author name'),
        textField(e, 'authorIconUrl', 'Author icon URL'),
        textField(e, 'footerText', 'Footer text'),
        textField(e, 'footerIconUrl', 'Footer icon URL'),
        textField(e, 'thumbnailUrl', 'Thumbnail URL'),
        textField(e, 'imageUrl', 'Image URL')),
      checkField(e, 'timestamp', 'Show the time of posting'),
      h('div', { className: 'dc-sub' }, h('span', { className: 'dc-label', text: 'Fields' }),
        listEditor(arrayOf(e, 'fields'), {
          render: (f) => [textField(f, 'name', 'Name'), textField(f, 'value', 'Value'), checkField(f, 'inline', 'Inline')],
          make: () => ({ name: '', value: '', inline: false }),
          addLabel: 'Add field',
          empty: 'No fields.',
          max: 25,
        })));
  };
  const kind = h('select', { className: 'cfg-input dc-kind' },
    h('option', { value: 'text', text: 'Plain text', selected: msg.type === 'text' }),
    h('option', { value: 'embed', text: 'Embed', selected: msg.type === 'embed' }));
  kind.addEventListener('change', () => {
    msg.type = kind.value;
    drawEmbed();
  });
  box.append(h('legend', { text: label }), labeled('Kind', kind), textField(msg, 'content', 'Text', { multiline: true, maxLength: 2000, help }), embedBox);
  drawEmbed();
  return box;
}

// --- One editor page ---

// A bot editor: the guild picker on top, then what render() draws for the loaded guild.
// Subclasses set `title` and `moduleName`, and draw with this.data (channels, roles, emojis)
// and this.module() (the module's object, changed in place and saved whole with save()).
export class BotSection {
  constructor(root, detail, { title, moduleName, intro = '' }) {
    ensureStyles();
    this.id = detail.id;
    this.moduleName = moduleName;
    this.closed = false;
    this.data = { channels: [], roles: [], emojis: [] };
    this.guild = '';
    this.headBox = h('div', { className: 'dc-guild' });
    this.bodyBox = h('div', { className: 'dc-body' }, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
    this.page = h('div', { className: 'section-page dc-page', dataset: { botSection: moduleName } },
      h('div', { className: 'dc-stack' },
        h('div', { className: 'dc-title' }, h('h2', { text: title }), intro ? h('p', { className: 'muted', text: intro }) : null),
        this.headBox, this.bodyBox));
    root.append(this.page);
    this.start();
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/${path}`, options);
  }

  // The module edited here, as an object of the configuration.
  module() {
    return objectOf(this.config.modules, this.moduleName);
  }

  async start() {
    const [guilds, config] = await Promise.all([this.api('discord'), this.api('bot/config')]);
    if (this.closed) return;
    if (!config.ok || !config.body || typeof config.body !== 'object') {
      fill(this.bodyBox, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(config, 'Could not load the bot settings.') }));
      return;
    }
    const asObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
    this.config = { modules: asObject(config.body.modules) };
    const g = guilds.ok && guilds.body && guilds.body.connected ? guilds.body : null;
    this.guilds = g && Array.isArray(g.guilds) ? g.guilds : [];
    this.appId = g && typeof g.appId === 'string' ? g.appId : '';
    const saved = storage()?.getItem(guildKey(this.id)) || '';
    const here = this.guilds.find((x) => x.botIn) || this.guilds[0];
    this.guild = saved || (here ? here.id : '');
    this.drawGuildPicker();
    await this.loadGuild();
  }

  drawGuildPicker() {
    const apply = (id) => {
      this.guild = String(id || '').trim();
      try {
        storage()?.setItem(guildKey(this.id), this.guild);
      } catch {
        // A private window keeps the choice for this page only.
      }
      this.loadGuild();
    };
    let control;
    if (this.guilds.length) {
      const known = this.guilds.some((x) => x.id === this.guild);
      control = h('select', { className: 'cfg-input', id: `dc-guild-${this.moduleName}` },
        !known ? h('option', { value: this.guild, text: this.guild ? `${this.guild}` : 'Choose a server', selected: true }) : null,
        this.guilds.map((x) => h('option', { value: x.id, text: x.botIn ? x.name : `${x.name} (bot not added)`, selected: x.id === this.guild })));
      control.addEventListener('change', () => apply(control.value));
    } else {
      const input = h('input', { type: 'text', className: 'cfg-input', value: this.guild, attrs: { placeholder: 'Server ID', inputmode: 'numeric' } });
      const load = h('button', { type: 'button', className: 'btn btn-small', text: 'Load' });
      load.addEventListener('click', () => apply(input.value));
      control = h('span', { className: 'dc-inline' }, input, load);
    }
    this.guildNote = h('p', { className: 'muted dc-note', attrs: { role: 'status' } });
    fill(this.headBox, labeled('Discord server', control), this.guildNote,
      this.guilds.length ? null : h('p', { className: 'muted', text: 'Link your Discord account under Settings → Integrations to pick a server from a list.' }));
  }

  async loadGuild() {
    const guild = this.guild;
    if (guild) {
      fill(this.bodyBox, h('div', { className: 'spinner', attrs: { role: 'status', 'aria-label': 'Loading' } }));
      const [data, inGuild] = await Promise.all([
        this.api(`bot/data?guildId=${encodeURIComponent(guild)}`),
        this.api(`bot/in-guild?guildId=${encodeURIComponent(guild)}`),
      ]);
      if (this.closed || guild !== this.guild) return;
      const b = data.ok && data.body ? data.body : {};
      this.data = { channels: b.channels || [], roles: b.roles || [], emojis: b.emojis || [] };
      const inside = inGuild.ok && inGuild.body && inGuild.body.inGuild === true;
      this.showGuildNote(inside);
    } else {
      this.data = { channels: [], roles: [], emojis: [] };
      this.guildNote.textContent = 'Choose the Discord server to set up; its channels and roles fill the lists below.';
    }
    this.draw();
  }

  showGuildNote(inside) {
    fill(this.guildNote);
    if (inside) {
      this.guildNote.textContent = `${this.data.channels.length} channels and ${this.data.roles.length} roles loaded.`;
      return;
    }
    this.guildNote.append('The bot is not in this server yet. ');
    if (this.appId) {
      this.guildNote.append(h('a', {
        href: `https://discord.com/oauth2/authorize?client_id=${encodeURIComponent(this.appId)}&scope=bot%20applications.commands`,
        target: '_blank',
        rel: 'noopener noreferrer',
        text: 'Invite it',
      }));
    }
  }

  draw() {
    if (this.closed) return;
    const saveBtn = h('button', { type: 'button', className: 'btn btn-primary dc-save', text: 'Save' });
    saveBtn.addEventListener('click', () => this.save(saveBtn));
    const parts = this.render();
    fill(this.bodyBox, parts, this.hasSave === false ? null : h('div', { className: 'dc-actions' }, saveBtn));
  }

  // Saves every module (this one changed in place); true on success.
  async save(button = null, { quiet = false } = {}) {
    if (button) button.disabled = true;
    const r = await this.api('bot/config', { method: 'POST', body: { modules: this.config.modules } });
    if (button) button.disabled = false;
    if (this.closed) return false;
    if (!r.ok) {
      toast(errorText(r, 'Could not save the bot settings.'), 'error');
      return false;
    }
    if (!quiet) toast('Saved. The bot picks the change up by itself.', 'ok');
    return true;
  }

  // Posts through the bot; the new message's id, or null (the error shown).
  async send(body) {
    const r = await this.api('bot/send', { method: 'POST', body });
    if (this.closed) return null;
    if (!r.ok || !r.body || typeof r.body.messageId !== 'string') {
      toast(errorText(r, 'Could not send the message.'), 'error');
      return null;
    }
    return r.body.messageId;
  }
}
