// Giveaways: the queue, cancellations, entering, the 15-second tick and the draw.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addChannel, fakeInteraction, settle, world } from './stub_discord.js';

const line = (text) => '[Kestrova] ' + text;
const MINUTE = 60000;

function giveawayWorld(t, giveaways, options = {}) {
  const w = world(t, { config: { modules: { giveaways } }, ...options });
  return w;
}

// The queue entry of `channel`, starting at ready.
async function started(t, entry, settings = {}, options = {}) {
  const w = giveawayWorld(t, {}, options);
  const config = { modules: { giveaways: { ...settings, queue: [{ id: 'g1', channelId: w.text.id, ...entry }] } } };
  await w.save(config);
  await w.ready();
  return w;
}

function enter(w, member, id = 'g1') {
  const i = fakeInteraction('button', { member, guild: w.guild, channel: w.text, customId: 'kv_gw_' + id });
  return w.rt.onInteraction(i).then(() => i.replies);
}

test('a queued giveaway is posted once: the card, its button and the record', async (t) => {
  const w = await started(t, { prize: 'Nitro {x}', winners: 2, durationMinutes: 30, color: '#00ff00' });
  const endAt = w.clock.now() + 30 * MINUTE;
  const ends = `<t:${Math.floor(endAt / 1000)}:R>`;
  assert.deepEqual(w.text.sent, [
    {
      embeds: [
        {
          title: '🎉 GIVEAWAY: Nitro {x}',
          description: `Click the button to enter!\n**Winners:** 2\n**Ends:** ${ends}`,
          timestamp: new Date(endAt).toISOString(),
          color: 0x00ff00,
        },
      ],
      components: [{ type: 1, components: [{ type: 2, style: 1, label: 'Enter giveaway', emoji: { name: '🎉' }, custom_id: 'kv_gw_g1' }] }],
    },
  ]);
  const messageId = w.rt.state.giveaways[0].messageId;
  assert.ok(w.text.message(messageId));
  assert.deepEqual(w.savedState().giveaways, [
    { id: 'g1', messageId, channelId: w.text.id, prize: 'Nitro {x}', winners: 2, endAt, entrants: [], ended: false },
  ]);
  assert.deepEqual(w.savedState().processedGiveaways, ['g1']);
  assert.ok(w.lines.includes(line('Giveaway started: Nitro {x}')));
  await w.save(JSON.parse(JSON.stringify({ modules: { giveaways: { queue: [{ id: 'g1', channelId: w.text.id }] } } })));
  assert.equal(w.text.sent.length, 1);
});

test('card texts, defaults and limits', async (t) => {
  const settings = {
    cardTitle: '{prize} x{winners} {prize} ' + 't'.repeat(300),
    cardDescription: 'Ends {ends}',
    enterLabel: 'e'.repeat(100),
  };
  const w = await started(t, { durationMinutes: 0.2 }, settings);
  const [card] = w.text.sent;
  assert.equal(card.embeds[0].title, ('Prize x1 Prize ' + 't'.repeat(300)).slice(0, 256));
  // Less than a minute counts as one minute.
  assert.equal(card.embeds[0].description, `Ends <t:${Math.floor((w.clock.now() + MINUTE) / 1000)}:R>`);
  assert.equal(card.components[0].components[0].label, 'e'.repeat(80));
  assert.equal(w.rt.state.giveaways[0].winners, 1);
  const long = await started(t, {});
  assert.equal(long.rt.state.giveaways[0].endAt, long.clock.now() + 60 * MINUTE);
});

test('a queue entry whose channel the bot does not know waits for a later reload', async (t) => {
  const w = giveawayWorld(t, { queue: [{ id: 'g1', channelId: 'later', prize: 'P' }] });
  await w.ready();
  assert.deepEqual(w.rt.state.giveaways, []);
  const ch = addChannel(w.guild, { id: 'later' });
  await w.save({ modules: { giveaways: { queue: [{ id: 'g1', channelId: 'later', prize: 'P' }] } } });
  assert.equal(ch.sent.length, 1);
  assert.deepEqual(w.rt.state.processedGiveaways, ['g1']);
});

