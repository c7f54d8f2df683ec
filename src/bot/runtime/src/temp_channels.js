// Temporary voice channels: joining a hub makes a personal channel that goes when it empties.
'use strict';

const { cut, isObject, textOf } = require('./util');

function createTempChannels({ lib, config, store, messages, log }) {
  const { state, saveState } = store;
  const { vars } = messages;
  const { fail } = log;
  const mod = config.mod;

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

  return { onVoiceState };
}

module.exports = { createTempChannels };
