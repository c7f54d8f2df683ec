// Welcome and goodbye messages, auto-roles and reaction roles (by emoji and by dropdown).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fakeInteraction, fakeUser, world } from './stub_discord.js';

const line = (text) => '[Kestrova] ' + text;

test('welcome: channel message, private message, auto-roles in order', async (t) => {
  const welcome = {
    enabled: true,
    channelId: 'set below',
    joinMessage: { type: 'text', content: 'Welcome {user} to {server}, member {memberCount}' },
    dm: true,
    dmMessage: { type: 'embed', embed: { title: 'Hi {user.name}' } },
    autoRoles: ['r-refused', 'r-member'],
  };
  const w = world(t);
  welcome.channelId = w.text.id;
  await w.save({ modules: { welcome } });
  const m = w.member('carol');
  m.roles.refuse.add('r-refused');
  await w.rt.onMemberAdd(m);
  assert.deepEqual(w.text.sent, [{ content: `Welcome <@${m.id}> to Test Server, member 42` }]);
  assert.deepEqual(m.user.dms, [{ embeds: [{ title: 'Hi carol', color: 0x5865f2 }] }]);
  assert.deepEqual(m.roles.added, ['r-member']);
  assert.ok(w.lines.includes(line('auto-role failed: Missing Permissions')));
  // Closed direct messages are no failure.
  const closed = w.member('dave');
  closed.user.refusesDMs = true;
  await w.rt.onMemberAdd(closed);
  assert.deepEqual(closed.roles.added, ['r-refused', 'r-member']);
  assert.ok(!w.lines.some((l) => l.startsWith(line('welcome failed'))));
});

test('welcome: switched off, a text record with no content, an unknown channel', async (t) => {
  const w = world(t);
  const cases = [
    { enabled: false, channelId: w.text.id, joinMessage: { content: 'x' }, autoRoles: ['r'] },
    { enabled: true, channelId: w.text.id, joinMessage: { type: 'text', content: '' } },
    { enabled: true, channelId: 'gone', joinMessage: { content: 'x' } },
  ];
  for (const welcome of cases) {
    await w.save({ modules: { welcome } });
    const m = w.member();
    await w.rt.onMemberAdd(m);
    assert.deepEqual(w.text.sent, [], JSON.stringify(welcome));
    assert.deepEqual(m.roles.added, []);
  }
  assert.deepEqual(w.lines.filter((l) => !l.endsWith('Config reloaded.')), []);
});

test('goodbye follows its own switch only', async (t) => {
  const w = world(t);
  const m = w.member('erin');
  const goodbye = { enabled: true, channelId: w.text.id, message: { content: 'Bye {user.name}' } };
  await w.save({ modules: { welcome: { enabled: false, goodbye } } });
  await w.rt.onMemberRemove(m);
  assert.deepEqual(w.text.sent, [{ content: 'Bye erin' }]);
  await w.save({ modules: { welcome: { enabled: true, goodbye: { ...goodbye, enabled: false } } } });
  await w.rt.onMemberRemove(m);
  assert.equal(w.text.sent.length, 1);
});

function reactionWorld(t, mode = 'toggle') {
  const w = world(t);
  const panel = {
    id: 'p1',
    style: 'reactions',
    mode,
    postedMessageId: 'msg-1',
    pairs: [
      { emoji: '❤️', roleId: 'r-red' },
      { emoji: 'kv:998877', roleId: 'r-kv' },
      { emoji: '👍', roleId: '' },
      { emoji: '⭐', roleId: 'r-star' },
    ],
  };
  const dropdown = { id: 'p2', style: 'dropdown', postedMessageId: 'msg-2', pairs: [{ emoji: '❤️', roleId: 'r-x' }] };
  const m = w.member('frank', ['r-star']);
  const message = { id: 'msg-1', guild: w.guild };
  const react = async (emoji, added = true, extra = {}) => {
    const reaction = { partial: false, message, emoji, ...extra };
    await w.rt.onReaction(reaction, m.user, added);
  };
  return { w, m, panel, dropdown, message, react };
}

