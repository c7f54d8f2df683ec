// Pure rules of the activity log, the configuration editor and the database view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { actionLabel, metaLines, pageCount, whenText } from '../../../src/webpanel/wwwroot/js/activity-view.js';
import { selectOptions, switchState } from '../../../src/webpanel/wwwroot/js/config-view.js';
import { tablesText } from '../../../src/webpanel/wwwroot/js/db-view.js';

test('activity entries read as sentences; 50 entries a page', () => {
  assert.equal(actionLabel('server.power_start'), 'Server power start');
  assert.equal(actionLabel(''), 'Unknown action');
  assert.deepEqual(metaLines({ path: '/plugins/x.jar', size: 12, tags: ['a'], empty: '', gone: null }), ['path: /plugins/x.jar', 'size: 12', 'tags: ["a"]']);
  assert.deepEqual(metaLines(null), []);
  assert.deepEqual(metaLines(['x']), []);
  assert.equal(pageCount(0), 1);
  assert.equal(pageCount(50), 1);
  assert.equal(pageCount(51), 2);
  assert.equal(pageCount('x'), 1);
  assert.equal(whenText('not a date'), 'not a date');
  assert.notEqual(whenText('2025-03-01 14:05:09'), '2025-03-01 14:05:09');
});

test('a switch shows a file value that is not its on- or off-text as it is, without changing it', () => {
  const field = (value) => ({ type: 'bool', value, boolTrue: 'true', boolFalse: 'false' });
  assert.deepEqual(switchState(field('true')), { checked: true, exact: true });
  assert.deepEqual(switchState(field('false')), { checked: false, exact: true });
  assert.deepEqual(switchState(field('True')), { checked: true, exact: false });
  assert.deepEqual(switchState(field('0')), { checked: false, exact: false });
  assert.deepEqual(switchState(field('maybe')), { checked: false, exact: false, unknown: true });
  assert.deepEqual(switchState({ value: 'on', boolTrue: 'on', boolFalse: 'off' }), { checked: true, exact: true });
});

test('a select keeps a file value that is none of its options, first and as it is', () => {
  const field = { type: 'select', value: '2', options: ['Peaceful', 'Easy', 'Normal', 'Hard'], optionValues: ['peaceful', 'easy', 'normal', 'hard'] };
  const opts = selectOptions(field);
  assert.equal(opts.length, 5);
  assert.deepEqual(opts[0], { value: '2', label: '2 (as in the file)', extra: true });
  assert.equal(selectOptions({ ...field, value: 'easy' }).length, 4);
  assert.equal(selectOptions({ ...field, value: '' }).length, 4);
  assert.deepEqual(selectOptions({ value: 'b', options: ['a', 'b'] }).map((o) => o.value), ['a', 'b']);
});

test('table counts', () => {
  assert.equal(tablesText(1), '1 table');
  assert.equal(tablesText(0), '0 tables');
  assert.equal(tablesText(12), '12 tables');
  assert.equal(tablesText(undefined), '0 tables');
});

test('a sideways strip fades only at the edges where more of it lies', async () => {
  const { hiddenEdges } = await import('../../../src/webpanel/wwwroot/js/scroll-cue.js');
  const cases = [
    [[0, 300, 300], { start: false, end: false }],
    [[0, 600, 300], { start: false, end: true }],
    [[150, 600, 300], { start: true, end: true }],
    [[300, 600, 300], { start: true, end: false }],
    [[299.5, 600, 300], { start: true, end: false }],
  ];
  for (const [args, want] of cases) assert.deepEqual(hiddenEdges(...args), want, JSON.stringify(args));
});
