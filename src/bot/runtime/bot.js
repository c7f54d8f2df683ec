// Kestrova Discord bot runtime. KV_BOT_RUNTIME v15
//
// Kestrova writes this file into every bot folder and starts it with `node bot.js`. It logs in
// with the token from .env, serves what bot-config.json asks for (the web panel saves it; a save
// is picked up by itself), keeps its own data in bot-state.json, and prints every line with the
// "[Kestrova] " prefix, which the server console shows. Kestrova writes its own runtime over
// this file when the tag above is missing or older.
'use strict';

const fs = require('fs');
const path = require('path');

const RUNTIME_VERSION = 15;
const PREFIX = '[Kestrova] ';
const CONFIG_FILE = 'bot-config.json';
const STATE_FILE = 'bot-state.json';
const DEFAULT_COLOR = '#5865F2';
const DEFAULT_AVATAR_URL = 'https://kestrova.com/assets/kestrova-logo-512.png';
const DEVELOPER_PORTAL = 'https://discord.com/developers';
const ZERO_WIDTH_SPACE = '\u200B';
const RELOAD_DELAY_MS = 400;
const GIVEAWAY_TICK_MS = 15000;
const EPHEMERAL_FLAG = 64;
const DEFAULT_CARD_DESCRIPTION = 'Click the button to enter!\n**Winners:** {winners}\n**Ends:** {ends}';

// ---- Small pure helpers ----------------------------------------------------------------------

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function objectOr(v) {
  return isObject(v) ? v : {};
}

function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

function idList(v) {
  return Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined && x !== '').map(String) : [];
}

