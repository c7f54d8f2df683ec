// Message records of the configuration rendered as what the library sends, and the footer rule
// of every embed the runtime builds.
'use strict';

const { DEFAULT_COLOR, EPHEMERAL_FLAG } = require('./constants');
const { cut, fill, isObject, mention, textOf } = require('./util');

const ZERO_WIDTH_SPACE = '\u200B';

function reply(interaction, payload, privately) {
  return interaction.reply(privately ? { ...payload, flags: EPHEMERAL_FLAG } : payload);
}

// `lib`: discord.js; `config`: see config.js; `now`: the clock; `fail`: prints a failure.
function createMessages({ lib, config, now, fail }) {
  function colorOf(value) {
    try {
      if (typeof lib.resolveColor === 'function') return lib.resolveColor(value);
    } catch {
      return null;
    }
    const m = /^#?([\da-f]{6})$/i.exec(textOf(value));
    return m ? parseInt(m[1], 16) : null;
  }

  function vars(text, member, guild) {
    const user = member ? member.user || member : null;
    return fill(text, {
      '{user}': user ? mention(member.id || user.id) : '',
      '{user.name}': user ? textOf(user.username) : '',
      '{server}': guild ? textOf(guild.name) : '',
      '{memberCount}': guild ? textOf(guild.memberCount) : '',
    });
  }

  function brandFooter(embed, ownText, ownIcon) {
    let text;
    let icon;
    if (ownText || ownIcon) {
      text = ownText;
      icon = ownIcon;
    } else {
      const b = config.branding();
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

  return { colorOf, vars, brandFooter, buildMessage, sendTo, reply };
}

module.exports = { createMessages, reply };
