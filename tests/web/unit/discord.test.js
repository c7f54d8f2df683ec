import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buttonStyle,
  cancelGiveaway,
  categories,
  componentEmoji,
  endsIn,
  guildKey,
  queueGiveaway,
  reactionRolePost,
  textChannels,
  ticketPanelPost,
  voiceChannels,
} from '../../../src/webpanel/wwwroot/js/discord-logic.js';

const EMOJIS = [
  { id: 'e1', name: 'party', animated: true, token: 'party:e1' },
  { id: 'e3', name: 'wave', animated: false, token: 'wave:e3' },
];
const ROLES = [{ id: 'r1', name: 'Admin' }, { id: 'r2', name: 'Member' }];

test('channels by kind, and the chosen guild kept per server', () => {
  const channels = [
    { id: 'a', type: 0 }, { id: 'b', type: 2 }, { id: 'c', type: 4 }, { id: 'd', type: 5 }, { id: 'e', type: 15 },
  ];
  assert.deepEqual(textChannels(channels).map((c) => c.id), ['a', 'd']);
  assert.deepEqual(voiceChannels(channels).map((c) => c.id), ['b']);
  assert.deepEqual(categories(channels).map((c) => c.id), ['c']);
  assert.deepEqual(textChannels(undefined), []);
  assert.equal(guildKey(12), 'kestrova_bot_guild_12');
});

test('stored emojis become component emojis', () => {
  const cases = [
    ['', null],
    ['  ', null],
    ['😀', { name: '😀' }],
    ['party:e1', { id: 'e1', name: 'party', animated: true }],
    ['<a:party:e1>', { id: 'e1', name: 'party', animated: true }],
    ['wave:e3', { id: 'e3', name: 'wave' }],
    ['gone:e9', { id: 'e9', name: 'gone' }],
  ];
  for (const [stored, want] of cases) assert.deepEqual(componentEmoji(stored, EMOJIS), want, stored);
});

test('a dropdown reaction-role panel posts one menu of its roles', () => {
  const panel = {
    id: 'p1',
    channelId: 'c1',
    style: 'dropdown',
    mode: 'unique',
    message: { type: 'text', content: 'Pick' },
    pairs: [
      { emoji: 'party:e1', roleId: 'r1', label: '' },
      { emoji: '', roleId: 'r2', label: ' Members ' },
      { emoji: '😀', roleId: 'r9', label: '' },
      { emoji: '😀', roleId: '', label: 'no role' },
    ],
  };
  const body = reactionRolePost(panel, ROLES, EMOJIS);
  assert.deepEqual(body, {
    channelId: 'c1',
    message: { type: 'text', content: 'Pick' },
    components: [{
      type: 1,
      components: [{
        type: 3,
        custom_id: 'kv_rr_p1',
        min_values: 0,
        max_values: 1,
        options: [
          { label: 'Admin', value: 'r1', emoji: { id: 'e1', name: 'party', animated: true } },
          { label: 'Members', value: 'r2' },
          { label: 'role', value: 'r9', emoji: { name: '😀' } },
        ],
      }],
    }],
  });
  // Any other mode lets a member pick every role.
  assert.equal(reactionRolePost({ ...panel, mode: 'toggle' }, ROLES, EMOJIS).components[0].components[0].max_values, 3);
});

test('a reaction panel posts its message and reacts with every emoji', () => {
  const body = reactionRolePost({ id: 'p', channelId: 'c', style: 'reactions', pairs: [{ emoji: ' 😀 ', roleId: 'r1' }, { emoji: '', roleId: 'r2' }, { emoji: 'wave:e3', roleId: 'r2' }] });
  assert.deepEqual(body, { channelId: 'c', message: { type: 'text', content: '' }, reactions: ['😀', 'wave:e3'] });
});

test('the ticket panel posts a button or a menu of its topics', () => {
  for (const [color, style] of [['primary', 1], ['secondary', 2], ['success', 3], ['danger', 4], ['pink', 1], [undefined, 1]]) {
    assert.equal(buttonStyle(color), style, String(color));
  }
  const tickets = {
    panelChannelId: 'c',
    panelMessage: { type: 'text', content: 'Help?' },
    style: 'button',
    buttonLabel: '',
    buttonColor: 'success',
    buttonEmoji: 'wave:e3',
    options: [{ label: 'Billing', emoji: '💳', description: 'Payments' }, { label: ' ' }, { label: 'Other', emoji: '', description: '' }],
  };
  assert.deepEqual(ticketPanelPost(tickets, EMOJIS), {
    channelId: 'c',
    message: { type: 'text', content: 'Help?' },
    components: [{ type: 1, components: [{ type: 2, style: 3, label: 'Open a ticket', custom_id: 'kv_ticket_open', emoji: { id: 'e3', name: 'wave' } }] }],
  });
  assert.deepEqual(ticketPanelPost({ ...tickets, style: 'dropdown', buttonLabel: 'Pick a topic' }, EMOJIS).components, [{
    type: 1,
    components: [{
      type: 3,
      custom_id: 'kv_ticket_menu',
      placeholder: 'Pick a topic',
      options: [
        { label: 'Billing', value: 'Billing', description: 'Payments', emoji: { name: '💳' } },
        { label: 'Other', value: 'Other' },
      ],
    }],
  }]);
});

test('giveaways are queued and cancelled through the configuration', () => {
  const start = { enterLabel: 'Join' };
  const queued = queueGiveaway(start, { id: 'g1', prize: 'Nitro' });
  assert.deepEqual(queued, { enterLabel: 'Join', queue: [{ id: 'g1', prize: 'Nitro' }] });
  assert.deepEqual(start, { enterLabel: 'Join' });
  const cancelled = cancelGiveaway(cancelGiveaway(queued, 'g1'), 'g1');
  assert.deepEqual(cancelled.cancel, ['g1']);
  assert.equal(endsIn(1000 + 125 * 60000, 1000), 'ends in 2 h 5 min');
  assert.equal(endsIn(1000 + 59 * 60000, 1000), 'ends in 59 min');
  assert.equal(endsIn(0, 1000), 'ends in under a minute');
});
