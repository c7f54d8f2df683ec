// A FiveM server's Plugins section against the real panel of a kestrova daemon and a stand-in
// Cfx.re forum on 127.0.0.1: the release listing in pages, a paid entry that cannot be
// installed, the filters, and a post's HTML in the details, whose scripts never run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { OWNER, signIn, startPanel } from './harness.js';

const POST = '<p onclick="window.__pwned=1">Hello <b>world</b></p><script>window.__pwned=2</script>'
  + '<img src="x" onerror="window.__pwned=3"><a href="javascript:window.__pwned=4">bad</a>'
  + '<a href="https://ok.test/">ok</a><iframe src="https://e.test/"></iframe>';

function topic(id, title, tags = []) {
  const slug = title.toLowerCase().replace(/[^a-z0-9]+/g, '-');
  return { id, slug, title, fancy_title: title, excerpt: `About ${title}`, image_url: null, views: 10, like_count: 1, pinned: false, tags, posters: [{ user_id: 0 }] };
}

// The releases category (7) in two listing pages of 15 and 10 topics, and each topic's post.
function startForum() {
  const topics = [];
  for (let i = 1; i <= 25; i++) topics.push(topic(1000 + i, `Resource ${String(i).padStart(2, '0')}`));
  topics[0] = topic(1001, 'Cool Script');
  topics[2] = topic(1003, '[PAID] Fancy Cars', ['paid']);
  const pages = [topics.slice(0, 15), topics.slice(15)];
  const state = { base: '', requests: [] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    state.requests.push(url.pathname + url.search);
    const json = (body) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (/^\/c\/releases\/7\/l\/[a-z]+\.json$/.test(url.pathname)) {
      const page = Number(url.searchParams.get('page') || '0');
      const more = page + 1 < pages.length ? `/c/releases/7/l/latest?page=${page + 1}` : '';
      return json({ users: [], topic_list: { more_topics_url: more, topics: pages[page] || [] } });
    }
    const t = /^\/t\/(\d+)\.json$/.exec(url.pathname);
    if (t) {
      const cooked = t[1] === '1001' ? POST : `<p>Post of ${t[1]}</p>`;
      return json({ id: Number(t[1]), post_stream: { posts: [{ cooked }] } });
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      state.base = `http://127.0.0.1:${server.address().port}`;
      resolve({ state, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

let panel;
let forum;
before(async () => {
  forum = await startForum();
  panel = await startPanel({ game: 'fivem', env: { KESTROVA_CFX_FORUM_URL: forum.state.base, KV_TEST_CATALOGUE_HTTP: '1' } });
});
after(async () => {
  await panel?.close();
  await forum?.close();
});

test('forum releases page by page, a paid entry, the filters and a post shown safely', { timeout: 120000 }, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/plugins`);
  await page.locator('.plg-tabs .tab', { hasText: 'Browse' }).click();

  // The newest releases, twenty a page.
  const rows = page.locator('.plg-results .plg-row');
  const pager = page.locator('.plg-pager');
  await pager.locator('span', { hasText: 'Page 1' }).waitFor();
  assert.equal(await rows.count(), 20);
  assert.equal(await pager.locator('button', { hasText: 'Previous' }).isDisabled(), true);
  const paid = rows.filter({ hasText: 'Fancy Cars' });
  assert.equal(await paid.locator('.plg-install').isDisabled(), true);
  assert.match(await paid.textContent(), /Purchase and download it from its cfx\.re forum page/);

  await pager.locator('button', { hasText: 'Next' }).click();
  await pager.locator('span', { hasText: 'Page 2' }).waitFor();
  assert.deepEqual(await rows.locator('.plg-name').allTextContents(), ['Resource 21', 'Resource 22', 'Resource 23', 'Resource 24', 'Resource 25']);
  assert.equal(await pager.locator('button', { hasText: 'Next' }).isDisabled(), true);
  await pager.locator('button', { hasText: 'Previous' }).click();
  await pager.locator('span', { hasText: 'Page 1' }).waitFor();

  // Only the paid one, then only free ones.
  await page.locator('select[aria-label="Price"]').selectOption('paid');
  await page.locator('.plg-search button[type="submit"]').click();
  await rows.first().filter({ hasText: 'Fancy Cars' }).waitFor();
  assert.equal(await rows.count(), 1);
  assert.equal(await pager.count(), 0);
  await page.locator('select[aria-label="Price"]').selectOption('free');
  await page.locator('.plg-search button[type="submit"]').click();
  await rows.first().filter({ hasText: 'Cool Script' }).waitFor();
  assert.equal(await rows.filter({ hasText: 'Fancy Cars' }).count(), 0);

  // The post's HTML: text and harmless elements, an https link, nothing that runs.
  await rows.filter({ hasText: 'Cool Script' }).locator('.plg-details').click();
  const body = page.locator('dialog.modal .plg-detail-body');
  await body.locator('b', { hasText: 'world' }).waitFor();
  assert.equal(await body.locator('script, img, iframe, [onclick]').count(), 0);
  assert.equal(await body.locator('a', { hasText: 'bad' }).getAttribute('href'), null);
  assert.equal(await body.locator('a', { hasText: 'ok' }).getAttribute('href'), 'https://ok.test/');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});