// Cuts to `max` UTF-16 units (what Discord's limits and the library's checks count) without
// leaving half of a surrogate pair behind.
function cut(text, max) {
  const s = textOf(text);
  if (s.length <= max) return s;
  let out = s.slice(0, max);
  const last = out.charCodeAt(out.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
  return out;
}

// Replaces every placeholder of `values` in one pass, so that a replacement that itself looks
// like a placeholder (a user named "{server}") stays as it is.
function fill(text, values) {
  const keys = Object.keys(values);
  if (!keys.length) return textOf(text);
  const pattern = new RegExp(keys.map((k) => k.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|'), 'g');
  return textOf(text).replace(pattern, (k) => values[k]);
}

function mention(id) {
  return '<@' + id + '>';
}

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

// KEY=value lines of a .env file; blanks around the name and the equals sign are dropped, the
// rest of the line is the value as written.
function parseDotEnv(text) {
  const out = [];
  for (const line of textOf(text).split(/\r?\n/)) {
    const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/.exec(line);
    if (m) out.push([m[1], m[2]]);
  }
  return out;
}

// Variables already in the environment win over the file.
function loadDotEnv(file, env) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return;
  }
  for (const [name, value] of parseDotEnv(text)) {
    if (!Object.prototype.hasOwnProperty.call(env, name)) env[name] = value;
  }
}

function slashName(trigger) {
  let s = textOf(trigger).trim().toLowerCase();
  s = s.replace(/[^a-z0-9_-]/g, '-').replace(/-+/g, '-');
  if (s.startsWith('-')) s = s.slice(1);
  if (s.endsWith('-')) s = s.slice(0, -1);
  return s.slice(0, 32);
}

// A stored emoji as the library's builders take it: "name:id" (or "<:name:id>") is a guild
// emoji, anything else a Unicode one.
function emojiForBuilder(stored) {
  const s = textOf(stored).trim();
  if (!s) return null;
  if (s.includes(':')) return { id: s.slice(s.lastIndexOf(':') + 1).replace(/>/g, '') };
  return { name: s };
}

function withoutVariationSelector(s) {
  return textOf(s).replace(/\uFE0F/g, '');
}

// KESTROVA_DISCORD_API_URL names the REST base with its version ("https://discord.com/api/v10");
// the library wants the two apart.
function discordRestOptions(url) {
  let s = textOf(url).trim();
  while (s.endsWith('/')) s = s.slice(0, -1);
  if (!s) return null;
  const m = /^(.*)\/v(\d+)$/.exec(s);
  return m ? { api: m[1], version: m[2] } : { api: s };
}

function libraryVersion(lib) {
  return textOf(lib && lib.version) || '0';
}

// The ready event is "clientReady" from discord.js 14.22 on.
function readyEventName(lib) {
  const [major, minor] = libraryVersion(lib).split('.').map((n) => parseInt(n, 10) || 0);
  return major > 14 || (major === 14 && minor >= 22) ? 'clientReady' : 'ready';
}

function winnerCount(v) {
  const n = Math.trunc(Number(v));
  return n >= 1 ? n : 1;
}

function durationMinutes(v) {
  const n = Number(v);
  if (!Number.isFinite(n) || n === 0) return 60;
  return Math.max(1, n);
}

// ---- The runtime -----------------------------------------------------------------------------

// Everything that holds state lives here. `options`: dir (the bot folder), lib (discord.js),
// log (prints one line), now, timers, random and fs (the tests replace them).
function createRuntime(options) {
  const dir = options.dir;
  const lib = options.lib || {};
  const log = options.log || ((line) => console.log(line));
  const now = options.now || (() => Date.now());
  const random = options.random || Math.random;
  const timers = options.timers || {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
  };
  const files = options.fs || fs;

  let cfg = { modules: {} };
  // False while the configuration in use came from a file that could not be read: nothing the
  // configuration sets on Discord (commands, avatar, description, presence) is touched then.
  let cfgTrusted = true;
  const state = { giveaways: [], tempChannels: [], ticketCount: 0, processedGiveaways: [] };
  let appliedSignature = '';
  let client = null;
  let ready = false;
  let reloadTimer = null;
  let tickTimer = null;
  let watcher = null;
  const pendingTickets = new Map();
  const giveawaysInFlight = new Set();
  const queues = new Map();

  const say = (text) => log(PREFIX + text);
  const fail = (context, err) => say(context + ' ' + errorText(err));

  // Starts `fn` without waiting; its failure is printed, never left unhandled.
  function spawn(fn, context) {
    Promise.resolve()
      .then(fn)
      .catch((err) => fail(context || 'task failed:', err));
  }

  // Runs `fn` after the previous run of the same kind has finished, so that a reload during a
  // start-up change compares against what that change applied.
  function serial(kind, fn) {
    const next = (queues.get(kind) || Promise.resolve()).then(fn, fn);
    queues.set(kind, next.catch(() => {}));
    return next;
  }

  const mod = (name) => objectOr(cfg.modules[name]);
  const branding = () => objectOr(cfg.branding);

  function colorOf(value) {
    try {
      if (typeof lib.resolveColor === 'function') return lib.resolveColor(value);
    } catch {
      return null;
    }
    const m = /^#?([\da-f]{6})$/i.exec(textOf(value));
    return m ? parseInt(m[1], 16) : null;
  }

  // ---- Configuration and state ----

  function configFailed(reloading, why) {
    if (reloading) {
      say('Could not read ' + CONFIG_FILE + ' (' + why + '); keeping the last good configuration.');
    } else {
      cfg = { modules: {} };
      cfgTrusted = false;
      say('Could not read ' + CONFIG_FILE + ' (' + why + '); slash commands and branding stay as they are ' +
          'until it can be read.');
    }
    return false;
  }

  // At start a missing file is an empty configuration; a file that cannot be read, is empty or
  // holds no JSON object never replaces the configuration in use.
  function loadConfig(reloading) {
    let text;
    try {
      text = files.readFileSync(path.join(dir, CONFIG_FILE), 'utf8');
    } catch (err) {
      if (err && err.code === 'ENOENT' && !reloading) {
        cfg = { modules: {} };
        cfgTrusted = true;
        return true;
      }
      return configFailed(reloading, err && err.code === 'ENOENT' ? 'the file is missing' : errorText(err));
    }
    if (!text.trim()) return configFailed(reloading, 'the file is empty');
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      return configFailed(reloading, errorText(err));
    }
    if (!isObject(parsed)) return configFailed(reloading, 'it holds no JSON object');
    if (!isObject(parsed.modules)) parsed.modules = {};
    cfg = parsed;
    cfgTrusted = true;
    return true;
  }

  function loadState() {
    try {
      const parsed = JSON.parse(files.readFileSync(path.join(dir, STATE_FILE), 'utf8'));
      if (isObject(parsed)) Object.assign(state, parsed);
    } catch {
      // An unreadable state file counts as empty.
    }
    for (const key of ['giveaways', 'tempChannels', 'processedGiveaways']) {
      if (!Array.isArray(state[key])) state[key] = [];
    }
  }

  // Written beside the file and renamed over it, so that neither a crash nor the panel reading
  // at the same moment ever sees half a file (a lost file would post every giveaway again).
  function saveState() {
    const file = path.join(dir, STATE_FILE);
    const temp = path.join(dir, '.kvtmp-' + STATE_FILE);
    const text = JSON.stringify(state, null, 2);
    try {
      files.writeFileSync(temp, text);
      files.renameSync(temp, file);
    } catch {
      try {
        files.writeFileSync(file, text);
      } catch {
        // The next change saves again.
      }
      try {
        files.unlinkSync(temp);
      } catch {
        // Already gone.
      }
    }
  }

  // ---- Messages ----

  function vars(text, member, guild) {
    const user = member ? member.user || member : null;
    return fill(text, {
      '{user}': user ? mention(member.id || user.id) : '',
      '{user.name}': user ? textOf(user.username) : '',
      '{server}': guild ? textOf(guild.name) : '',
      '{memberCount}': guild ? textOf(guild.memberCount) : '',
    });
  }

  // The footer rule of every embed the runtime builds.
  function brandFooter(embed, ownText, ownIcon) {
    let text;
    let icon;
    if (ownText || ownIcon) {
      text = ownText;
      icon = ownIcon;
    } else {
      const b = branding();
      if (b.footerDisabled === true) return embed;
      if (!b.footerText && !b.footerIconUrl) return embed;
      text = textOf(b.footerText);
      icon = textOf(b.footerIconUrl);
    }
    embed.footer = { text: cut(text || ZERO_WIDTH_SPACE, 2048) };
    if (icon) embed.footer.icon_url = icon;
    return embed;
  }

  function buildMessage(record, member, guild) {
    if (!isObject(record)) return null;
    if (record.type === 'embed' && isObject(record.embed)) {
      const e = record.embed;
      const embed = {};
      if (e.title) embed.title = vars(e.title, member, guild);
      if (e.description) embed.description = vars(e.description, member, guild);
      const color = colorOf(e.color || DEFAULT_COLOR);
      if (color !== null) embed.color = color;
      if (e.authorName) {
        embed.author = { name: vars(e.authorName, member, guild) };
        if (e.authorIconUrl) embed.author.icon_url = textOf(e.authorIconUrl);
      }
      brandFooter(embed, e.footerText ? vars(e.footerText, member, guild) : '', textOf(e.footerIconUrl));
      if (e.thumbnailUrl) embed.thumbnail = { url: textOf(e.thumbnailUrl) };
      if (e.imageUrl) embed.image = { url: textOf(e.imageUrl) };
      if (Array.isArray(e.fields)) {
        const fields = [];
        for (const f of e.fields.slice(0, 25)) {
          if (!isObject(f) || !f.name || !f.value) continue;
          const name = vars(f.name, member, guild);
          fields.push({ name, value: vars(f.value, member, guild), inline: f.inline === true });
        }
        if (fields.length) embed.fields = fields;
      }
      if (e.timestamp === true) embed.timestamp = new Date(now()).toISOString();
      const payload = { embeds: [embed] };
      if (record.content) payload.content = vars(record.content, member, guild);
      return payload;
    }
    const content = vars(record.content, member, guild);
    return content ? { content } : null;
  }

  async function sendTo(channel, record, member, guild) {
    const payload = buildMessage(record, member, guild);
    if (!payload) return null;
    try {
      return await channel.send(payload);
    } catch (err) {
      fail('send failed:', err);
      return null;
    }
  }

  function reply(interaction, payload, privately) {
    return interaction.reply(privately ? { ...payload, flags: EPHEMERAL_FLAG } : payload);
  }

  // ---- Members and roles ----

  function hasRole(member, roleId) {
    if (!member || !member.roles) return false;
    if (member.roles.cache) return member.roles.cache.has(roleId);
    return Array.isArray(member.roles) && member.roles.includes(roleId);
  }

  async function memberOf(interaction) {
    const m = interaction.member;
    if (m && m.roles && typeof m.roles.add === 'function') return m;
    return interaction.guild.members.fetch(interaction.user.id);
  }

  // Role changes that would change nothing are not sent.
  async function giveRole(member, roleId) {
    if (!hasRole(member, roleId)) await member.roles.add(roleId);
  }

  async function takeRole(member, roleId) {
    if (hasRole(member, roleId)) await member.roles.remove(roleId);
  }

  // ---- Branding ----

  function applyPresence() {
    if (!ready || !cfgTrusted) return;
    try {
      const status = objectOr(branding().status);
      const types = lib.ActivityType || {};
      const byName = {
        playing: types.Playing ?? 0,
        streaming: types.Streaming ?? 1,
        listening: types.Listening ?? 2,
        watching: types.Watching ?? 3,
        competing: types.Competing ?? 5,
      };
      let activity;
      if (status.text) {
        const known = Object.prototype.hasOwnProperty.call(byName, status.type);
        activity = { name: cut(status.text, 128), type: known ? byName[status.type] : byName.playing };
        if (status.type === 'streaming' && status.url) activity.url = textOf(status.url);
      } else {
        activity = { name: 'Kestrova', type: byName.playing };
      }
      client.user.setPresence({ activities: [activity], status: 'online' });
    } catch (err) {
      fail('presence failed:', err);
    }
  }

  function ensureAbout() {
    return serial('about', async () => {
      if (!ready || !cfgTrusted) return;
      const app = client.application;
      if (!app || typeof app.edit !== 'function') return;
      const wanted = cut(textOf(branding().aboutMe), 400);
      if (wanted === state.appliedAbout) return;
      try {
        await app.edit({ description: wanted });
        state.appliedAbout = wanted;
        saveState();
        say('Bot About Me updated.');
      } catch (err) {
        fail('About Me update failed:', err);
      }
    });
  }

  function ensureAvatar() {
    return serial('avatar', async () => {
      if (!ready || !cfgTrusted) return;
      const wanted = textOf(branding().avatarUrl).trim() || DEFAULT_AVATAR_URL;
      if (wanted === state.appliedAvatar) return;
      try {
        await client.user.setAvatar(wanted);
        state.appliedAvatar = wanted;
        saveState();
        say('Bot avatar updated.');
      } catch (err) {
        fail('Avatar update failed:', err);
      }
    });
  }

  // ---- Slash commands ----

  function commandItems() {
    const items = mod('commands').items;
    return Array.isArray(items) ? items.filter(isObject) : [];
  }

  function commandList() {
    if (mod('commands').enabled === false) return [];
    const out = [];
    const taken = new Set();
    for (const item of commandItems()) {
      if (out.length >= 100) break;
      const name = slashName(item.trigger);
      if (!name || taken.has(name)) continue;
      taken.add(name);
      const fallback = 'Reply with ' + name;
      const description = cut(textOf(item.description || fallback).trim(), 100) || fallback;
      out.push({ name, description, type: 1 });
    }
    return out;
  }

  function syncSlashCommands() {
    return serial('commands', async () => {
      if (!ready || !cfgTrusted) return;
      const list = commandList();
      const signature = JSON.stringify(list);
      if (signature === appliedSignature) return;
      try {
        await Promise.all([...client.guilds.cache.values()].map((guild) => guild.commands.set(list)));
        appliedSignature = signature;
        say('Synced ' + list.length + ' slash command(s).');
      } catch (err) {
        fail('Slash-command sync failed:', err);
      }
    });
  }

  async function onSlashCommand(interaction) {
    const commands = mod('commands');
    const item = commandItems().find((i) => slashName(i.trigger) === interaction.commandName);
    if (!item || commands.enabled === false || !interaction.inGuild()) return;
    const privately = item.ephemeral === true || item.dm === true;
    const channels = idList(item.allowedChannelIds);
    if (channels.length && !channels.includes(interaction.channelId)) {
      await reply(interaction, { content: 'This command is not available in this channel.' }, true);
      return;
    }
    const roles = idList(item.allowedRoleIds);
    if (roles.length && !roles.some((r) => hasRole(interaction.member, r))) {
      await reply(interaction, { content: 'You do not have permission to use this command.' }, true);
      return;
    }
    const adds = idList(item.addRoles);
    const removes = idList(item.removeRoles);
    const member = adds.length || removes.length ? await memberOf(interaction) : interaction.member;
    for (const r of adds) await giveRole(member, r).catch(() => {});
    for (const r of removes) await takeRole(member, r).catch(() => {});
    const payload = buildMessage(item.response, member, interaction.guild);
    await reply(interaction, payload || { content: 'Command completed.' }, privately);
  }

  // ---- Welcome and goodbye ----

  async function onMemberAdd(member) {
    try {
      const w = mod('welcome');
      if (w.enabled !== true) return;
      const guild = member.guild;
      if (w.channelId && w.joinMessage) {
        const channel = guild.channels.cache.get(textOf(w.channelId));
        if (channel) await sendTo(channel, w.joinMessage, member, guild);
      }
      if (w.dm === true && w.dmMessage) {
        const payload = buildMessage(w.dmMessage, member, guild);
        // Members with closed direct messages refuse it.
        if (payload) await member.send(payload).catch(() => {});
      }
      for (const roleId of idList(w.autoRoles)) {
        try {
          await member.roles.add(roleId);
        } catch (err) {
          fail('auto-role failed:', err);
        }
      }
    } catch (err) {
      fail('welcome failed:', err);
    }
  }

  async function onMemberRemove(member) {
    try {
      const g = objectOr(mod('welcome').goodbye);
      if (g.enabled !== true || !g.channelId || !g.message) return;
      const guild = member.guild;
      const channel = guild.channels.cache.get(textOf(g.channelId));
      if (channel) await sendTo(channel, g.message, member, guild);
    } catch (err) {
      fail('goodbye failed:', err);
    }
  }

  // ---- Reaction roles ----

  function panels() {
    const list = mod('reactionRoles').panels;
    return Array.isArray(list) ? list.filter(isObject) : [];
  }

  function pairsOf(panel) {
    return Array.isArray(panel.pairs) ? panel.pairs.filter(isObject) : [];
  }

  function findPanelByMessage(messageId) {
    const posted = (p) => p.postedMessageId && textOf(p.postedMessageId) === messageId;
    return panels().find((p) => posted(p) && p.style !== 'dropdown') || null;
  }

  function pairForReaction(panel, emoji) {
    for (const pair of pairsOf(panel)) {
      const stored = textOf(pair.emoji);
      if (!stored) continue;
      if (emoji.id) {
        if (stored.includes(emoji.id)) return pair;
      } else if (withoutVariationSelector(stored) === withoutVariationSelector(emoji.name)) {
        return pair;
      }
    }
    return null;
  }

  async function applyReactionRole(panel, pair, member, added) {
    const roleId = textOf(pair.roleId);
    if (!added) {
      await takeRole(member, roleId).catch(() => {});
      return;
    }
    if (panel.mode === 'unique') {
      for (const other of pairsOf(panel)) {
        const otherId = textOf(other.roleId);
        if (otherId && otherId !== roleId) await takeRole(member, otherId).catch(() => {});
      }
    }
    try {
      await giveRole(member, roleId);
    } catch (err) {
      say('reaction-role add failed (' + errorText(err) + '). Give the bot "Manage Roles" and move its role ' +
          'ABOVE the roles it assigns.');
    }
  }

  async function onReaction(reaction, user, added) {
    try {
      if (user.bot) return;
      if (reaction.partial) reaction = await reaction.fetch();
      const message = reaction.message;
      const panel = findPanelByMessage(message.id);
      if (!panel) return;
      const pair = pairForReaction(panel, reaction.emoji);
      if (!pair || !pair.roleId) return;
      const member = await message.guild.members.fetch(user.id);
      await applyReactionRole(panel, pair, member, added);
    } catch (err) {
      fail('reaction-role failed:', err);
    }
  }

  async function onRoleMenu(interaction) {
    const panel = panels().find((p) => 'kv_rr_' + p.id === interaction.customId);
    if (!panel) {
      await interaction.deferUpdate();
      return;
    }
    const member = await memberOf(interaction);
    const chosen = new Set(interaction.values || []);
    for (const pair of pairsOf(panel)) {
      const roleId = textOf(pair.roleId);
      if (!roleId) continue;
      if (chosen.has(roleId)) await giveRole(member, roleId).catch(() => {});
      else if (panel.mode !== 'keep') await takeRole(member, roleId).catch(() => {});
    }
    await reply(interaction, { content: '✅ Roles updated.' }, true);
  }

  // ---- Tickets ----

  function firstTopic(tickets) {
    const first = Array.isArray(tickets.options) ? objectOr(tickets.options[0]) : {};
    return textOf(first.label) || 'support';
  }

  function formFields(tickets) {
    if (!Array.isArray(tickets.formFields)) return [];
    return tickets.formFields.filter((f) => isObject(f) && textOf(f.label) !== '').slice(0, 5);
  }

  function modernForms() {
    return typeof lib.LabelBuilder === 'function';
  }

  function dropdownChoices(field) {
    const options = Array.isArray(field.options) ? field.options.slice(0, 25) : [];
    return options.filter((o) => isObject(o) && textOf(o.label) !== '');
  }

  function textInput(field, customId, required, placeholder) {
    const style = lib.TextInputStyle || {};
    const input = new lib.TextInputBuilder()
      .setCustomId(customId)
      .setStyle(field.type === 'paragraph' ? style.Paragraph ?? 2 : style.Short ?? 1)
      .setRequired(required);
    if (placeholder) input.setPlaceholder(cut(placeholder, 100));
    return input;
  }

  function buildTicketFormModal(topic, fields) {
    const tickets = mod('tickets');
    const title = cut(fill(textOf(tickets.formTitle) || 'Ticket: {option}', { '{option}': topic }), 45);
    const modal = new lib.ModalBuilder().setCustomId('kv_ticket_form').setTitle(title);
    const modern = modernForms();
    const labelProto = modern ? lib.LabelBuilder.prototype : {};
    const userSelects = modern && typeof labelProto.setUserSelectMenuComponent === 'function' &&
        typeof lib.UserSelectMenuBuilder === 'function';
    const uploads = modern && typeof labelProto.setFileUploadComponent === 'function' &&
        typeof lib.FileUploadBuilder === 'function';
    fields.forEach((field, i) => {
      const customId = 'kv_tf_' + i;
      const label = cut(field.label, 45);
      const required = field.required !== false;
      const choices = field.type === 'dropdown' ? dropdownChoices(field) : [];
      const placeholder = field.type === 'mention' ? '@username' : textOf(field.placeholder);
      if (!modern) {
        const labels = choices.map((o) => textOf(o.label));
        const hint = labels.length ? 'One of: ' + labels.join(' / ') : placeholder;
        const input = textInput(field, customId, required, hint).setLabel(label);
        modal.addComponents(new lib.ActionRowBuilder().addComponents(input));
        return;
      }
      const row = new lib.LabelBuilder().setLabel(label);
      if (choices.length) {
        const menu = new lib.StringSelectMenuBuilder()
          .setCustomId(customId)
          .setPlaceholder('Make a selection');
        if (typeof menu.setRequired === 'function') menu.setRequired(required);
        for (const option of choices) {
          const text = cut(option.label, 100);
          const choice = new lib.StringSelectMenuOptionBuilder().setLabel(text).setValue(text);
          const emoji = emojiForBuilder(option.emoji);
          if (emoji) {
            try {
              choice.setEmoji(emoji);
            } catch {
              // An emoji the library refuses is left out.
            }
          }
          menu.addOptions(choice);
        }
        row.setStringSelectMenuComponent(menu);
      } else if (field.type === 'mention' && userSelects) {
        const menu = new lib.UserSelectMenuBuilder()
          .setCustomId(customId)
          .setPlaceholder('Make a selection')
          .setMinValues(required ? 1 : 0)
          .setMaxValues(5);
        if (typeof menu.setRequired === 'function') menu.setRequired(required);
        row.setUserSelectMenuComponent(menu);
      } else if (field.type === 'file' && uploads) {
        const upload = new lib.FileUploadBuilder().setCustomId(customId);
        if (typeof upload.setRequired === 'function') upload.setRequired(required);
        row.setFileUploadComponent(upload);
      } else {
        row.setTextInputComponent(textInput(field, customId, required, placeholder));
      }
      modal.addLabelComponents(row);
    });
    return modal;
  }

  function safeTextValue(interaction, customId) {
    try {
      return textOf(interaction.fields.getTextInputValue(customId));
    } catch {
      return '';
    }
  }

  function readFormAnswer(interaction, field, customId) {
    const type = textOf(field.type) || 'short';
    const answer = { label: textOf(field.label), type, value: '' };
    try {
      const fields = interaction.fields;
      if (type === 'dropdown') {
        const values = fields.getStringSelectValues(customId);
        answer.value = Array.isArray(values) ? values.join(', ') : '';
      } else if (type === 'mention') {
        const users = fields.getSelectedUsers(customId);
        let ids = users && users.size ? [...users.keys()] : [];
        if (!ids.length) {
          const raw = fields.getField(customId).values;
          ids = Array.isArray(raw) ? raw : [];
        }
        answer.value = ids.length ? ids.map(mention).join(' ') : safeTextValue(interaction, customId);
      } else if (type === 'file') {
        const uploaded = fields.getUploadedFiles(customId);
        answer.value = uploaded ? [...uploaded.values()].map((f) => f.url).join('\n') : '';
      } else {
        answer.value = safeTextValue(interaction, customId);
      }
    } catch {
      answer.value = safeTextValue(interaction, customId);
    }
    return answer;
  }

  async function openTicket(interaction, topic, answers, fromMenu) {
    const tickets = mod('tickets');
    const guild = interaction.guild;
    const user = interaction.user;
    state.ticketCount = (Math.trunc(Number(state.ticketCount)) || 0) + 1;
    saveState();
    const overwriteType = lib.OverwriteType || {};
    const role = overwriteType.Role ?? 0;
    const member = overwriteType.Member ?? 1;
    const full = ['ViewChannel', 'SendMessages', 'ReadMessageHistory'];
    const permissionOverwrites = [
      { id: guild.id, type: role, deny: ['ViewChannel'] },
      { id: user.id, type: member, allow: full },
      { id: client.user.id, type: member, allow: ['ViewChannel', 'SendMessages'] },
      ...idList(tickets.supportRoleIds).map((id) => ({ id, type: role, allow: full })),
    ];
    const channel = await guild.channels.create({
      name: cut(('ticket-' + state.ticketCount + '-' + textOf(user.username)).toLowerCase(), 90),
      type: (lib.ChannelType || {}).GuildText ?? 0,
      parent: textOf(tickets.categoryId) || null,
      topic: 'Ticket: ' + topic + ' · opened by ' + textOf(user.tag || user.username),
      permissionOverwrites,
    });
    const welcome = buildMessage(tickets.ticketWelcome, interaction.member, guild) || {
      content: 'Hi <@' + user.id + '>! Support will be with you shortly.',
    };
    const close = { type: 2, style: 4, label: 'Close ticket', emoji: { name: '🔒' }, custom_id: 'kv_ticket_close' };
    welcome.components = [{ type: 1, components: [close] }];
    await channel.send(welcome);
    if (fromMenu || answers.length) {
      const embed = { title: '📋' };
      const color = colorOf(DEFAULT_COLOR);
      if (color !== null) embed.color = color;
      brandFooter(embed, '', '');
      const fields = [];
      if (fromMenu) fields.push({ name: 'Topic', value: cut(topic, 1024) });
      for (const a of answers) fields.push({ name: cut(a.label, 256), value: cut(a.value || 'n/a', 1024) });
      if (fields.length) embed.fields = fields;
      const mentions = answers
        .filter((a) => a.type === 'mention' && a.value)
        .map((a) => a.value + ' ')
        .join('')
        .trim();
      // The opener typed these answers: they may notify users, never @everyone or a role.
      const info = { embeds: [embed] };
      if (mentions) Object.assign(info, { content: mentions, allowedMentions: { parse: ['users'] } });
      await channel.send(info);
    }
    await reply(interaction, { content: '🎫 Ticket created: <#' + channel.id + '>' }, true);
  }

  async function onTicketOpen(interaction) {
    const tickets = mod('tickets');
    if (tickets.enabled !== true) {
      await interaction.deferUpdate();
      return;
    }
    const fromMenu = interaction.customId === 'kv_ticket_menu';
    const topic = fromMenu ? textOf((interaction.values || [])[0]) : firstTopic(tickets);
    const fields = tickets.useForm === true ? formFields(tickets) : [];
    if (fields.length) {
      pendingTickets.set(interaction.user.id, { topic, fromMenu });
      await interaction.showModal(buildTicketFormModal(topic, fields));
      return;
    }
    await openTicket(interaction, topic, [], fromMenu);
  }

  async function onTicketForm(interaction) {
    const tickets = mod('tickets');
    const pending = pendingTickets.get(interaction.user.id) || {};
    pendingTickets.delete(interaction.user.id);
    const topic = pending.topic || firstTopic(tickets);
    const answers = formFields(tickets).map((field, i) => readFormAnswer(interaction, field, 'kv_tf_' + i));
    await openTicket(interaction, topic, answers, pending.fromMenu === true);
  }

  async function onTicketClose(interaction) {
    const tickets = mod('tickets');
    const custom = tickets.closeCooldown === true;
    let delay = 5;
    if (custom) delay = Math.min(3600, Math.max(1, Math.trunc(Number(tickets.closeCooldownSeconds)) || 5));
    const text = custom && tickets.closeCooldownMessage
      ? fill(tickets.closeCooldownMessage, { '{seconds}': String(delay) })
      : '🔒 Closing this ticket in ' + delay + ' seconds…';
    await interaction.reply({ content: cut(text, 2000) });
    const channel = interaction.channel || client.channels.cache.get(interaction.channelId);
    timers.setTimeout(() => {
      Promise.resolve()
        .then(() => channel.delete())
        .catch(() => {});
    }, delay * 1000);
  }

  // ---- Temporary voice channels ----

  function hubs() {
    const m = mod('tempChannels');
    if (Array.isArray(m.hubs) && m.hubs.length) return m.hubs.filter(isObject);
    return m.hubChannelId ? [m] : [];
  }

  async function onVoiceState(oldState, newState) {
    try {
      const m = mod('tempChannels');
      const guild = newState.guild;
      const joined = newState.channelId;
      // Only a join counts: muting or deafening inside a hub (where a member stays when the
      // move fails) is no reason for another channel.
      if (m.enabled === true && joined && joined !== oldState.channelId) {
        const hub = hubs().find((h) => textOf(h.hubChannelId) === joined);
        if (hub) {
          const member = newState.member;
          const hubChannel = newState.channel || guild.channels.cache.get(joined);
          const options = {
            name: cut(vars(hub.nameTemplate || "🔊 {user.name}'s channel", member, guild), 95),
            type: (lib.ChannelType || {}).GuildVoice ?? 2,
            parent: textOf(hub.categoryId) || (hubChannel && hubChannel.parentId) || null,
          };
          const limit = Math.trunc(Number(hub.userLimit));
          if (limit > 0) options.userLimit = limit;
          const channel = await guild.channels.create(options);
          state.tempChannels.push(channel.id);
          saveState();
          await Promise.resolve()
            .then(() => member.voice.setChannel(channel))
            .catch(() => {});
        }
      }
      const left = oldState.channelId;
      if (left && state.tempChannels.includes(left)) {
        const channel = guild.channels.cache.get(left);
        if (channel && channel.members && channel.members.size === 0) {
          await Promise.resolve()
            .then(() => channel.delete())
            .catch(() => {});
          state.tempChannels = state.tempChannels.filter((id) => id !== left);
          saveState();
        }
      }
    } catch (err) {
      fail('temp channel failed:', err);
    }
  }

  // ---- Giveaways ----

  const sameId = (a, b) => textOf(a) === textOf(b);

  async function startGiveaway(settings, entry, channel) {
    const endAt = Math.round(now() + durationMinutes(entry.durationMinutes) * 60000);
    const prize = textOf(entry.prize) || 'Prize';
    const winners = winnerCount(entry.winners);
    const values = {
      '{prize}': prize,
      '{winners}': String(winners),
      '{ends}': '<t:' + Math.floor(endAt / 1000) + ':R>',
    };
    const embed = {
      title: cut(fill(textOf(settings.cardTitle) || '🎉 GIVEAWAY: {prize}', values), 256),
      description: cut(fill(textOf(settings.cardDescription) || DEFAULT_CARD_DESCRIPTION, values), 4096),
      timestamp: new Date(endAt).toISOString(),
    };
    const color = colorOf(textOf(entry.color) || DEFAULT_COLOR);
    if (color !== null) embed.color = color;
    brandFooter(embed, '', '');
    const button = {
      type: 2,
      style: 1,
      label: cut(textOf(settings.enterLabel) || 'Enter giveaway', 80),
      emoji: { name: '🎉' },
      custom_id: 'kv_gw_' + entry.id,
    };
    const message = await channel.send({ embeds: [embed], components: [{ type: 1, components: [button] }] });
    state.giveaways.push({
      id: entry.id,
      messageId: message.id,
      channelId: textOf(entry.channelId),
      prize,
      winners,
      endAt,
      entrants: [],
      ended: false,
    });
    state.processedGiveaways.push(entry.id);
    saveState();
    say('Giveaway started: ' + prize);
  }

  async function processGiveawayQueue() {
    if (!ready) return;
    const settings = mod('giveaways');
    const queue = Array.isArray(settings.queue) ? settings.queue.filter(isObject) : [];
    for (const entry of queue) {
      if (entry.id === undefined || entry.id === null || entry.id === '') continue;
      const key = textOf(entry.id);
      if (giveawaysInFlight.has(key) || state.processedGiveaways.some((id) => sameId(id, key))) continue;
      const channel = client.channels.cache.get(textOf(entry.channelId));
      if (!channel) continue;
      // Marked before the card goes out, so that a reload during the send does not post it again.
      giveawaysInFlight.add(key);
      try {
        await startGiveaway(settings, entry, channel);
      } catch (err) {
        fail('giveaway start failed:', err);
      } finally {
        giveawaysInFlight.delete(key);
      }
    }
  }

  function processGiveawayCancels() {
    if (!Array.isArray(state.processedCancels)) state.processedCancels = [];
    const cancels = mod('giveaways').cancel;
    let added = false;
    for (const id of Array.isArray(cancels) ? cancels : []) {
      if (textOf(id) === '' || state.processedCancels.some((c) => sameId(c, id))) continue;
      state.processedCancels.push(id);
      added = true;
      const giveaway = state.giveaways.find((g) => isObject(g) && sameId(g.id, id) && !g.ended);
      if (giveaway) {
        giveaway.ended = true;
        say('Giveaway cancelled: ' + (textOf(giveaway.prize) || 'Prize'));
      }
    }
    if (added) saveState();
  }

  async function onGiveawayEnter(interaction) {
    const matches = (g) => isObject(g) && !g.ended && 'kv_gw_' + g.id === interaction.customId;
    const giveaway = state.giveaways.find(matches);
    if (!giveaway) {
      await reply(interaction, { content: 'This giveaway has ended.' }, true);
      return;
    }
    if (!Array.isArray(giveaway.entrants)) giveaway.entrants = [];
    const userId = interaction.user.id;
    const at = giveaway.entrants.indexOf(userId);
    if (at >= 0) {
      giveaway.entrants.splice(at, 1);
      saveState();
      await reply(interaction, { content: 'You left the giveaway.' }, true);
      return;
    }
    giveaway.entrants.push(userId);
    saveState();
    await reply(interaction, { content: "🎉 You're in! (" + giveaway.entrants.length + ' entered)' }, true);
  }

  async function announceWinners(channel, giveaway, winners) {
    const settings = objectOr(mod('giveaways').winnerMessage);
    const prize = textOf(giveaway.prize) || 'Prize';
    const mentions = winners.map(mention).join(' ');
    const substitute = (text) => fill(text, { '{winner}': mentions, '{prize}': prize });
    if (settings.type === 'embed' && isObject(settings.embed)) {
      const record = { ...settings, embed: { ...settings.embed } };
      record.content = settings.content ? substitute(settings.content) : mentions;
      for (const key of ['title', 'description', 'authorName', 'footerText']) {
        if (record.embed[key]) record.embed[key] = substitute(record.embed[key]);
      }
      const payload = buildMessage(record, null, channel.guild || null);
      try {
        const user = await client.users.fetch(winners[0]);
        const avatar = user.displayAvatarURL({ size: 128 });
        if (avatar) payload.embeds[0].thumbnail = { url: avatar };
      } catch {
        // The card goes out without the picture.
      }
      await channel.send(payload);
      return;
    }
    const text = settings.content
      ? substitute(settings.content)
      : '🎉 **' + prize + '**. Congratulations ' + mentions + '!';
    await channel.send({ content: text });
  }

  async function endGiveaway(giveaway) {
    const channel = client.channels.cache.get(textOf(giveaway.channelId));
    if (!channel) return;
    const pool = [...new Set(Array.isArray(giveaway.entrants) ? giveaway.entrants : [])];
    const winners = [];
    const wanted = winnerCount(giveaway.winners);
    while (winners.length < wanted && pool.length) {
      const at = Math.min(pool.length - 1, Math.floor(random() * pool.length));
      winners.push(pool.splice(at, 1)[0]);
    }
    const prize = textOf(giveaway.prize) || 'Prize';
    if (winners.length) {
      await announceWinners(channel, giveaway, winners);
      if (mod('giveaways').dmWinner === true) {
        const where = channel.guild ? ' in **' + channel.guild.name + '**' : '';
        const text = '🎉 You won **' + prize + '**' + where + '! Congratulations!';
        for (const id of winners) {
          try {
            const user = await client.users.fetch(id);
            await user.send({ content: text });
          } catch {
            // Closed direct messages.
          }
        }
      }
    } else {
      await channel.send({ content: '🎉 **' + prize + '**. Nobody entered, no winner this time.' });
    }
    try {
      const message = await channel.messages.fetch(textOf(giveaway.messageId));
      const first = message.embeds && message.embeds[0];
      const embed = first ? (typeof first.toJSON === 'function' ? first.toJSON() : { ...first }) : {};
      embed.description = winners.length
        ? 'Ended · winner(s): ' + winners.map(mention).join(' ')
        : 'Ended · no entries.';
      await message.edit({ embeds: [embed], components: [] });
    } catch {
      // The card was deleted, or the bot may no longer edit it.
    }
  }

  async function tickGiveaways() {
    if (!ready) return;
    const due = state.giveaways.filter((g) => isObject(g) && !g.ended && Number(g.endAt) <= now());
    if (!due.length) return;
    // Ended and saved before the first wait, so that no later tick draws one twice.
    for (const giveaway of due) giveaway.ended = true;
    saveState();
    for (const giveaway of due) {
      try {
        await endGiveaway(giveaway);
      } catch (err) {
        fail('giveaway end failed:', err);
      }
    }
  }

  // ---- Events ----

  async function onInteraction(interaction) {
    try {
      const id = textOf(interaction.customId);
      const is = (kind) => typeof interaction[kind] === 'function' && interaction[kind]();
      const button = is('isButton');
      const menu = is('isStringSelectMenu');
      if (is('isChatInputCommand')) await onSlashCommand(interaction);
      else if (menu && id.startsWith('kv_rr_')) await onRoleMenu(interaction);
      else if ((button && id === 'kv_ticket_open') || (menu && id === 'kv_ticket_menu')) await onTicketOpen(interaction);
      else if (is('isModalSubmit') && id === 'kv_ticket_form') await onTicketForm(interaction);
      else if (button && id === 'kv_ticket_close') await onTicketClose(interaction);
      else if (button && id.startsWith('kv_gw_')) await onGiveawayEnter(interaction);
    } catch (err) {
      fail('interaction failed:', err);
    }
  }

  function onReady(readyClient) {
    if (ready) return;
    client = readyClient;
    ready = true;
    say('Bot online as ' + client.user.tag);
    say('Serving ' + client.guilds.cache.size + ' server(s) — runtime v' + RUNTIME_VERSION);
    spawn(syncSlashCommands);
    spawn(ensureAvatar);
    spawn(applyPresence);
    spawn(ensureAbout);
    spawn(processGiveawayQueue);
    spawn(processGiveawayCancels);
    tickTimer = timers.setInterval(() => spawn(tickGiveaways, 'giveaway end failed:'), GIVEAWAY_TICK_MS);
  }

  function onGuildJoined() {
    appliedSignature = '';
    spawn(syncSlashCommands);
  }

  async function reload() {
    if (!loadConfig(true)) return;
    spawn(syncSlashCommands);
    spawn(processGiveawayQueue);
    spawn(processGiveawayCancels);
    spawn(ensureAvatar);
    spawn(applyPresence);
    spawn(ensureAbout);
    say('Config reloaded.');
  }

  // One save of the panel raises several change events; the reload waits for the last.
  function onConfigFileEvent(filename) {
    if (textOf(filename) !== CONFIG_FILE) return;
    if (reloadTimer !== null) timers.clearTimeout(reloadTimer);
    reloadTimer = timers.setTimeout(() => {
      reloadTimer = null;
      spawn(reload, 'reload failed:');
    }, RELOAD_DELAY_MS);
  }

  function watchConfig() {
    try {
      watcher = files.watch(dir, (event, filename) => onConfigFileEvent(filename));
      watcher.on('error', () => {});
    } catch {
      watcher = null;
    }
  }

  function createClient(env) {
    const intents = lib.GatewayIntentBits;
    const partials = lib.Partials;
    const clientOptions = {
      intents: [
        intents.Guilds,
        intents.GuildMembers,
        intents.GuildMessages,
        intents.GuildMessageReactions,
        intents.GuildVoiceStates,
      ],
      partials: [partials.Message, partials.Reaction, partials.Channel],
    };
    const rest = discordRestOptions(env.KESTROVA_DISCORD_API_URL);
    if (rest) clientOptions.rest = rest;
    return new lib.Client(clientOptions);
  }

  function attach(c) {
    client = c;
    c.once(readyEventName(lib), onReady);
    c.on('guildCreate', onGuildJoined);
    c.on('guildMemberAdd', onMemberAdd);
    c.on('guildMemberRemove', onMemberRemove);
    c.on('messageReactionAdd', (reaction, user) => onReaction(reaction, user, true));
    c.on('messageReactionRemove', (reaction, user) => onReaction(reaction, user, false));
    c.on('interactionCreate', onInteraction);
    c.on('voiceStateUpdate', onVoiceState);
    // Without a listener the library would end the process on a connection error.
    c.on('error', (err) => fail('client error:', err));
  }

  function stop() {
    if (watcher) watcher.close();
    watcher = null;
    if (reloadTimer !== null) timers.clearTimeout(reloadTimer);
    reloadTimer = null;
    if (tickTimer !== null) timers.clearInterval(tickTimer);
    tickTimer = null;
  }

  return {
    get cfg() {
      return cfg;
    },
    get state() {
      return state;
    },
    get client() {
      return client;
    },
    set client(c) {
      client = c;
    },
    loadConfig,
    loadState,
    saveState,
    vars,
    buildMessage,
    sendTo,
    brandFooter,
    applyPresence,
    ensureAbout,
    ensureAvatar,
    slashName,
    commandList,
    syncSlashCommands,
    findPanelByMessage,
    pairForReaction,
    applyReactionRole,
    emojiForBuilder,
    buildTicketFormModal,
    readFormAnswer,
    safeTextValue,
    openTicket,
    processGiveawayQueue,
    processGiveawayCancels,
    announceWinners,
    tickGiveaways,
    onReady,
    onGuildJoined,
    onMemberAdd,
    onMemberRemove,
    onReaction,
    onInteraction,
    onVoiceState,
    reload,
    onConfigFileEvent,
    watchConfig,
    createClient,
    attach,
    stop,
  };
}

