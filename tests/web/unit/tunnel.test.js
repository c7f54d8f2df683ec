import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GIVE_UP_AFTER_MS, TEXTS, WAITING_AFTER_MS, bedrockNotice, extraPortAddress, parseLocalPort, tunnelState } from '../../../src/webpanel/wwwroot/js/tunnel-view.js';

const ok = (body) => ({ ok: true, status: 200, body });
const linked = (over = {}) => ok({ farwireConnected: true, farwireEnabled: false, farwirePending: false, address: '', ...over });

test('the switch follows the panel state', () => {
  const cases = [
    { name: 'no answer yet', reply: null, since: null, kind: 'loading', checked: false, enabled: false },
    { name: 'not linked', reply: ok({ farwireConnected: false, farwireEnabled: false, farwirePending: false, address: '' }), since: null, kind: 'unlinked', checked: false, enabled: false },
    { name: 'off', reply: linked(), since: null, kind: 'off', checked: false, enabled: true },
    { name: 'pending on the panel', reply: linked({ farwirePending: true }), since: 0, kind: 'coming', checked: true, enabled: false },
    { name: 'switched on here, panel not pending yet', reply: linked(), since: 0, kind: 'coming', checked: true, enabled: false },
    { name: 'on', reply: linked({ farwireEnabled: true, address: ' 127.0.0.1:41000 ' }), since: null, kind: 'on', checked: true, enabled: true, address: '127.0.0.1:41000' },
    // Enabled without an address is not up yet: nothing to show players.
    { name: 'enabled without address', reply: linked({ farwireEnabled: true, farwirePending: true }), since: 0, kind: 'coming', checked: true, enabled: false },
    { name: 'panel error', reply: { ok: false, status: 502, body: { error: 'Could not load Port Forward status. Please retry.' } }, since: null, kind: 'error', checked: false, enabled: false },
    { name: 'no reply body', reply: { ok: false, status: 0, body: null, failed: true }, since: null, kind: 'error', checked: false, enabled: false },
  ];
  for (const c of cases) {
    const s = tunnelState(c.reply, c.since, 1000);
    assert.equal(s.kind, c.kind, c.name);
    assert.equal(s.checked, c.checked, c.name);
    assert.equal(s.enabled, c.enabled, c.name);
    assert.equal(s.address, c.address ?? '', c.name);
  }
  assert.equal(tunnelState(linked(), null, 0).text, TEXTS.off);
  assert.equal(tunnelState(ok({ farwireConnected: false }), null, 0).text, "FarWire isn't connected. Connect it first.");
});

test('a tunnel that takes long says so after a minute and lets go after five', () => {
  const pending = linked({ farwirePending: true });
  assert.equal(tunnelState(pending, 0, WAITING_AFTER_MS - 1).text, TEXTS.coming);
  assert.equal(tunnelState(pending, 0, WAITING_AFTER_MS).text, 'The tunnel is still being set up, please wait.');
  const late = tunnelState(pending, 0, GIVE_UP_AFTER_MS);
  assert.equal(late.text, TEXTS.timedOut);
  // The owner may switch it off again.
  assert.equal(late.enabled, true);
});

test('an extra port is reached on the tunnel host at its own public port', () => {
  assert.equal(extraPortAddress('play.example.net:41000', 42001), 'play.example.net:42001');
  assert.equal(extraPortAddress('127.0.0.1:41000', '42001'), '127.0.0.1:42001');
  assert.equal(extraPortAddress('[2001:db8::1]:41000', 42001), '[2001:db8::1]:42001');
  assert.equal(extraPortAddress('play.example.net', 42001), 'play.example.net:42001');
  assert.equal(extraPortAddress('', 42001), '');
  assert.equal(extraPortAddress('play.example.net:41000', 0), '');
});

test('a local port must be a whole number in range', () => {
  for (const [text, want] of [['27016', 27016], [' 1 ', 1], ['65535', 65535], ['0', null], ['65536', null], ['27016.5', null], ['-1', null], ['', null], ['1e3', null], ['0x10', null]]) {
    assert.equal(parseLocalPort(text), want, JSON.stringify(text));
  }
});

test('a Bedrock notice shows only what the panel says is waiting', () => {
  const restart = 'Managed NetherNet settings were restored on disk. Restart Bedrock to use them.';
  assert.equal(bedrockNotice(linked({ bedrockNotice: ` ${restart} ` })), restart);
  assert.equal(bedrockNotice(linked({ bedrockNotice: '' })), '');
  assert.equal(bedrockNotice(linked()), '');
  assert.equal(bedrockNotice(linked({ bedrockNotice: 7 })), '');
  assert.equal(bedrockNotice({ ok: false, status: 502, body: { bedrockNotice: restart } }), '');
  assert.equal(bedrockNotice(null), '');
});
