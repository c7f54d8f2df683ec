import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePort, serviceState } from '../../../src/webpanel/wwwroot/js/integrations-view.js';

test('a host service row says what it does', () => {
  assert.deepEqual(serviceState({ status: 'active', address: 'svc.example.net:443' }), { text: 'On. Public address:', busy: false, address: 'svc.example.net:443' });
  assert.equal(serviceState({ status: 'starting', address: 'ignored' }).busy, true);
  assert.equal(serviceState({ status: 'starting', address: 'ignored' }).address, '');
  // Wanted but not serving: no address is offered, the owner is told how to retry.
  assert.equal(serviceState({ status: 'unavailable', address: 'x' }).address, '');
  assert.match(serviceState({ status: 'unavailable' }).text, /Switch it off and on again/);
  assert.equal(serviceState({ status: 'inactive' }).text, 'Off.');
  assert.equal(serviceState(null).text, 'Off.');
});

test('the MySQL port must be a whole number in range', () => {
  for (const [text, want] of [['3306', 3306], [' 1 ', 1], ['65535', 65535], ['0', null], ['65536', null], ['3306.5', null], ['-1', null], ['', null], ['1e3', null]]) {
    assert.equal(parsePort(text), want, JSON.stringify(text));
  }
});
