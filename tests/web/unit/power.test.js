import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PowerController, giveUpText, stopLimitMs } from '../../../src/webpanel/wwwroot/js/power.js';
import { RunningBelief } from '../../../src/webpanel/wwwroot/js/status.js';

// A controller whose requests the test answers one by one.
function harness({ fail = {}, stopLimit } = {}) {
  const h = { posts: [], events: [], timers: [], replies: [] };
  h.ctl = new PowerController({
    stopLimitMs: stopLimit,
    onGiveUp: (g) => h.events.push(`gave up:${g.action}/${g.phase}/${g.ms}`),
    post: (action) => {
      h.posts.push(action);
      return new Promise((resolve) => h.replies.push(() => resolve(fail[action] ?? { ok: true, status: 200, body: { ok: true } })));
    },
    onChange: (p) => h.events.push(p ? `spin:${p.action}/${p.phase}` : 'idle'),
    onError: (r) => h.events.push(`error:${r.body?.error ?? ''}`),
    onStarted: () => h.events.push('started'),
    onSuccess: () => h.events.push('ok'),
    onSend: (phase) => h.events.push(`send:${phase}`),
    setTimeout: (fn, ms) => {
      const t = { fn, ms };
      h.timers.push(t);
      return t;
    },
    clearTimeout: (t) => {
      const i = h.timers.indexOf(t);
      if (i >= 0) h.timers.splice(i, 1);
    },
  });
  h.answer = async () => {
    h.replies.shift()();
    await new Promise((r) => setImmediate(r));
  };
  return h;
}

test('restart posts stop, then start once the stop is seen, spinning throughout', async () => {
  const h = harness();
  const belief = new RunningBelief(true);
  h.ctl.run('restart');
  assert.deepEqual(h.posts, ['stop']);
  assert.deepEqual(h.ctl.view(), { action: 'restart', phase: 'stop' });
  await h.answer();
  // Still running for a while: nothing more is posted and the button keeps spinning.
  h.ctl.observe(belief.report(true, { pending: h.ctl.isPending() }));
  assert.deepEqual(h.posts, ['stop']);
  assert.ok(h.ctl.isPending());
  // One report of "stopped" is enough while pending.
  h.ctl.observe(belief.report(false, { pending: h.ctl.isPending() }));
  assert.deepEqual(h.posts, ['stop', 'start']);
  assert.deepEqual(h.ctl.view(), { action: 'restart', phase: 'start' });
  await h.answer();
  h.ctl.observe(belief.report(false, { pending: true }));
  assert.ok(h.ctl.isPending(), 'spins until the server runs again');
  h.ctl.observe(belief.report(true, { pending: true }));
  assert.equal(h.ctl.isPending(), false);
  assert.deepEqual(h.events, [
    'spin:restart/stop', 'send:stop', 'ok', 'spin:restart/start', 'send:start', 'started', 'ok', 'idle',
  ]);
  assert.equal(h.timers.length, 0);
});

test('start and stop spin until the state is reached', async () => {
  const h = harness();
  h.ctl.run('start');
  assert.equal(h.ctl.run('stop'), false, 'one action at a time');
  h.ctl.observe(true); // a reading during the request does not end it
  assert.ok(h.ctl.isPending());
  await h.answer();
  assert.deepEqual(h.events.slice(-2), ['started', 'ok']);
  h.ctl.observe(false);
  assert.ok(h.ctl.isPending());
  h.ctl.observe(true);
  assert.ok(!h.ctl.isPending());

  h.ctl.run('stop');
  await h.answer();
  assert.ok(!h.events.slice(-3).includes('started'));
  h.ctl.observe(false);
  assert.ok(!h.ctl.isPending());
  assert.deepEqual(h.posts, ['start', 'stop']);
});

test('a start button stops spinning after 30 seconds and says so', async () => {
  const h = harness();
  h.ctl.run('start');
  await h.answer();
  assert.equal(h.timers.length, 1);
  assert.equal(h.timers[0].ms, 30000);
  h.timers.shift().fn();
  assert.ok(!h.ctl.isPending());
  assert.deepEqual(h.events.slice(-2), ['idle', 'gave up:start/start/30000']);
});

test('a refused request ends the action with its error, and restart does not start', async () => {
  const h = harness({ fail: { stop: { ok: false, status: 403, body: { error: 'No power permission.' } } } });
  h.ctl.run('restart');
  await h.answer();
  assert.ok(!h.ctl.isPending());
  assert.deepEqual(h.events.slice(-2), ['idle', 'error:No power permission.']);
  h.ctl.observe(false);
  assert.deepEqual(h.posts, ['stop']);
});

test('leaving the server forgets the action', async () => {
  const h = harness();
  h.ctl.run('restart');
  h.ctl.close();
  await h.answer();
  h.ctl.observe(false);
  assert.deepEqual(h.posts, ['stop']);
  assert.equal(h.ctl.run('start'), false);
  assert.equal(h.timers.length, 0);
});

test('a stop is waited for as long as the program waits for the game, then the page gives up', async () => {
  // The grace period comes with the server's detail.
  assert.equal(stopLimitMs({ stopGraceMs: 120000 }), 135000);
  assert.equal(stopLimitMs({ stopGraceMs: 60000 }), 75000);
  assert.equal(stopLimitMs({}), 75000);
  assert.equal(stopLimitMs(null), 75000);

  // A restart whose stop takes 50 seconds still starts the server again.
  const h = harness({ stopLimit: stopLimitMs({ stopGraceMs: 60000 }) });
  h.ctl.run('restart');
  await h.answer();
  assert.deepEqual(h.timers.map((t) => t.ms), [75000]);
  h.ctl.observe(true);
  assert.ok(h.ctl.isPending());
  h.ctl.observe(false);
  assert.deepEqual(h.posts, ['stop', 'start']);
  await h.answer();
  assert.deepEqual(h.timers.map((t) => t.ms), [30000]);
  h.ctl.observe(true);
  assert.ok(!h.ctl.isPending());

  // A stop that never comes: the restart ends, says so, and nothing is started.
  const g = harness({ stopLimit: stopLimitMs({ stopGraceMs: 120000 }) });
  g.ctl.run('restart');
  await g.answer();
  g.timers.shift().fn();
  assert.ok(!g.ctl.isPending());
  assert.deepEqual(g.events.slice(-2), ['idle', 'gave up:restart/stop/135000']);
  g.ctl.observe(false);
  assert.deepEqual(g.posts, ['stop']);
  assert.equal(giveUpText({ action: 'restart', phase: 'stop', ms: 135000 }), 'The server has not stopped after 135 seconds, so it was not started again.');
  assert.equal(giveUpText({ action: 'stop', phase: 'stop', ms: 75000 }), 'The server has not stopped after 75 seconds.');
  assert.match(giveUpText({ action: 'restart', phase: 'start', ms: 30000 }), /^The server has not started after 30 seconds\./);
});
