import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePath, serverPath } from '../../../src/webpanel/wwwroot/js/paths.js';
import { paletteFor, suggest, usage, completion, paletteCommands } from '../../../src/webpanel/wwwroot/js/palette.js';
import { Series, visibleGraphs } from '../../../src/webpanel/wwwroot/js/metrics.js';
import { formatUptime, formatRate, initials } from '../../../src/webpanel/wwwroot/js/format.js';
import { request, errorText } from '../../../src/webpanel/wwwroot/js/api.js';

test('application addresses', () => {
  assert.deepEqual(parsePath('/'), { view: 'list' });
  assert.deepEqual(parsePath('/server/12'), { view: 'server', id: 12, section: '' });
  assert.deepEqual(parsePath('/server/12/console'), { view: 'server', id: 12, section: 'console' });
  assert.deepEqual(parsePath('/server/12/settings/integrations'), { view: 'server', id: 12, section: 'settings/integrations' });
  assert.deepEqual(parsePath('/server/12/files/'), { view: 'server', id: 12, section: 'files' });
  for (const p of ['/server/0', '/server/abc', '/server/-3', '/servers', '/anything']) assert.deepEqual(parsePath(p), { view: 'list' }, p);
  assert.equal(serverPath(12, 'discord/welcome'), '/server/12/discord/welcome');
});

test('the command palette is the one the server reply names', () => {
  assert.equal(paletteFor({ gameSlug: 'redm', palette: 'fivem' }), 'fivem');
  assert.equal(paletteFor({ gameSlug: 'cs2', palette: 'source' }), 'source');
  // The slug alone names nothing; a name that is no plain file name is none.
  for (const detail of [{ gameSlug: 'fivem' }, { palette: '' }, { palette: '../x' }, { palette: 'a/b' }, { palette: 7 }, null, undefined]) {
    assert.equal(paletteFor(detail), null, JSON.stringify(detail));
  }
});

test('suggestions match the first word, exact names first', () => {
  const cmds = paletteCommands({
    commands: [
      { name: 'say', desc: 'Broadcast', args: [{ name: 'message', type: 'text' }] },
      { name: 'save-all', args: [{ name: 'flush', type: 'enum', values: ['flush'], optional: true }] },
      { name: 'stop', danger: true, args: [] },
      { name: 'gamemode', aliases: ['gm'], args: [{ name: 'mode', type: 'enum', values: ['survival', 'creative'] }, { name: 'player', type: 'player', optional: true }] },
      { name: '' },
      { desc: 'no name' },
    ],
  });
  assert.equal(cmds.length, 4);
  assert.deepEqual(suggest(cmds, 's').map((c) => c.name), ['save-all', 'say', 'stop']);
  assert.deepEqual(suggest(cmds, '/SA').map((c) => c.name), ['save-all', 'say']);
  assert.deepEqual(suggest(cmds, 'say').map((c) => c.name), ['say']);
  assert.deepEqual(suggest(cmds, 'gm').map((c) => c.name), ['gamemode']);
  assert.deepEqual(suggest(cmds, 'gm creative').map((c) => c.name), ['gamemode']);
  assert.deepEqual(suggest(cmds, 'sa hello').map((c) => c.name), []);
  assert.deepEqual(suggest(cmds, '   '), []);
  assert.equal(usage(cmds[3]), 'gamemode <survival|creative> [player]');
  assert.equal(usage(cmds[1]), 'save-all [flush]');
  assert.equal(completion('/ga', cmds[3]), '/gamemode ');
  assert.equal(completion('ga', cmds[3]), 'gamemode ');
});

test('graphs: rates scale to the highest value still shown', () => {
  const s = new Series(3);
  for (const v of [100, 400, 200]) s.push(v);
  assert.equal(s.scale(), 400);
  s.push(50); // 100 drops out; 400 is still in the graph
  assert.equal(s.scale(), 400);
  s.push(60);
  s.push(70); // 400 has left the graph
  assert.equal(s.scale(), 70);
  assert.deepEqual(s.points(20, 10), [[0, 2.9], [10, 1.4], [20, 0]]);
  const pct = new Series(5);
  pct.push(50);
  assert.deepEqual(pct.points(10, 10, 100), [[0, 5], [10, 5]], 'one reading is a flat line');
  pct.push(-3);
  assert.deepEqual(pct.points(10, 10, 100), [[0, 5], [10, 10]]);
  assert.equal(new Series().scale(), 1);
  assert.deepEqual(new Series().points(10, 10), []);
});

