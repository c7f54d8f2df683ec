import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CommandHistory } from '../../../src/webpanel/wwwroot/js/history.js';
import { reconnectDelayMs } from '../../../src/webpanel/wwwroot/js/backoff.js';

test('command history: up to older, down to newer and back to the draft', () => {
  const h = new CommandHistory();
  assert.equal(h.up('x'), null, 'nothing sent yet');
  for (const c of ['list', 'say hi', 'say hi', '  ', 'time set day']) h.add(c);
  assert.deepEqual(h.items, ['list', 'say hi', 'time set day'], 'repeats and blanks are kept once or not at all');
  assert.equal(h.down(), null, 'down before up does nothing');
  assert.equal(h.up('half typed'), 'time set day');
  assert.equal(h.up('time set day'), 'say hi');
  assert.equal(h.up('say hi'), 'list');
  assert.equal(h.up('list'), null, 'the oldest stays');
  assert.equal(h.down(), 'say hi');
  assert.equal(h.down(), 'time set day');
  assert.equal(h.down(), 'half typed');
  assert.equal(h.down(), null);
  // Editing a recalled command starts over from the newest.
  h.up('');
  h.up('');
  h.reset();
  assert.equal(h.up('edited'), 'time set day');
  h.add('stop');
  assert.equal(h.up(''), 'stop');
});

test('command history keeps the newest commands only', () => {
  const h = new CommandHistory(3);
  for (let i = 0; i < 5; i++) h.add(`c${i}`);
  assert.deepEqual(h.items, ['c2', 'c3', 'c4']);
});

test('reconnect delays grow to 15 seconds, with at most a fifth of jitter either way', () => {
  const at = (r) => (n) => reconnectDelayMs(n, () => r);
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 50].map(at(0.5)), [500, 1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  assert.equal(at(0)(0), 400);
  assert.equal(at(1)(5), 18000);
  assert.equal(at(0.5)(-3), 500);
  assert.equal(at(0.5)(NaN), 500);
});
