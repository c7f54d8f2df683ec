import { test } from 'node:test';
import assert from 'node:assert/strict';
import { navigationFor } from '../../../src/webpanel/wwwroot/js/sections.js';
import { candidateLabel, worldFacts } from '../../../src/webpanel/wwwroot/js/palworld-view.js';

const ALL = { owner: true, power: true, command: true, files: true, schedules: true, plugins: true, database: true, users: true, backups: true };
const ids = (detail) => navigationFor(detail).map((i) => i.id ?? i.group);

test('the owner of a Palworld server has a Worlds section before the activity log', () => {
  const nav = ids({ id: 4, gameSlug: 'palworld', palworldTools: true, config: true, perms: ALL });
  assert.deepEqual(nav.slice(-4), ['backups', 'palworld', 'settings/logs', 'settings/server']);
  assert.equal(navigationFor({ id: 4, gameSlug: 'palworld', palworldTools: true, perms: ALL }).find((i) => i.id === 'palworld').label, 'Worlds');
  // The reply's flag decides, never the slug.
  assert.ok(!ids({ id: 4, gameSlug: 'palworld', perms: ALL }).includes('palworld'));
});

test('a shared user and other games have no Worlds section', () => {
  assert.ok(!ids({ id: 4, gameSlug: 'palworld', palworldTools: true, perms: { ...ALL, owner: false, users: false } }).includes('palworld'));
  for (const gameSlug of ['minecraft', 'ark', '', undefined]) {
    assert.ok(!ids({ id: 4, gameSlug, perms: ALL }).includes('palworld'), String(gameSlug));
  }
});

test('a world is told by its players, size and last play', () => {
  assert.equal(worldFacts({ players: 1, sizeText: '12 MB', lastPlayed: null }), '1 player · 12 MB');
  assert.equal(worldFacts({ players: 0, sizeText: '512 B', lastPlayed: 'not a time' }), '0 players · 512 B');
  const told = worldFacts({ players: 3, sizeText: '1.5 GB', lastPlayed: '2025-03-12T14:05:00Z' }, 'en-GB');
  assert.match(told, /^3 players · 1\.5 GB · played .*2025/);
  assert.match(candidateLabel({ guid: 'AB', lastWrite: '2025-03-12T14:05:00.25+01:00' }, 'en-GB'), /^AB \(saved .*2025.*\)$/);
  assert.equal(candidateLabel({ guid: 'AB', lastWrite: '' }), 'AB');
});
