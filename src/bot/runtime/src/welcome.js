// Welcome and goodbye messages, and the roles a new member gets.
'use strict';

const { idList, objectOr, textOf } = require('./util');

function createWelcome({ config, messages, log }) {
  const { buildMessage, sendTo } = messages;
  const { fail } = log;

  async function onMemberAdd(member) {
    try {
      const w = config.mod('welcome');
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
      const g = objectOr(config.mod('welcome').goodbye);
      if (g.enabled !== true || !g.channelId || !g.message) return;
      const guild = member.guild;
      const channel = guild.channels.cache.get(textOf(g.channelId));
      if (channel) await sendTo(channel, g.message, member, guild);
    } catch (err) {
      fail('goodbye failed:', err);
    }
  }

  return { onMemberAdd, onMemberRemove };
}

module.exports = { createWelcome };
