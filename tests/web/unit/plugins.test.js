import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hasForumFilters, joinRows, pendingKeys, searchPath, updateState } from '../../../src/webpanel/wwwroot/js/plugins-logic.js';

test('installed add-ons get their update rows; jars only on disk follow', () => {
  const installed = [{ id: 4, name: 'B' }, { id: 9, name: 'A' }];
  const updates = [
    { key: 'reg:9', registrationId: 9, hasUpdate: true },
    { key: 'file:x.jar', registrationId: 0, name: 'X' },
    { key: 'reg:77', registrationId: 77 }, // registered since the list was read: not shown twice
  ];
  const rows = joinRows(installed, updates);
  assert.deepEqual(rows.map((r) => [r.plugin?.id ?? null, r.update?.key ?? null]), [
    [4, null],
    [9, 'reg:9'],
    [null, 'file:x.jar'],
  ]);
  assert.deepEqual(joinRows(null, undefined), []);
});

test('a row says what the check found', () => {
  const cases = [
    [null, 'none', ''],
    [{ hasUpdate: true, latestVersion: '1.1' }, 'update', 'Update available: 1.1'],
    [{ hasUpdate: true }, 'update', 'Update available: newer release'],
    [{ matched: true, note: 'No paper release found on modrinth.' }, 'note', 'No paper release found on modrinth.'],
    [{ matched: true }, 'current', 'Up to date'],
    [{ matched: false }, 'none', ''],
  ];
  for (const [u, kind, text] of cases) assert.deepEqual(updateState(u), { kind, text });
});

test('update all takes the rows with updates in order', () => {
  assert.deepEqual(pendingKeys([{ key: 'a', hasUpdate: true }, { key: 'b' }, { key: 'c', hasUpdate: true }, { hasUpdate: true }]), ['a', 'c']);
  assert.deepEqual(pendingKeys(null), []);
});

test('search addresses carry the page and the forum choices', () => {
  assert.equal(searchPath(7, { q: 'a b&c' }), '/api/server/7/plugins/search?q=a+b%26c&limit=20&offset=0');
  assert.equal(searchPath(7, { q: '', filter: 'paid', sort: 'top', offset: 40 }), '/api/server/7/plugins/search?q=&limit=20&offset=40&filter=paid&sort=top');
  assert.equal(searchPath(7, { offset: -5 }), '/api/server/7/plugins/search?q=&limit=20&offset=0');
  assert.equal(hasForumFilters({ gameSlug: 'fivem', forumPlugins: true }), true);
  assert.equal(hasForumFilters({ gameSlug: 'fivem' }), false);
  assert.equal(hasForumFilters({ gameSlug: 'minecraft', forumPlugins: false }), false);
  assert.equal(hasForumFilters(null), false);
});
