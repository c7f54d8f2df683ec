// Temporary voice channels: joining a hub creates one, the last member leaving deletes it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addChannel, world } from './stub_discord.js';

const line = (text) => '[Kestrova] ' + text;

function voiceWorld(t, tempChannels, state) {
  const w = world(t, { config: { modules: { tempChannels } }, state });
  const hub = addChannel(w.guild, { id: 'hub-1', type: 2, name: 'Join to create', parentId: 'cat-hub' });
  const voice = (member, from, to) => {
    const old = { channelId: from ? from.id : null, channel: from || null, guild: w.guild, member };
    const now = { channelId: to ? to.id : null, channel: to || null, guild: w.guild, member };
    if (from) from.members.delete(member.id);
    if (to) to.members.set(member.id, member);
    return w.rt.onVoiceState(old, now);
  };
  return { w, hub, voice };
}

test('joining a hub creates a channel from the template and moves the member into it', async (t) => {
  const cases = [
    [{ enabled: true, hubChannelId: 'hub-1' }, { name: "🔊 kim's channel", parent: 'cat-hub' }],
    [
      { enabled: true, hubs: [{ hubChannelId: 'other' }, { hubChannelId: 'hub-1', categoryId: 'cat-2', nameTemplate: '{user.name} @ {server}', userLimit: 4 }] },
      { name: 'kim @ Test Server', parent: 'cat-2', userLimit: 4 },
    ],
    [{ enabled: true, hubChannelId: 'hub-1', nameTemplate: 'n'.repeat(120) }, { name: 'n'.repeat(95), parent: 'cat-hub' }],
  ];
  for (const [settings, want] of cases) {
    const { w, hub, voice } = voiceWorld(t, settings);
    const kim = w.member('kim');
    await voice(kim, null, hub);
    assert.deepEqual(w.guild.channels.created, [{ type: 2, ...want }], JSON.stringify(settings));
    const created = w.guild.channels.cache.get(w.rt.state.tempChannels[0]);
    assert.equal(kim.movedTo, created);
    assert.deepEqual(w.savedState().tempChannels, [created.id]);
  }
});

test('no channel while switched off, outside a hub, or for a mute inside the hub', async (t) => {
  const { w, hub, voice } = voiceWorld(t, { enabled: false, hubChannelId: 'hub-1' });
  const m = w.member('lee');
  await voice(m, null, hub);
  assert.deepEqual(w.guild.channels.created, []);
  const on = voiceWorld(t, { enabled: true, hubChannelId: 'hub-1' });
  const n = on.w.member('max');
  const lounge = addChannel(on.w.guild, { type: 2, name: 'Lounge' });
  await on.voice(n, null, lounge);
  assert.deepEqual(on.w.guild.channels.created, []);
  // The move failed, so the member sits in the hub; muting there changes the voice state again.
  n.voice.setChannel = async () => {
    throw new Error('Missing Permissions');
  };
  await on.voice(n, lounge, on.hub);
  await on.voice(n, on.hub, on.hub);
  assert.equal(on.w.guild.channels.created.length, 1);
  assert.deepEqual(on.w.lines, []);
});

test('the last member leaving deletes the channel; one still inside keeps it', async (t) => {
  const { w, hub, voice } = voiceWorld(t, { enabled: true, hubChannelId: 'hub-1' });
  const a = w.member('ann');
  const b = w.member('ben');
  await voice(a, null, hub);
  const temp = a.movedTo;
  await voice(a, hub, temp);
  await voice(b, null, temp);
  await voice(a, temp, null);
  assert.equal(temp.deleted, false);
  // Switched off: the cleanup still runs.
  await w.save({ modules: { tempChannels: { enabled: false, hubChannelId: 'hub-1' } } });
  await voice(b, temp, null);
  assert.equal(temp.deleted, true);
  assert.deepEqual(w.savedState().tempChannels, []);
});

test('moving from a temporary channel straight into the hub makes a new one and deletes the old', async (t) => {
  const { w, hub, voice } = voiceWorld(t, { enabled: true, hubChannelId: 'hub-1' });
  const a = w.member('ann');
  await voice(a, null, hub);
  const first = a.movedTo;
  await voice(a, hub, first);
  await voice(a, first, hub);
  assert.equal(first.deleted, true);
  assert.notEqual(a.movedTo, first);
  assert.deepEqual(w.rt.state.tempChannels, [a.movedTo.id]);
});

test('a listed channel deleted by hand stays listed; a failed delete still unlists', async (t) => {
  const { w, voice } = voiceWorld(t, { enabled: true, hubChannelId: 'hub-1' }, { tempChannels: ['gone'] });
  const m = w.member();
  await voice(m, { id: 'gone', members: new Map() }, null);
  assert.deepEqual(w.rt.state.tempChannels, ['gone']);
  const stuck = addChannel(w.guild, { type: 2 });
  stuck.delete = async () => {
    throw new Error('Missing Permissions');
  };
  w.rt.state.tempChannels.push(stuck.id);
  await voice(m, stuck, null);
  assert.deepEqual(w.rt.state.tempChannels, ['gone']);
  assert.deepEqual(w.lines, []);
});

test('a channel the bot may not create is printed', async (t) => {
  const { w, hub, voice } = voiceWorld(t, { enabled: true, hubChannelId: 'hub-1' });
  w.guild.channels.createError = new Error('Missing Permissions');
  await voice(w.member(), null, hub);
  assert.deepEqual(w.lines, [line('temp channel failed: Missing Permissions')]);
  assert.deepEqual(w.rt.state.tempChannels, []);
});