test('graphs shown follow availability and the caller\'s choices', () => {
  const base = { cpu: 1, ramPercent: 2, net: 0, disk: 0, cpuAvailable: true, ramAvailable: true, netAvailable: true, diskAvailable: false };
  assert.deepEqual(visibleGraphs({ ...base, stats: { cpu: true, ram: true, network: true, disk: true } }), ['cpu', 'ram', 'net']);
  assert.deepEqual(visibleGraphs({ ...base, stats: { cpu: false, ram: true, network: false, disk: true } }), ['ram']);
  assert.deepEqual(visibleGraphs(null), []);
  assert.deepEqual(visibleGraphs({ error: 'Host metrics are not available.' }), []);
});

test('text formats', () => {
  assert.equal(formatUptime(59), '59s');
  assert.equal(formatUptime(61), '1m 1s');
  assert.equal(formatUptime(3 * 3600 + 5 * 60 + 9), '3h 5m');
  assert.equal(formatUptime(2 * 86400 + 7200), '2d 2h');
  assert.equal(formatRate(0), '0 B/s');
  assert.equal(formatRate(1536), '1.5 KB/s');
  assert.equal(formatRate(200 * 1024 * 1024), '200 MB/s');
  assert.equal(initials('Ada Lovelace'), 'AL');
  assert.equal(initials('owner@kestrova.test'), 'OK');
  assert.equal(initials(''), '?');
});

function fakeFetch(status, type, body, calls) {
  return async (path, init) => {
    calls.push({ path, init });
    return {
      ok: status >= 200 && status < 300,
      status,
      headers: { get: (n) => (n.toLowerCase() === 'content-type' ? type : null) },
      json: async () => JSON.parse(body),
    };
  };
}

test('the request routine: same-origin credentials, JSON body, no throw', async () => {
  const calls = [];
  const r = await request('/api/server/1/power', { method: 'POST', body: { action: 'start' }, fetchImpl: fakeFetch(500, 'application/json', '{"error":"boom"}', calls) });
  assert.deepEqual(r, { ok: false, status: 500, body: { error: 'boom' }, failed: false, cancelled: false });
  assert.equal(calls[0].init.credentials, 'same-origin');
  assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
  assert.equal(calls[0].init.body, '{"action":"start"}');
  assert.equal(errorText(r, 'Action failed'), 'boom');

  const html = await request('/api/metrics', { fetchImpl: fakeFetch(200, 'text/html; charset=utf-8', '<!doctype html>', []) });
  assert.deepEqual(html, { ok: true, status: 200, body: null, failed: false, cancelled: false });
  assert.equal(errorText(html, 'Unavailable'), 'Unavailable');

  const noBody = [];
  await request('/api/me', { fetchImpl: fakeFetch(200, 'application/json', '{}', noBody) });
  assert.equal(noBody[0].init.headers['Content-Type'], undefined);

  const down = await request('/api/me', { fetchImpl: async () => { throw new TypeError('Failed to fetch'); } });
  assert.deepEqual(down, { ok: false, status: 0, body: null, failed: true, cancelled: false });

  // A request the caller stops is cancelled, not failed; keepalive reaches fetch.
  const ctl = new AbortController();
  const seen = [];
  const hanging = (path, init) => {
    seen.push(init);
    return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
  };
  const pending = request('/api/server/1/files/extract', { method: 'POST', body: {}, signal: ctl.signal, keepalive: true, fetchImpl: hanging });
  ctl.abort();
  assert.deepEqual(await pending, { ok: false, status: 0, body: null, failed: false, cancelled: true });
  assert.equal(seen[0].keepalive, true);

  const bad = await request('/x', { fetchImpl: fakeFetch(200, 'application/json', 'not json', []) });
  assert.equal(bad.body, null);
});
