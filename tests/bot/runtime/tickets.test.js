// Support tickets: opening by button and menu, the intake form, the ticket channel, closing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { discord } from './harness.js';
import { fakeInteraction, formFields, world } from './stub_discord.js';

const line = (text) => '[Kestrova] ' + text;

function ticketWorld(t, tickets, options) {
  const w = world(t, { config: { modules: { tickets } }, ...options });
  w.client.user.id = 'bot-id';
  const press = async (kind, customId, member, extra = {}) => {
    const i = fakeInteraction(kind, { member, guild: w.guild, channel: w.text, customId, ...extra });
    await w.rt.onInteraction(i);
    return i;
  };
  return { w, press };
}

test('a ticket button does nothing visible while tickets are not switched on', async (t) => {
  for (const tickets of [{}, { enabled: false }, { enabled: 'true' }]) {
    const { w, press } = ticketWorld(t, tickets);
    const i = await press('button', 'kv_ticket_open', w.member());
    assert.equal(i.deferred, 1);
    assert.deepEqual(i.replies, []);
    assert.deepEqual(w.guild.channels.created, []);
  }
});

test('the 12th ticket of Alice: name, topic, permissions, welcome with the close button', async (t) => {
  const tickets = { enabled: true, options: [{ label: 'Billing' }], supportRoleIds: ['r-support'], categoryId: 'cat-1' };
  const { w, press } = ticketWorld(t, tickets, { state: { ticketCount: 11 } });
  const alice = w.member('Alice');
  const i = await press('button', 'kv_ticket_open', alice);
  const [created] = w.guild.channels.created;
  assert.equal(created.name, 'ticket-12-alice');
  assert.equal(created.type, 0);
  assert.equal(created.parent, 'cat-1');
  assert.equal(created.topic, 'Ticket: Billing · opened by Alice');
  assert.deepEqual(created.permissionOverwrites, [
    { id: w.guild.id, type: 0, deny: ['ViewChannel'] },
    { id: alice.id, type: 1, allow: ['ViewChannel', 'SendMessages', 'ReadMessageHistory'] },
    { id: 'bot-id', type: 1, allow: ['ViewChannel', 'SendMessages'] },
    { id: 'r-support', type: 0, allow: ['ViewChannel', 'SendMessages', 'ReadMessageHistory'] },
  ]);
  // The library takes these overwrites as they are.
  for (const o of created.permissionOverwrites) {
    new discord.PermissionsBitField(o.allow || o.deny);
  }
  const channel = w.guild.channels.cache.get([...w.guild.channels.cache.keys()].at(-1));
  assert.deepEqual(channel.sent, [
    {
      content: `Hi <@${alice.id}>! Support will be with you shortly.`,
      components: [
        { type: 1, components: [{ type: 2, style: 4, label: 'Close ticket', emoji: { name: '🔒' }, custom_id: 'kv_ticket_close' }] },
      ],
    },
  ]);
  assert.deepEqual(i.replies, [{ content: `🎫 Ticket created: <#${channel.id}>`, flags: 64 }]);
  assert.equal(w.savedState().ticketCount, 12);
});

test('a ticket from the topic menu gets the topic embed; no options means the topic "support"', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true, ticketWelcome: { type: 'text', content: 'Welcome {user.name}' } });
  const m = w.member('bob');
  await press('menu', 'kv_ticket_menu', m, { values: ['Bug report'] });
  let channel = [...w.guild.channels.cache.values()].at(-1);
  assert.equal(w.guild.channels.created[0].topic, 'Ticket: Bug report · opened by bob');
  assert.equal(w.guild.channels.created[0].parent, null);
  assert.equal(channel.sent[0].content, 'Welcome bob');
  assert.deepEqual(channel.sent[1], { embeds: [{ title: '📋', color: 0x5865f2, fields: [{ name: 'Topic', value: 'Bug report' }] }] });
  await press('button', 'kv_ticket_open', m);
  channel = [...w.guild.channels.cache.values()].at(-1);
  assert.equal(w.guild.channels.created[1].topic, 'Ticket: support · opened by bob');
  assert.equal(channel.sent.length, 1);
});

const sixFields = [
  { label: 'Name' },
  { label: '' },
  { label: 'Story', type: 'paragraph', placeholder: 'p'.repeat(150), required: false },
  { label: 'Pick', type: 'dropdown', options: [{ label: 'One', emoji: '1️⃣' }, { label: '' }, { label: 'Two', emoji: 'kv:1234' }] },
  { label: 'Who', type: 'mention', required: false },
  { label: 'Proof', type: 'file' },
  { label: 'Sixth' },
];