// ---- Start-up ----------------------------------------------------------------------------------

function main() {
  loadDotEnv(path.join(__dirname, '.env'), process.env);
  const token = process.env.DISCORD_BOT_TOKEN;
  if (!token) {
    console.error(PREFIX + 'DISCORD_BOT_TOKEN missing in .env');
    process.exit(1);
  }
  // Loaded only now, so that a missing token is reported even before npm has run.
  const lib = require('discord.js');
  const runtime = createRuntime({ dir: __dirname, lib });
  runtime.loadConfig(false);
  runtime.loadState();
  runtime.watchConfig();
  const client = runtime.createClient(process.env);
  runtime.attach(client);
  client.login(token).catch((err) => {
    console.error(PREFIX + 'Login failed: ' + errorText(err));
    console.error(PREFIX + 'Check the bot token in the .env file — and make sure');
    console.error(PREFIX + 'SERVER MEMBERS intent is enabled at');
    console.error(PREFIX + DEVELOPER_PORTAL + ' → your app → Bot → Privileged Gateway Intents.');
    process.exit(1);
  });
}

module.exports = {
  RUNTIME_VERSION,
  createRuntime,
  parseDotEnv,
  loadDotEnv,
  slashName,
  emojiForBuilder,
  discordRestOptions,
  readyEventName,
  main,
};

if (require.main === module) main();
