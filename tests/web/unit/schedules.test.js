import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  backupTarget, bodyFromForm, describeAction, describeTiming, formFromSchedule,
} from '../../../src/webpanel/wwwroot/js/schedules-logic.js';

test('a backup is a command schedule with the backup marker', () => {
  assert.deepEqual(backupTarget(' @BACKUP: Cloud '), { cloud: true });
  assert.deepEqual(backupTarget('@backup:local'), { cloud: false });
  assert.equal(backupTarget('say @backup:cloud'), null);
  assert.equal(describeAction({ action: 'command', command: '@backup:cloud', backupScope: 'both', backupDatabase: 'shop' }),
    'Back up files and database shop to the cloud');
  assert.equal(describeAction({ action: 'command', command: ' say hi ' }), 'Run “say hi”');
  assert.equal(describeAction({ action: 'restart' }), 'Restart the server');
});

test('timings in words', () => {
  assert.equal(describeTiming({ type: 'weekly', daysOfWeek: '7,1', timeOfDay: '10:00' }), 'Mon, Sun at 10:00');
  assert.equal(describeTiming({ type: 'interval', intervalMinutes: 1 }), 'Every 1 minute');
  assert.equal(describeTiming({ type: 'once', runAt: '2026-04-01T10:00' }), 'Once at 2026-04-01 10:00');
});

test('the form sends only the fields of its timing and folds a backup into the command', () => {
  const f = formFromSchedule(null);
  Object.assign(f, { name: 'Nightly', action: 'backup', backupCloud: true, backupScope: 'database', backupDatabase: 'shop', type: 'weekly', days: [5, 1], timeOfDay: '03:30' });
  assert.deepEqual(bodyFromForm(f), {
    name: 'Nightly', action: 'command', type: 'weekly', command: '@backup:cloud', playerPolicy: 'none', enabled: true,
    backupScope: 'database', backupDatabase: 'shop', timeOfDay: '03:30', daysOfWeek: '1,5',
  });
  Object.assign(f, { action: 'stop', type: 'interval', intervalMinutes: '15' });
  assert.deepEqual(bodyFromForm(f), { name: 'Nightly', action: 'stop', type: 'interval', command: '', playerPolicy: 'none', enabled: true, intervalMinutes: 15 });
});

test('a stored schedule fills the form again', () => {
  const f = formFromSchedule({
    name: 'Save', action: 'command', command: '@backup:local', backupScope: 'files', type: 'once',
    runAt: '2026-04-01 10:00:00', playerPolicy: 'wait_for_empty', enabled: false,
  });
  assert.equal(f.action, 'backup');
  assert.equal(f.backupCloud, false);
  assert.equal(f.runAt, '2026-04-01T10:00');
  assert.equal(f.playerPolicy, 'wait_for_empty');
  assert.equal(f.enabled, false);
  const back = bodyFromForm(f);
  assert.equal(back.command, '@backup:local');
  assert.equal(back.runAt, '2026-04-01T10:00');
});