test('the form asks the first five labelled fields, with the library\'s label components', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true, useForm: true, formTitle: '{option} / {option} ' + 'x'.repeat(60), formFields: sixFields, options: [{ label: 'Help' }] });
  const i = await press('button', 'kv_ticket_open', w.member());
  assert.deepEqual(w.guild.channels.created, []);
  const [modal] = i.modals;
  assert.equal(modal.custom_id, 'kv_ticket_form');
  assert.equal(modal.title, ('Help / Help ' + 'x'.repeat(60)).slice(0, 45));
  assert.deepEqual(
    modal.components.map((c) => [c.type, c.label, c.component.type, c.component.custom_id]),
    [
      [18, 'Name', 4, 'kv_tf_0'],
      [18, 'Story', 4, 'kv_tf_1'],
      [18, 'Pick', 3, 'kv_tf_2'],
      [18, 'Who', 5, 'kv_tf_3'],
      [18, 'Proof', 19, 'kv_tf_4'],
    ],
  );
  const [name, story, pick, who, proof] = modal.components.map((c) => c.component);
  assert.equal(name.style, 1);
  assert.equal(name.required, true);
  assert.equal(story.style, 2);
  assert.equal(story.required, false);
  assert.equal(story.placeholder, 'p'.repeat(100));
  assert.equal(pick.placeholder, 'Make a selection');
  assert.deepEqual(pick.options, [
    { label: 'One', value: 'One', emoji: { name: '1️⃣' } },
    { label: 'Two', value: 'Two', emoji: { id: '1234' } },
  ]);
  assert.deepEqual([who.min_values, who.max_values, who.required], [0, 5, false]);
  assert.equal(proof.required, true);
});

test('without label components every field is a text input with a hint', async (t) => {
  const lib = { ...discord, LabelBuilder: undefined };
  const { w, press } = ticketWorld(t, { enabled: true, useForm: true, formFields: sixFields }, { lib });
  const i = await press('button', 'kv_ticket_open', w.member());
  const inputs = i.modals[0].components.map((row) => row.components[0]);
  assert.deepEqual(
    inputs.map((c) => [c.type, c.custom_id, c.label, c.style, c.placeholder]),
    [
      [4, 'kv_tf_0', 'Name', 1, undefined],
      [4, 'kv_tf_1', 'Story', 2, 'p'.repeat(100)],
      [4, 'kv_tf_2', 'Pick', 1, 'One of: One / Two'],
      [4, 'kv_tf_3', 'Who', 1, '@username'],
      [4, 'kv_tf_4', 'Proof', 1, undefined],
    ],
  );
  assert.equal(i.modals[0].title, 'Ticket: support');
});

test('a submitted form opens the ticket with the answers; mentioned users are notified, nobody else', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true, useForm: true, formFields: sixFields, options: [{ label: 'Help' }] });
  const m = w.member('hana');
  await press('menu', 'kv_ticket_menu', m, { values: ['Appeal'] });
  const fields = formFields(
    [
      { type: 4, customId: 'kv_tf_0', value: 'Hana @everyone' },
      { type: 4, customId: 'kv_tf_1', value: '' },
      { type: 3, customId: 'kv_tf_2', values: ['One', 'Two'] },
      { type: 5, customId: 'kv_tf_3', values: ['111', '222'] },
      { type: 19, customId: 'kv_tf_4', values: ['a1'], attachments: new discord.Collection([['a1', { url: 'https://cdn.test/a.png' }]]) },
    ],
    { kv_tf_3: ['111', '222'] },
  );
  const i = await press('modal', 'kv_ticket_form', m, { fields });
  const channel = [...w.guild.channels.cache.values()].at(-1);
  assert.equal(w.guild.channels.created[0].topic, 'Ticket: Appeal · opened by hana');
  assert.deepEqual(channel.sent[1], {
    content: '<@111> <@222>',
    allowedMentions: { parse: ['users'] },
    embeds: [
      {
        title: '📋',
        color: 0x5865f2,
        fields: [
          { name: 'Topic', value: 'Appeal' },
          { name: 'Name', value: 'Hana @everyone' },
          { name: 'Story', value: 'n/a' },
          { name: 'Pick', value: 'One, Two' },
          { name: 'Who', value: '<@111> <@222>' },
          { name: 'Proof', value: 'https://cdn.test/a.png' },
        ],
      },
    ],
  });
  assert.match(i.replies[0].content, /^🎫 Ticket created: <#\d+>$/);
});

