import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RunningBelief } from '../../../src/webpanel/wwwroot/js/status.js';
import { Poller } from '../../../src/webpanel/wwwroot/js/poller.js';

test('a change is believed only after two polls in a row report it', () => {
  const b = new RunningBelief(true);
  assert.equal(b.report(false), true); // one stray answer
  assert.equal(b.report(true), true);
  assert.equal(b.report(false), true); // again only once
  assert.equal(b.report(false), false); // twice in a row
  assert.equal(b.report(true), false);
  assert.equal(b.report(true), true);
});

test('a single report is enough while a power action is pending', () => {
  const b = new RunningBelief(false);
  assert.equal(b.report(true, { pending: true }), true);
  assert.equal(b.report(false, { pending: true }), false);
  // A report seen before the action began still needs its second.
  const c = new RunningBelief(true);
  c.report(false);
  assert.equal(c.report(false, { pending: true }), false);
});

test('a state set at once clears a half-seen change', () => {
  const b = new RunningBelief(true);
  b.report(false);
  assert.equal(b.set(true), true);
  assert.equal(b.report(false), true);
  assert.equal(b.set(false), false);
});

// Timers under the test's control.
function fakeTimers() {
  const pending = [];
  return {
    pending,
    setTimeout: (fn, ms) => {
      const t = { fn, ms };
      pending.push(t);
      return t;
    },
    clearTimeout: (t) => {
      const i = pending.indexOf(t);
      if (i >= 0) pending.splice(i, 1);
    },
    async fire() {
      const t = pending.shift();
      await t.fn();
    },
  };
}

test('the poll waits for each answer before planning the next one', async () => {
  const timers = fakeTimers();
  let inFlight = 0;
  let maxInFlight = 0;
  let calls = 0;
  let release;
  const p = new Poller(async () => {
    calls++;
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => (release = r));
    inFlight--;
  }, 2500, timers);
  p.start({ immediate: false });
  assert.equal(timers.pending.length, 1);
  assert.equal(timers.pending[0].ms, 2500);
  const first = timers.fire();
  assert.equal(timers.pending.length, 0, 'no next turn while the answer is out');
  release();
  await first;
  assert.equal(timers.pending.length, 1);
  assert.equal(calls, 1);
  assert.equal(maxInFlight, 1);
  p.stop();
  assert.equal(timers.pending.length, 0);
});

test('a failed turn does not end the poll, and a stopped poll plans nothing more', async () => {
  const timers = fakeTimers();
  let calls = 0;
  const p = new Poller(async () => {
    calls++;
    throw new Error('network');
  }, 1000, timers);
  p.start();
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(calls, 1);
  assert.equal(timers.pending.length, 1);
  await timers.fire();
  assert.equal(calls, 2);
  let hold;
  const q = new Poller(() => new Promise((r) => (hold = r)), 1000, timers);
  timers.pending.length = 0;
  q.start();
  q.stop();
  hold();
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(timers.pending.length, 0);
});
