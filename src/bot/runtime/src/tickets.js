// Support tickets: the ticket panel's button and topic menu, the optional intake form, the
// private ticket channel and its close button.
'use strict';

const { DEFAULT_COLOR } = require('./constants');
const { cut, fill, idList, isObject, mention, objectOr, textOf } = require('./util');

// A stored emoji as the library's builders take it: "name:id" (or "<:name:id>") is a guild
// emoji, anything else a Unicode one.
function emojiForBuilder(stored) {
  const s = textOf(stored).trim();
  if (!s) return null;
  if (s.includes(':')) return { id: s.slice(s.lastIndexOf(':') + 1).replace(/>/g, '') };
  return { name: s };
}

// `conn`: { client, ready }; `timers`: setTimeout and clearTimeout (the tests' clock).
function createTickets({ lib, config, store, conn, messages, timers }) {
  const { state, saveState } = store;
  const { buildMessage, colorOf, brandFooter, reply } = messages;
  const mod = config.mod;
  // User id to the topic they chose, from the moment a form is shown until they submit one.
  const pendingTickets = new Map();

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
      { id: conn.client.user.id, type: member, allow: ['ViewChannel', 'SendMessages'] },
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
    const channel = interaction.channel || conn.client.channels.cache.get(interaction.channelId);
    timers.setTimeout(() => {
      Promise.resolve()
        .then(() => channel.delete())
        .catch(() => {});
    }, delay * 1000);
  }

  return { buildTicketFormModal, readFormAnswer, safeTextValue, openTicket, onTicketOpen, onTicketForm, onTicketClose };
}

module.exports = { emojiForBuilder, createTickets };
