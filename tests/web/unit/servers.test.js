import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortServers, createdAtValue } from '../../../src/webpanel/wwwroot/js/servers.js';

const order = (list) => sortServers(list).map((s) => s.id);

test('running servers come first, then newest first, then highest id', () => {
  const list = [
    { id: 1, running: false, createdAt: '2025-01-01 10:00' },
    { id: 2, running: true, createdAt: '2024-01-01 10:00' },
    { id: 3, running: false, createdAt: '2025-03-01 14:05' },
    { id: 4, running: false, createdAt: '2025-03-01 14:05' },
    { id: 5, running: true, createdAt: '2025-06-01 08:00' },
    { id: 6, running: false, createdAt: '' },
  ];
  assert.deepEqual(order(list), [5, 2, 4, 3, 1, 6]);
});

test('the time of day counts, with a blank or a T between date and time', () => {
  const list = [
    { id: 1, createdAt: '2025-03-01 09:59' },
    { id: 2, createdAt: '2025-03-01 10:00' },
    { id: 3, createdAt: '2025-03-01T09:00:00' },
  ];
  assert.deepEqual(order(list), [2, 1, 3]);
  assert.ok(createdAtValue('2025-03-01 14:05') > createdAtValue('2025-03-01 14:04'));
  assert.equal(createdAtValue('yesterday'), -Infinity);
  assert.equal(createdAtValue(undefined), -Infinity);
});

test('servers of another device go last and keep their order', () => {
  const list = [
    { id: 1, running: true, onAnotherDevice: true, createdAt: '2025-09-01 00:00' },
    { id: 2, running: false, createdAt: '2020-01-01 00:00' },
    { id: 3, running: false, onAnotherDevice: true, createdAt: '2025-01-01 00:00' },
    { id: 4, running: false, onAnotherDevice: true, createdAt: '2025-01-01 00:00' },
    { id: 5, running: true, createdAt: '2019-01-01 00:00' },
  ];
  assert.deepEqual(order(list), [5, 2, 1, 4, 3]);
});

test('the given list is not changed and odd input gives an empty list', () => {
  const list = [{ id: 1 }, { id: 2 }];
  sortServers(list);
  assert.deepEqual(list.map((s) => s.id), [1, 2]);
  assert.deepEqual(sortServers(null), []);
});