test('a reload while the card is on its way does not post it twice', async (t) => {
  const w = giveawayWorld(t, {});
  const queue = { modules: { giveaways: { queue: [{ id: 'g1', channelId: w.text.id }] } } };
  const held = [];
  const send = w.text.send;
  w.text.send = (payload) => new Promise((resolve) => held.push(() => resolve(send(payload))));
  await w.save(queue);
  await w.ready();
  assert.equal(held.length, 1);
  await w.save(queue);
  await w.save(queue);
  for (const release of held) release();
  await settle();
  assert.equal(held.length, 1);
  assert.equal(w.text.sent.length, 1);
  assert.equal(w.rt.state.giveaways.length, 1);
});

test('a failed post is printed and tried again at the next reload', async (t) => {
  const w = giveawayWorld(t, {});
  const queue = { modules: { giveaways: { queue: [{ id: 'g1', channelId: w.text.id }] } } };
  w.text.sendError = new Error('Missing Access');
  await w.save(queue);
  await w.ready();
  assert.ok(w.lines.includes(line('giveaway start failed: Missing Access')));
  assert.deepEqual(w.rt.state.processedGiveaways, []);
  w.text.sendError = null;
  await w.save(queue);
  assert.equal(w.text.sent.length, 1);
});

test('entering toggles: in, out, in again; an ended giveaway says so', async (t) => {
  const w = await started(t, { prize: 'P' });
  const m = w.member('nina');
  assert.deepEqual(await enter(w, m), [{ content: "🎉 You're in! (1 entered)", flags: 64 }]);
  assert.deepEqual(await enter(w, m), [{ content: 'You left the giveaway.', flags: 64 }]);
  assert.deepEqual(await enter(w, m), [{ content: "🎉 You're in! (1 entered)", flags: 64 }]);
  assert.deepEqual(w.savedState().giveaways[0].entrants, [m.id]);
  assert.deepEqual(await enter(w, m, 'nope'), [{ content: 'This giveaway has ended.', flags: 64 }]);
});

test('the tick draws two winners uniformly, announces, sends private messages and closes the card', async (t) => {
  const draws = [0.99, 0.0];
  const w = await started(t, { prize: 'Key', winners: 2, durationMinutes: 1 }, { dmWinner: true }, { random: () => draws.shift() });
  const people = ['a', 'b', 'c'].map((n) => w.member(n));
  for (const p of people) await enter(w, p);
  people[0].user.refusesDMs = true;
  await w.clock.advance(MINUTE - 1);
  assert.equal(w.text.sent.length, 1);
  await w.clock.advance(15000);
  const [c, a] = [people[2], people[0]];
  assert.deepEqual(w.text.sent[1], { content: `🎉 **Key**. Congratulations <@${c.id}> <@${a.id}>!` });
  assert.deepEqual(c.user.dms, [{ content: '🎉 You won **Key** in **Test Server**! Congratulations!' }]);
  assert.deepEqual(people[1].user.dms, []);
  const card = w.text.message(w.rt.state.giveaways[0].messageId);
  assert.equal(card.edits.length, 1);
  assert.deepEqual(card.edits[0].components, []);
  assert.equal(card.edits[0].embeds[0].description, `Ended · winner(s): <@${c.id}> <@${a.id}>`);
  assert.equal(card.edits[0].embeds[0].title, '🎉 GIVEAWAY: Key');
  assert.equal(w.savedState().giveaways[0].ended, true);
  await w.clock.advance(60000);
  assert.equal(w.text.sent.length, 2);
  assert.deepEqual(await enter(w, people[1]), [{ content: 'This giveaway has ended.', flags: 64 }]);
});

test('two winners and one entrant: one winner; no entrants: the nobody text', async (t) => {
  const w = await started(t, { prize: 'Mug', winners: 2 });
  const m = w.member('olga');
  await enter(w, m);
  await w.clock.advance(61 * MINUTE);
  assert.deepEqual(w.text.sent[1], { content: `🎉 **Mug**. Congratulations <@${m.id}>!` });
  const empty = await started(t, { prize: 'Mug' });
  await empty.clock.advance(61 * MINUTE);
  assert.deepEqual(empty.text.sent[1], { content: '🎉 **Mug**. Nobody entered, no winner this time.' });
  const card = empty.text.message(empty.rt.state.giveaways[0].messageId);
  assert.equal(card.edits[0].embeds[0].description, 'Ended · no entries.');
});

