// Reaction-role panels: roles by emoji reaction or by dropdown.
'use strict';

const { giveRole, memberOf, takeRole } = require('./members');
const { errorText, isObject, textOf, withoutVariationSelector } = require('./util');

function createReactionRoles({ config, messages, log }) {
  const { reply } = messages;
  const { say, fail } = log;

  function panels() {
    const list = config.mod('reactionRoles').panels;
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

  return { findPanelByMessage, pairForReaction, applyReactionRole, onReaction, onRoleMenu };
}

module.exports = { createReactionRoles };
