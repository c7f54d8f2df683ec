// The rules of the Discord bot editors that need no page: the chosen guild per server, the
// guild's channels by kind, and the message bodies that post the bot's panels (the component
// custom ids are the ones the bot's runtime answers).

export const CHANNEL_TEXT = 0;
export const CHANNEL_VOICE = 2;
export const CHANNEL_CATEGORY = 4;
export const CHANNEL_NEWS = 5;

// Where the chosen guild of a bot server is kept in this browser.
export function guildKey(serverId) {
  return `kestrova_bot_guild_${serverId}`;
}

export function textChannels(channels) {
  return (channels || []).filter((c) => c.type === CHANNEL_TEXT || c.type === CHANNEL_NEWS);
}

export function voiceChannels(channels) {
  return (channels || []).filter((c) => c.type === CHANNEL_VOICE);
}

export function categories(channels) {
  return (channels || []).filter((c) => c.type === CHANNEL_CATEGORY);
}

// A fresh id for a panel, command, hub or giveaway.
export function newId(prefix = '') {
  const rand = Math.random().toString(36).slice(2, 10);
  return `${prefix}${Date.now().toString(36)}${rand}`;
}

// Button styles by colour name; anything else is the primary style.
export function buttonStyle(color) {
  return { primary: 1, secondary: 2, success: 3, danger: 4 }[String(color || '')] || 1;
}

// A stored emoji ("😀", "name:id" or "<:name:id>") as a component's emoji; null when empty.
export function componentEmoji(stored, emojis = []) {
  const text = String(stored || '').trim();
  if (!text) return null;
  const colon = text.lastIndexOf(':');
  if (colon < 0) return { name: text };
  const id = text.slice(colon + 1).replace(/>/g, '');
  const name = text.slice(0, colon).replace(/^<a?:/, '').replace(/^:/, '');
  const known = (emojis || []).find((e) => e.id === id);
  const out = { id, name: known ? known.name : name };
  if (known && known.animated) out.animated = true;
  return out;
}

// What the send route posts for a reaction-role panel: its message, and either one row with a
// select menu (dropdown style) or the pairs' emojis as reactions.
export function reactionRolePost(panel, roles = [], emojis = []) {
  const pairs = (panel.pairs || []).filter((p) => String(p.roleId || '') !== '');
  const body = { channelId: String(panel.channelId || ''), message: panel.message || { type: 'text', content: '' } };
  if (panel.style === 'dropdown') {
    const options = pairs.map((p) => {
      const role = roles.find((r) => r.id === p.roleId);
      const option = { label: String(p.label || '').trim() || role?.name || 'role', value: String(p.roleId) };
      const emoji = componentEmoji(p.emoji, emojis);
      if (emoji) option.emoji = emoji;
      return option;
    });
    body.components = [
      {
        type: 1,
        components: [
          {
            type: 3,
            custom_id: `kv_rr_${panel.id}`,
            min_values: 0,
            max_values: panel.mode === 'unique' ? 1 : options.length,
            options,
          },
        ],
      },
    ];
  } else {
    body.reactions = (panel.pairs || []).map((p) => String(p.emoji || '').trim()).filter((e) => e !== '');
  }
  return body;
}

// What the send route posts for the ticket panel: a button, or a menu of the topics.
export function ticketPanelPost(tickets, emojis = []) {
  const t = tickets || {};
  const body = { channelId: String(t.panelChannelId || ''), message: t.panelMessage || { type: 'text', content: '' } };
  let component;
  if (t.style === 'dropdown') {
    component = {
      type: 3,
      custom_id: 'kv_ticket_menu',
      placeholder: String(t.buttonLabel || '').trim() || 'Open a ticket',
      options: (t.options || [])
        .filter((o) => String(o.label || '').trim() !== '')
        .map((o) => {
          const option = { label: String(o.label), value: String(o.label) };
          if (String(o.description || '').trim()) option.description = String(o.description);
          const emoji = componentEmoji(o.emoji, emojis);
          if (emoji) option.emoji = emoji;
          return option;
        }),
    };
  } else {
    component = {
      type: 2,
      style: buttonStyle(t.buttonColor),
      label: String(t.buttonLabel || '').trim() || 'Open a ticket',
      custom_id: 'kv_ticket_open',
    };
    const emoji = componentEmoji(t.buttonEmoji, emojis);
    if (emoji) component.emoji = emoji;
  }
  body.components = [{ type: 1, components: [component] }];
  return body;
}

// The giveaways module with one more giveaway to start.
export function queueGiveaway(giveaways, entry) {
  const g = { ...(giveaways || {}) };
  g.queue = [...(Array.isArray(g.queue) ? g.queue : []), entry];
  return g;
}

// The giveaways module with a giveaway to end without winners.
export function cancelGiveaway(giveaways, id) {
  const g = { ...(giveaways || {}) };
  const list = Array.isArray(g.cancel) ? g.cancel : [];
  g.cancel = list.includes(id) ? list : [...list, id];
  return g;
}

// "in 2 h 5 min" style countdown for a giveaway's end (milliseconds since 1970).
export function endsIn(endAt, now = Date.now()) {
  const left = Math.max(0, Math.round((Number(endAt) - now) / 60000));
  if (left < 1) return 'ends in under a minute';
  const h = Math.floor(left / 60);
  const m = left % 60;
  return `ends in ${h > 0 ? `${h} h ` : ''}${m} min`;
}
