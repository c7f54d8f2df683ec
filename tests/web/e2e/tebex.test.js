// The Tebex store on the owner's Integrations tab, against the real panel of a kestrova daemon
// and a stand-in Tebex plugin API on 127.0.0.1: linking by the store's secret key, the revenue
// figures and latest sales, the console switch and unlinking.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 180000 };
const KEY = 'store-secret-key-1';

const daysAgo = (n) => new Date(Date.now() - n * 24 * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');

function payment(id, amount, date, extra = {}) {
  return {
    id,
    amount,
    date,
    status: 'Complete',
    currency: { iso_4217: 'EUR' },
    player: { name: `Player${id}` },
    packages: [{ name: 'VIP' }],
    ...extra,
  };
}

// Three payments of 0.10 two days ago, one of 12.50 a hundred days ago, a refund with a date
// Tebex did not write as a date, all on one page of the paged form.
const PAYMENTS = [
  payment(1, '0.10', daysAgo(2)),
  payment(2, '0.10', daysAgo(2)),
  payment(3, 0.1, daysAgo(2)),
  payment(4, '12.50', daysAgo(100)),
  payment(5, '5', 'some day', { status: 'Refund', packages: [] }),
];

// The stand-in: every request is recorded with the key it carried.
async function startTebex() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    seen.push({ path: url.pathname, key: req.headers['x-tebex-secret'], accept: req.headers.accept });
    const json = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.headers['x-tebex-secret'] !== KEY) return json(403, { error_message: 'Invalid secret' });
    if (url.pathname === '/information') {
      return json(200, { account: { name: 'Demo Store', domain: 'demo.tebex.io', currency: { iso_4217: 'EUR', symbol: '€' } }, server: { name: 'Survival' } });
    }
    if (url.pathname === '/payments' && url.searchParams.get('paged') === '1') {
      const page = Number(url.searchParams.get('page'));
      return json(200, { current_page: page, last_page: 1, data: page === 1 ? PAYMENTS : [] });
    }
    json(404, {});
  });
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return { url: `http://127.0.0.1:${port}`, seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

let tebex;
let panel;
before(async () => {
  tebex = await startTebex();
  panel = await startPanel({ env: { KV_TEST_TEBEX_URL: tebex.url } });
});
after(async () => {
  await panel?.close();
  await tebex?.close();
});

function api(page, method, p, body) {
  return page.evaluate(async ([m, url, b]) => {
    const r = await fetch(url, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, [method, p, body]);
}

test('the owner links the store, reads exact revenue and the sales, and unlinks it', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    const card = page.locator('#tebex');
    await card.locator('#tebex-secret').waitFor();

    // A key Tebex refuses is not stored.
    await card.locator('#tebex-secret').fill('not-the-key');
    await card.locator('#tebex-save').click();
    await card.locator('.form-error', { hasText: 'Could not validate the Tebex secret key. Tebex did not accept this secret key.' }).waitFor();

    await card.locator('#tebex-secret').fill(`  ${KEY} `);
    await card.locator('#tebex-save').click();
    await card.locator('#tebex-store', { hasText: 'Demo Store (demo.tebex.io) · Survival' }).waitFor();
    await card.locator('.tebex-sums dd').first().waitFor();
    // 0.10 three times is 0.30 exactly; the refund and the payment without a readable date count
    // in all time only, as the help text says.
    assert.deepEqual(await card.locator('.tebex-sums dt').allTextContents(), ['Last 7 days', 'Last 30 days', 'Last 365 days', 'All time']);
    assert.deepEqual(await card.locator('.tebex-sums dd').allTextContents(), ['€0.30', '€0.30', '€12.80', '€17.80']);
    assert.match(await card.textContent(), /refunds and chargebacks count like sales/);
    const sales = card.locator('.tebex-sales li');
    assert.equal(await sales.count(), 5);
    assert.match(await sales.nth(4).textContent(), /Player5 · \(multiple\) · 5\.00 EUR · Refund/);
    await card.screenshot({ path: path.join(ARTIFACTS, 'tebex.png') });

    // The key stays on the host: neither the page nor the panel's answers carry it; every
    // request to Tebex did.
    assert.equal((await page.content()).includes(KEY), false);
    const got = await api(page, 'GET', `/api/server/${panel.serverId}/tebex`);
    assert.equal(JSON.stringify(got.body).includes(KEY), false);
    assert.equal(got.body.valid, true);
    assert.ok(tebex.seen.filter((r) => r.key === KEY).every((r) => r.accept === 'application/json'));

    // A reload within five minutes shows the same figures without asking Tebex for payments.
    const paymentReads = tebex.seen.filter((r) => r.path === '/payments').length;
    await page.reload();
    await card.locator('.tebex-sums dd', { hasText: '€17.80' }).waitFor();
    assert.equal(tebex.seen.filter((r) => r.path === '/payments').length, paymentReads);

    // The console switch is kept.
    const show = card.locator('#tebex-show-revenue');
    assert.equal(await show.isChecked(), true);
    await show.click();
    await page.waitForFunction(async (id) => (await (await fetch(`/api/server/${id}/tebex`)).json()).showRevenue === false, panel.serverId);
    await page.reload();
    assert.equal(await card.locator('#tebex-show-revenue').isChecked(), false);

    // The figures push the button down when they arrive; a click while they do can miss it.
    await card.locator('.tebex-sums dd').first().waitFor();
    await card.locator('#tebex-unlink').click();
    await card.locator('#tebex-secret').waitFor();
    assert.deepEqual((await api(page, 'GET', `/api/server/${panel.serverId}/tebex`)).body, { connected: false, showRevenue: false });
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'tebex-failure.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

test('a user the server is shared with reaches none of the Tebex routes', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  await signIn(page, panel.url, FRIEND);
  for (const [method, p, body] of [
    ['GET', 'tebex'],
    ['POST', 'tebex', { secret: KEY }],
    ['GET', 'tebex/revenue'],
    ['GET', 'tebex/sales'],
    ['POST', 'tebex/preferences', { showRevenue: true }],
  ]) {
    const r = await api(page, method, `/api/server/${panel.serverId}/${p}`, body);
    assert.equal(r.status, 403, `${method} ${p}`);
    assert.equal(r.body.error, 'Owner only.');
  }
  await context.close();
});
