import { test } from 'node:test';
import assert from 'node:assert/strict';
import { backupDate, quotaText } from '../../../src/webpanel/wwwroot/js/backups-view.js';

test('the quota line says what the account keeps', () => {
  const cases = [
    [{ owner: false }, ''],
    [{ owner: true, canUpload: true }, ''],
    [{ owner: true, configured: false, usedBytes: 0, quotaBytes: 0, usedPercent: 0 }, 'Cloud storage is not set up for this account.'],
    [{ owner: true, configured: true, usedBytes: 1536, quotaBytes: 5 * 1024 ** 3, usedPercent: 0.00003 }, 'Cloud storage: 1.5 KB of 5.0 GB used (0.0%)'],
    [{ owner: true, configured: true, usedBytes: 3 * 1024 ** 3, quotaBytes: 4 * 1024 ** 3, usedPercent: 75 }, 'Cloud storage: 3.0 GB of 4.0 GB used (75%)'],
    [{ owner: true, configured: true, usedBytes: 6, quotaBytes: 5, usedPercent: 120 }, 'Cloud storage: 6 B of 5 B used (100%)'],
  ];
  for (const [reply, want] of cases) assert.equal(quotaText(reply), want, JSON.stringify(reply));
});

test('a backup date the browser cannot read is shown as it stands', () => {
  assert.equal(backupDate(''), '');
  assert.equal(backupDate(null), '');
  assert.equal(backupDate('soon'), 'soon');
  assert.equal(backupDate('2026-01-02 10:00:00'), new Date('2026-01-02T10:00:00').toLocaleString());
  assert.equal(backupDate('2026-01-02T10:00:00Z'), new Date('2026-01-02T10:00:00Z').toLocaleString());
});