test('reaction roles by emoji: heart with or without the variation selector, guild emoji by id', async (t) => {
  for (const stored of ['❤️', '❤']) {
    const { w, m, panel, dropdown, react } = reactionWorld(t);
    panel.pairs[0].emoji = stored;
    await w.save({ modules: { reactionRoles: { panels: [dropdown, panel] } } });
    await react({ name: '❤' });
    await react({ name: '❤️' });
    assert.deepEqual(m.roles.added, ['r-red'], stored);
    await react({ id: '998877', name: 'kv' });
    assert.deepEqual(m.roles.added, ['r-red', 'r-kv']);
    await react({ name: '👍' });
    await react({ name: '🎉' });
    assert.equal(m.roles.added.length, 2);
    await react({ name: '❤️' }, false);
    assert.deepEqual(m.roles.removed, ['r-red']);
  }
});

test('reaction roles: unique mode takes the panel\'s other roles first; bots and other messages are ignored', async (t) => {
  const { w, m, panel, message, react } = reactionWorld(t, 'unique');
  await w.save({ modules: { reactionRoles: { panels: [panel] } } });
  await react({ name: '❤️' });
  assert.deepEqual(m.roles.removed, ['r-star']);
  assert.deepEqual(m.roles.added, ['r-red']);
  message.id = 'other';
  await react({ name: '⭐' });
  assert.deepEqual(m.roles.added, ['r-red']);
  message.id = 'msg-1';
  await w.rt.onReaction({ partial: false, message, emoji: { name: '⭐' } }, fakeUser({ bot: true }), true);
  assert.deepEqual(m.roles.added, ['r-red']);
});

test('reaction roles: a partial reaction is fetched first; a refused role names the fix', async (t) => {
  const { w, m, panel, message } = reactionWorld(t);
  await w.save({ modules: { reactionRoles: { panels: [panel] } } });
  m.roles.refuse.add('r-red');
  const reaction = { partial: true, fetch: async () => ({ partial: false, message, emoji: { name: '❤️' } }) };
  await w.rt.onReaction(reaction, m.user, true);
  assert.equal(
    w.lines.at(-1),
    line('reaction-role add failed (Missing Permissions). Give the bot "Manage Roles" and move its role ABOVE the roles it assigns.'),
  );
  const broken = { partial: true, fetch: async () => Promise.reject(new Error('Unknown Message')) };
  await w.rt.onReaction(broken, m.user, true);
  assert.equal(w.lines.at(-1), line('reaction-role failed: Unknown Message'));
});

test('reaction roles by dropdown: chosen roles given, others taken unless the mode is keep', async (t) => {
  for (const [mode, removed] of [
    ['toggle', ['r-b']],
    ['keep', []],
  ]) {
    const w = world(t);
    const panel = { id: 'p9', style: 'dropdown', mode, pairs: [{ roleId: 'r-a' }, { roleId: 'r-b' }, { roleId: 'r-c' }, { label: 'no role' }] };
    await w.save({ modules: { reactionRoles: { panels: [panel] } } });
    const m = w.member('gina', ['r-b']);
    const i = fakeInteraction('menu', { member: m, guild: w.guild, channel: w.text, customId: 'kv_rr_p9', values: ['r-a', 'r-c'] });
    await w.rt.onInteraction(i);
    assert.deepEqual(m.roles.added, ['r-a', 'r-c'], mode);
    assert.deepEqual(m.roles.removed, removed, mode);
    assert.deepEqual(i.replies, [{ content: '✅ Roles updated.', flags: 64 }]);
    const unknown = fakeInteraction('menu', { member: m, guild: w.guild, channel: w.text, customId: 'kv_rr_gone', values: [] });
    await w.rt.onInteraction(unknown);
    assert.equal(unknown.deferred, 1);
    assert.deepEqual(unknown.replies, []);
  }
});

test('a goodbye for a member without a guild is printed, never left unhandled', async (t) => {
  const w = world(t);
  await w.save({ modules: { welcome: { goodbye: { enabled: true, channelId: w.text.id, message: { content: 'x' } } } } });
  await w.rt.onMemberRemove({ id: '1', user: { id: '1', username: 'x' }, guild: null });
  assert.match(w.lines.at(-1), /^\[Kestrova\] goodbye failed: /);
});
