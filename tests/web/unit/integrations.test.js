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

test('Tebex sums show two decimals with the store symbol', async () => {
  const { money, SUM_HELP } = await import('../../../src/webpanel/wwwroot/js/tebex-view.js');
  assert.equal(money(0.3, '€'), '€0.30');
  assert.equal(money(1234.5, 'EUR '), 'EUR 1234.50');
  assert.equal(money('x', '€'), '');
  assert.match(SUM_HELP, /refunds/);
  assert.match(SUM_HELP, /currencies/);
});