test('answers read from text inputs when the form had no select; a typed mention still notifies only users', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true, useForm: false, formFields: sixFields.slice(2, 5) });
  const m = w.member('ivan');
  // No pending choice (the form came from an earlier run): the first option or "support".
  const fields = formFields([
    { type: 4, customId: 'kv_tf_0', value: 'long story' },
    { type: 4, customId: 'kv_tf_1', value: 'Two' },
    { type: 4, customId: 'kv_tf_2', value: '@someone @here' },
  ]);
  await press('modal', 'kv_ticket_form', m, { fields });
  const channel = [...w.guild.channels.cache.values()].at(-1);
  assert.equal(w.guild.channels.created[0].topic, 'Ticket: support · opened by ivan');
  assert.deepEqual(channel.sent[1].embeds[0].fields, [
    { name: 'Story', value: 'long story' },
    { name: 'Pick', value: 'Two' },
    { name: 'Who', value: '@someone @here' },
  ]);
  assert.equal(channel.sent[1].content, '@someone @here');
  assert.deepEqual(channel.sent[1].allowedMentions, { parse: ['users'] });
});

test('a user who opens two forms: the first submission gets the later topic, the second falls back', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true, useForm: true, formFields: [{ label: 'Q' }], options: [{ label: 'First' }] });
  const m = w.member('jo');
  await press('menu', 'kv_ticket_menu', m, { values: ['A'] });
  await press('menu', 'kv_ticket_menu', m, { values: ['B'] });
  const fields = formFields([{ type: 4, customId: 'kv_tf_0', value: 'x' }]);
  await press('modal', 'kv_ticket_form', m, { fields });
  await press('modal', 'kv_ticket_form', m, { fields });
  assert.deepEqual(
    w.guild.channels.created.map((c) => c.topic),
    ['Ticket: B · opened by jo', 'Ticket: First · opened by jo'],
  );
});

test('a ticket channel the bot may not create is printed; the counter keeps its increase', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true });
  w.guild.channels.createError = new Error('Missing Permissions');
  const i = await press('button', 'kv_ticket_open', w.member());
  assert.deepEqual(i.replies, []);
  assert.deepEqual(w.lines, [line('interaction failed: Missing Permissions')]);
  assert.equal(w.savedState().ticketCount, 1);
});

test('closing: the delay and the message', async (t) => {
  const cases = [
    [{}, 5, '🔒 Closing this ticket in 5 seconds…'],
    [{ closeCooldown: false, closeCooldownSeconds: 60, closeCooldownMessage: 'x' }, 5, '🔒 Closing this ticket in 5 seconds…'],
    [{ closeCooldown: true, closeCooldownSeconds: 0 }, 5, '🔒 Closing this ticket in 5 seconds…'],
    [{ closeCooldown: true, closeCooldownSeconds: 30, closeCooldownMessage: 'Bye in {seconds}s ({seconds})' }, 30, 'Bye in 30s (30)'],
    [{ closeCooldown: true, closeCooldownSeconds: 99999 }, 3600, '🔒 Closing this ticket in 3600 seconds…'],
    [{ closeCooldown: true, closeCooldownSeconds: -4 }, 1, '🔒 Closing this ticket in 1 seconds…'],
    [{ closeCooldown: true, closeCooldownMessage: 'z'.repeat(2100) }, 5, 'z'.repeat(2000)],
  ];
  for (const [settings, delay, text] of cases) {
    const { w, press } = ticketWorld(t, { enabled: true, ...settings });
    const i = await press('button', 'kv_ticket_close', w.member());
    assert.deepEqual(i.replies, [{ content: text }], JSON.stringify(settings));
    await w.clock.advance(delay * 1000 - 1);
    assert.equal(w.text.deleted, false);
    await w.clock.advance(1);
    assert.equal(w.text.deleted, true);
  }
});

test('a channel that cannot be deleted on close is left quietly', async (t) => {
  const { w, press } = ticketWorld(t, { enabled: true });
  w.text.delete = async () => {
    throw new Error('Missing Permissions');
  };
  await press('button', 'kv_ticket_close', w.member());
  await w.clock.advance(5000);
  assert.deepEqual(w.lines, []);
});
