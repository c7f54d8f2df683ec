// Guild slash commands: their registration and their use.
'use strict';

const { giveRole, hasRole, memberOf, takeRole } = require('./members');
const { cut, idList, isObject, textOf } = require('./util');

function slashName(trigger) {
  let s = textOf(trigger).trim().toLowerCase();
  s = s.replace(/[^a-z0-9_-]/g, '-').replace(/-+/g, '-');
  if (s.startsWith('-')) s = s.slice(1);
  if (s.endsWith('-')) s = s.slice(0, -1);
  return s.slice(0, 32);
}

// `conn`: { client, ready }; `messages`: see messages.js.
function createCommands({ config, conn, tasks, log, messages }) {
  const { say, fail } = log;
  const { buildMessage, reply } = messages;
  // The command list last applied to every guild, as JSON; empty: none yet.
  let appliedSignature = '';

  function commandItems() {
    const items = config.mod('commands').items;
    return Array.isArray(items) ? items.filter(isObject) : [];
  }

  function commandList() {
    if (config.mod('commands').enabled === false) return [];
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
    return tasks.serial('commands', async () => {
      if (!conn.ready || !config.trusted) return;
      const list = commandList();
      const signature = JSON.stringify(list);
      if (signature === appliedSignature) return;
      try {
        await Promise.all([...conn.client.guilds.cache.values()].map((guild) => guild.commands.set(list)));
        appliedSignature = signature;
        say('Synced ' + list.length + ' slash command(s).');
      } catch (err) {
        fail('Slash-command sync failed:', err);
      }
    });
  }

  // A new guild has none of the commands yet.
  function forgetSignature() {
    appliedSignature = '';
  }

  async function onSlashCommand(interaction) {
    const commands = config.mod('commands');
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

  return { commandList, syncSlashCommands, forgetSignature, onSlashCommand };
}

module.exports = { slashName, createCommands };
