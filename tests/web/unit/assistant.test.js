import { test } from 'node:test';
import assert from 'node:assert/strict';
import { imageProblem, lineDiff, quotaText, takeEvents } from '../../../src/webpanel/wwwroot/js/assistant-view.js';

test('streamed lines become events once complete; broken lines are dropped', () => {
  let { events, rest } = takeEvents('{"type":"text","text":"a"}\n{"type":"to');
  assert.deepEqual(events, [{ type: 'text', text: 'a' }]);
  ({ events, rest } = takeEvents(`${rest}ol","name":"x"}\nnot json\n[1]\n{"no":"type"}\n\n{"type":"done"}\n`));
  assert.deepEqual(events, [{ type: 'tool', name: 'x' }, { type: 'done' }]);
  assert.equal(rest, '');
});

test('images are checked against the panel limits before sending', () => {
  const png = { type: 'image/png', size: 10 };
  assert.equal(imageProblem([]), '');
  assert.equal(imageProblem([png, png, png]), '');
  assert.equal(imageProblem([png, png, png, png]), 'A maximum of 3 images is allowed.');
  assert.equal(imageProblem([{ type: 'image/gif', size: 1 }]), 'Only JPEG, PNG, and WebP images are supported.');
  assert.equal(imageProblem([{ type: 'image/webp', size: 5 * 1024 * 1024 }]), '');
  assert.equal(imageProblem([{ type: 'image/webp', size: 5 * 1024 * 1024 + 1 }]), 'Each image must be valid and no larger than 5 MB.');
  assert.equal(imageProblem([{ type: 'image/jpeg', size: 0 }]), 'Each image must be valid and no larger than 5 MB.');
});

test('the approval diff keeps common lines once and marks the changed ones', () => {
  assert.deepEqual(lineDiff('a\nb\nc', 'a\nB\nc'), [
    { kind: ' ', text: 'a' }, { kind: '-', text: 'b' }, { kind: '+', text: 'B' }, { kind: ' ', text: 'c' },
  ]);
  assert.deepEqual(lineDiff('', 'new'), [{ kind: '-', text: '' }, { kind: '+', text: 'new' }]);
  assert.deepEqual(lineDiff('same', 'same'), [{ kind: ' ', text: 'same' }]);
});

test('quota text with and without a weekly limit', () => {
  assert.equal(quotaText({ used: 1500, limit: 100000 }), '1,500 of 100,000 tokens this week');
  assert.equal(quotaText({ used: 12, limit: 0 }), '12 tokens used this week');
});
