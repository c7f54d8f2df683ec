// Giveaways: queued by the panel, posted, entered with a button, drawn when they end, or
// cancelled by the panel.
'use strict';

const { DEFAULT_COLOR } = require('./constants');
const { cut, fill, isObject, mention, objectOr, textOf } = require('./util');

const DEFAULT_CARD_DESCRIPTION = 'Click the button to enter!\n**Winners:** {winners}\n**Ends:** {ends}';

function winnerCount(v) {
  const n = Math.trunc(Number(v));
  return n >= 1 ? n : 1;
}

function durationMinutes(v) {
  const n = Number(v);
  if (!Number.isFinite(n) || n === 0) return 60;
  return Math.max(1, n);
}

// `conn`: { client, ready }; `now` and `random`: the clock and the draw (the tests' own).
function createGiveaways({ config, store, conn, messages, log, now, random }) {
  const { state, saveState } = store;
  const { buildMessage, colorOf, brandFooter, reply } = messages;
  const { say, fail } = log;
  const mod = config.mod;
  const giveawaysInFlight = new Set();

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
    if (!conn.ready) return;
    const settings = mod('giveaways');
    const queue = Array.isArray(settings.queue) ? settings.queue.filter(isObject) : [];
    for (const entry of queue) {
      if (entry.id === undefined || entry.id === null || entry.id === '') continue;
      const key = textOf(entry.id);
      if (giveawaysInFlight.has(key) || state.processedGiveaways.some((id) => sameId(id, key))) continue;
      const channel = conn.client.channels.cache.get(textOf(entry.channelId));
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
        const user = await conn.client.users.fetch(winners[0]);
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
    const channel = conn.client.channels.cache.get(textOf(giveaway.channelId));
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
            const user = await conn.client.users.fetch(id);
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
    if (!conn.ready) return;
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

  return { processGiveawayQueue, processGiveawayCancels, onGiveawayEnter, announceWinners, tickGiveaways };
}

module.exports = { winnerCount, durationMinutes, createGiveaways };