test('a winner announcement as an embed notifies the winners and shows the first one\'s avatar', async (t) => {
  const winnerMessage = {
    type: 'embed',
    embed: { title: '{prize} goes to', description: '{winner} on {server}', footerText: 'for {winner}', color: '#ff0000' },
  };
  const w = await started(t, { prize: 'Hat' }, { winnerMessage });
  const m = w.member('pia');
  await enter(w, m);
  await w.clock.advance(61 * MINUTE);
  assert.deepEqual(w.text.sent[1], {
    content: `<@${m.id}>`,
    embeds: [
      {
        title: 'Hat goes to',
        description: `<@${m.id}> on Test Server`,
        color: 0xff0000,
        footer: { text: `for <@${m.id}>` },
        thumbnail: { url: `https://cdn.test/avatars/${m.id}.png?size=128` },
      },
    ],
  });
  const text = await started(t, { prize: 'Hat' }, { winnerMessage: { type: 'text', content: '{winner} won {prize}!' } });
  const q = text.member('quin');
  await enter(text, q);
  await text.clock.advance(61 * MINUTE);
  assert.deepEqual(text.text.sent[1], { content: `<@${q.id}> won Hat!` });
});

test('a cancelled giveaway is never drawn; cancels are handled once', async (t) => {
  const w = await started(t, { prize: 'Cup' });
  await enter(w, w.member());
  const config = { modules: { giveaways: { queue: [{ id: 'g1', channelId: w.text.id }], cancel: ['g1', '', 'unknown'] } } };
  await w.save(config);
  assert.ok(w.lines.includes(line('Giveaway cancelled: Cup')));
  assert.deepEqual(w.savedState().processedCancels, ['g1', 'unknown']);
  await w.clock.advance(61 * MINUTE);
  assert.equal(w.text.sent.length, 1);
  const card = w.text.message(w.rt.state.giveaways[0].messageId);
  assert.deepEqual(card.edits, []);
  await w.save(config);
  assert.equal(w.lines.filter((l) => l === line('Giveaway cancelled: Cup')).length, 1);
});

test('a giveaway is ended and saved before the draw, so an overlapping tick does not draw it again', async (t) => {
  const w = await started(t, { prize: 'Pen' });
  await enter(w, w.member());
  const held = [];
  const send = w.text.send;
  w.text.send = (payload) => new Promise((resolve) => held.push(() => resolve(send(payload))));
  await w.clock.advance(60 * MINUTE);
  assert.equal(w.savedState().giveaways[0].ended, true);
  await w.clock.advance(30000);
  for (const release of held) release();
  await settle();
  assert.equal(w.text.sent.length, 2);
  assert.equal(w.text.sent.filter((p) => p.content && p.content.includes('Congratulations')).length, 1);
});

test('a giveaway whose channel is gone ends quietly; a deleted card is not edited', async (t) => {
  const w = await started(t, { prize: 'Cap' });
  w.guild.channels.cache.delete(w.text.id);
  await w.clock.advance(61 * MINUTE);
  assert.equal(w.rt.state.giveaways[0].ended, true);
  assert.equal(w.text.sent.length, 1);
  const gone = await started(t, { prize: 'Cap' });
  gone.text.forget(gone.rt.state.giveaways[0].messageId);
  await gone.clock.advance(61 * MINUTE);
  assert.equal(gone.text.sent.length, 2);
  assert.deepEqual(gone.lines.filter((l) => l.includes('failed')), []);
});

test('a failed announcement is printed', async (t) => {
  const w = await started(t, { prize: 'Cap' });
  w.text.sendError = new Error('Missing Access');
  await w.clock.advance(61 * MINUTE);
  assert.ok(w.lines.includes(line('giveaway end failed: Missing Access')));
});
