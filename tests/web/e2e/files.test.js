// The Files section against the real panel and the demo server's folder: uploads with their
// progress (and cancelled ones), drops and folders, extraction and archives, the editor, the
// keyboard, downloads, hidden files, and names that hold markup shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS, OWNER, WINDOWS, signIn, startPanel } from './harness.js';

const T = { timeout: 180000 };
const MB = 1024 * 1024;

let panel;
let scratch;
before(async () => {
  panel = await startPanel();
  scratch = mkdtempSync(path.join(os.tmpdir(), 'kv-web-files-'));
});
after(async () => {
  await panel?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const inFolder = (...parts) => path.join(panel.serverFolder, ...parts);

// A signed-in page on the Files section; errors of the page and policy refusals are collected.
async function openFiles(viewport = { width: 1280, height: 900 }) {
  const context = await panel.browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) errors.push(m.text());
  });
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/files`);
  await page.locator('.fm-list .fm-item, .fm-list .fm-empty').first().waitFor();
  return { context, page, errors };
}

const row = (page, name) => page.locator('.fm-item').filter({ has: page.locator('.fm-name').getByText(name, { exact: true }) });

async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, name) }).catch(() => {});
}

// Chromium sends the page's uploads no faster than this, so their progress can be watched.
async function throttle(context, page, bytesPerSecond) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
  return cdp;
}

function sha1(file) {
  return createHash('sha1').update(readFileSync(file)).digest('hex');
}

function makeZip(target, entries) {
  execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in json.loads(sys.argv[2]):
        z.writestr(name, text)
`, target, JSON.stringify(entries)]);
}

test('a 50 MB upload shows its progress per file and in total; a cancelled upload leaves nothing; drops and folders upload too', T, async () => {
  const big = path.join(scratch, 'big-world.bin');
  const bytes = Buffer.alloc(50 * MB);
  for (let i = 0; i < bytes.length; i += 4096) bytes.writeUInt32LE((i ^ 0x9e3779b9) >>> 0, i);
  writeFileSync(big, bytes);
  const { context, page, errors } = await openFiles();
  try {
    const cdp = await throttle(context, page, 20 * MB);
    await page.evaluate(() => {
      window.seenTotal = [];
      window.seenFile = [];
      new MutationObserver(() => {
        const total = document.querySelector('.fm-upload-total .fm-bar');
        const file = document.querySelector('.fm-upload .fm-bar');
        if (total) window.seenTotal.push(Number(total.getAttribute('aria-valuenow')));
        if (file) window.seenFile.push(Number(file.getAttribute('aria-valuenow')));
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await page.locator('.fm-toolbar input[type="file"]:not([webkitdirectory])').setInputFiles(big);
    const upload = page.locator('.fm-upload[data-name="big-world.bin"]');
    await upload.waitFor();
    await page.locator('.fm-uploads .fm-op-label', { hasText: /^Uploading 1 item · / }).waitFor();
    await shot(page, 'files-upload-progress.png');
    await upload.locator('.fm-upload-state', { hasText: 'Done' }).waitFor({ timeout: 90000 });
    await row(page, 'big-world.bin').waitFor();
    assert.equal(statSync(inFolder('big-world.bin')).size, 50 * MB);
    assert.equal(sha1(inFolder('big-world.bin')), sha1(big));
    const seen = await page.evaluate(() => ({ total: window.seenTotal, file: window.seenFile }));
    assert.ok(seen.total.some((v) => v > 0 && v < 100), `total bar: ${seen.total.join(',')}`);
    assert.ok(seen.file.some((v) => v > 0 && v < 100), `file bar: ${seen.file.join(',')}`);
    assert.equal(Math.max(...seen.total), 100);
    assert.match(await row(page, 'big-world.bin').locator('.fm-c-size').textContent(), /^50\.0 MB$/);

    // Slowly, then cancelled half way: no file, no staging file left behind.
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * MB });
    const slow = path.join(scratch, 'slow.bin');
    writeFileSync(slow, bytes.subarray(0, 30 * MB));
    await page.locator('.fm-toolbar input[type="file"]:not([webkitdirectory])').setInputFiles(slow);
    const slowRow = page.locator('.fm-upload[data-name="slow.bin"]');
    await page.waitForFunction(() => {
      const bar = [...document.querySelectorAll('.fm-upload')].find((li) => li.dataset.name === 'slow.bin')?.querySelector('.fm-bar');
      return bar && Number(bar.getAttribute('aria-valuenow')) >= 5;
    }, null, { timeout: 30000 });
    await slowRow.locator('button[aria-label="Cancel slow.bin"]').click();
    await slowRow.locator('.fm-upload-state', { hasText: 'Cancelled' }).waitFor();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    const deadline = Date.now() + 15000;
    while (readdirSync(panel.serverFolder).some((n) => n.startsWith('.kestrova-upload-')) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
    assert.ok(!existsSync(inFolder('slow.bin')));
    assert.deepEqual(readdirSync(panel.serverFolder).filter((n) => n.startsWith('.kestrova-upload-')), []);

    // Files dropped on the list go into the folder shown.
    mkdirSync(inFolder('drops'), { recursive: true });
    await page.locator('.fm-refresh').click();
    await row(page, 'drops').dblclick();
    await page.locator('.fm-crumb.current', { hasText: 'drops' }).waitFor();
    // Windows takes no < or > in a name: there markup's entities stand for it.
    const dropName = WINDOWS ? "two &lt;b&gt;bold's.txt" : 'two <b>bold<i>.txt';
    await page.evaluate((name) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['first\n'], 'one.txt'));
      dt.items.add(new File(['second\n'], name));
      const target = document.querySelector('.fm-browser');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, dropName);
    await row(page, dropName).waitFor({ timeout: 20000 });
    assert.equal(readFileSync(inFolder('drops', 'one.txt'), 'utf8'), 'first\n');
    assert.equal(readFileSync(inFolder('drops', dropName), 'utf8'), 'second\n');
    assert.equal(await page.locator('.fm-upload b, .fm-list b').count(), 0);

    // A folder travels as one archive the page makes, empty sub-folders included.
    const pick = path.join(scratch, 'datapack');
    mkdirSync(path.join(pick, 'data', 'functions'), { recursive: true });
    writeFileSync(path.join(pick, 'pack.mcmeta'), '{"pack":{}}');
    writeFileSync(path.join(pick, 'data', 'functions', 'tick.mcfunction'), 'say tick\n');
    await page.locator('.fm-toolbar input[webkitdirectory]').setInputFiles(pick);
    await row(page, 'datapack').waitFor({ timeout: 20000 });
    assert.equal(readFileSync(inFolder('drops', 'datapack', 'data', 'functions', 'tick.mcfunction'), 'utf8'), 'say tick\n');
    assert.equal(readFileSync(inFolder('drops', 'datapack', 'pack.mcmeta'), 'utf8'), '{"pack":{}}');
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-upload.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('an extract asks before it replaces files and never turns a folder into a file', T, async () => {
  mkdirSync(inFolder('keep', 'logs'), { recursive: true });
  for (let i = 0; i < 254; i++) writeFileSync(inFolder('keep', 'logs', `${i}.log`), 'line\n');
  makeZip(inFolder('keep', 'logs.zip'), [['logs', '14 bytes here.']]);
  makeZip(inFolder('keep', 'update.zip'), [['logs/0.log', 'new\n'], ['notes.txt', 'notes']]);
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'keep').dblclick();
    await row(page, 'logs.zip').click();
    await page.locator('.fm-selbar button[data-act="Extract"]').click();
    // The folder stands where the archive holds a file: refused, with the name shown.
    const refused = page.locator('dialog.modal[open]');
    await refused.locator('h2', { hasText: 'Cannot extract here' }).waitFor();
    assert.deepEqual(await refused.locator('.modal-list li').allTextContents(), ['logs']);
    await shot(page, 'files-extract-conflict.png');
    await refused.locator('button', { hasText: 'Close' }).click();
    await refused.waitFor({ state: 'detached' });
    assert.ok(statSync(inFolder('keep', 'logs')).isDirectory());
    assert.equal(readdirSync(inFolder('keep', 'logs')).length, 254);
    assert.equal(await page.locator('.fm-op', { hasText: 'Extracting logs.zip' }).count(), 0);

    // A file it would replace is asked about; cancelled, nothing changes.
    await row(page, 'update.zip').click();
    await page.locator('.fm-selbar button[data-act="Extract"]').click();
    const ask = page.locator('dialog.modal[open]');
    await ask.locator('h2', { hasText: 'Replace existing items?' }).waitFor();
    assert.deepEqual(await ask.locator('.modal-list li').allTextContents(), ['logs/0.log']);
    await ask.locator('button', { hasText: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(readFileSync(inFolder('keep', 'logs', '0.log'), 'utf8'), 'line\n');
    assert.equal(existsSync(inFolder('keep', 'notes.txt')), false);

    // Confirmed, it goes ahead.
    await page.locator('.fm-selbar button[data-act="Extract"]').click();
    await ask.locator('h2', { hasText: 'Replace existing items?' }).waitFor();
    await ask.locator('button', { hasText: 'Replace' }).click();
    await page.locator('.fm-op', { hasText: 'Extracting update.zip' }).locator('.fm-op-note', { hasText: '2 files extracted into /keep' }).waitFor({ timeout: 30000 });
    assert.equal(readFileSync(inFolder('keep', 'logs', '0.log'), 'utf8'), 'new\n');
    assert.equal(readdirSync(inFolder('keep', 'logs')).length, 254);
    await row(page, 'notes.txt').waitFor();
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-extract-conflict.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('a zip is extracted where it lies with the work shown; a broken one says why; a folder is archived', T, async () => {
  mkdirSync(inFolder('maps'), { recursive: true });
  makeZip(inFolder('maps', 'map.zip'), [['world/level.dat', 'level'], ['world/region/r.0.0.mca', 'region'], ['readme.txt', 'read me']]);
  writeFileSync(inFolder('maps', 'broken.zip'), 'this is not a zip');
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'maps').dblclick();
    await row(page, 'map.zip').click();
    await page.locator('.fm-selbar button[data-act="Extract"]').click();
    const op = page.locator('.fm-op', { hasText: 'Extracting map.zip' });
    await op.locator('.fm-op-note', { hasText: '3 files extracted into /maps' }).waitFor({ timeout: 30000 });
    await row(page, 'world').waitFor();
    assert.equal(readFileSync(inFolder('maps', 'world', 'region', 'r.0.0.mca'), 'utf8'), 'region');
    assert.equal(readFileSync(inFolder('maps', 'readme.txt'), 'utf8'), 'read me');

    await row(page, 'broken.zip').click();
    await page.locator('.fm-selbar button[data-act="Extract"]').click();
    const failed = page.locator('.fm-op-failed', { hasText: 'Extracting broken.zip' });
    await failed.locator('.fm-op-error', { hasText: 'Invalid ZIP archive.' }).waitFor();
    await shot(page, 'files-extract-failed.png');
    // The failure stays until it is dismissed.
    await page.waitForTimeout(4500);
    assert.equal(await failed.count(), 1);
    await failed.locator('button[aria-label="Dismiss"]').click();
    await failed.waitFor({ state: 'detached' });

    await row(page, 'world').click();
    await page.locator('.fm-selbar button[data-act="Archive"]').click();
    await page.locator('.fm-op', { hasText: 'Archiving world' }).locator('.fm-op-note', { hasText: 'Saved as world.zip' }).waitFor({ timeout: 30000 });
    await row(page, 'world.zip').waitFor();
    assert.ok(await row(page, 'world.zip').evaluate((el) => el.classList.contains('selected')));
    const listing = execFileSync('unzip', ['-Z1', inFolder('maps', 'world.zip')], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(listing, ['world/level.dat', 'world/region/r.0.0.mca']);
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-extract.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('the editor keeps CRLF, searches, asks before dropping changes, and saves with Ctrl+S', T, async () => {
  const props = 'motd=Old name\r\nserver-port=7777\r\nmax-players=8\r\n';
  writeFileSync(inFolder('server.properties'), props);
  writeFileSync(inFolder('blob.cfg'), Buffer.from([0x41, 0x00, 0x42, 0xff, 0xfe]));
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'server.properties').dblclick();
    const area = page.locator('.fe-text');
    await page.locator('.fe-status', { hasText: 'CRLF' }).waitFor();
    assert.equal(await area.inputValue(), props.replace(/\r\n/g, '\n'));
    assert.equal((await page.locator('.fe-gutter').textContent()).trim(), '1\n2\n3\n4');

    await area.press('Control+f');
    await page.locator('.fe-find').fill('PORT');
    await page.locator('.fe-count', { hasText: '1 of 1' }).waitFor();
    assert.deepEqual(await area.evaluate((el) => [el.selectionStart, el.selectionEnd]), [21, 25]);
    await page.locator('.fe-find').press('Escape');
    await page.locator('.fe-search').waitFor({ state: 'hidden' });

    await area.fill('motd=New name\nserver-port=7777\nmax-players=8\nview-distance=10\n');
    await page.locator('.fe-status', { hasText: 'Unsaved changes' }).waitFor();
    // Going back asks first; staying keeps the text.
    await page.locator('.fe-bar button', { hasText: 'Files' }).click();
    const ask = page.locator('dialog.modal[open]');
    await ask.locator('h2', { hasText: 'Discard changes?' }).waitFor();
    await ask.locator('button', { hasText: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.match(await area.inputValue(), /view-distance=10/);
    // A reload asks the browser's own question; dismissed, the page stays.
    page.once('dialog', (d) => {
      assert.equal(d.type(), 'beforeunload');
      d.dismiss();
    });
    await page.reload({ timeout: 3000 }).catch(() => {});
    assert.match(await area.inputValue(), /view-distance=10/);

    await area.press('Control+s');
    // Saved, and back in the list (the setting's default).
    await page.locator('.fm-browser').waitFor({ state: 'visible' });
    assert.equal(readFileSync(inFolder('server.properties'), 'utf8'), 'motd=New name\r\nserver-port=7777\r\nmax-players=8\r\nview-distance=10\r\n');

    // Not text: shown read-only, never saved over.
    await row(page, 'blob.cfg').dblclick();
    await page.locator('.fe-status', { hasText: 'Not a text file: read-only' }).waitFor();
    assert.ok(await area.evaluate((el) => el.readOnly));
    await page.locator('.fe-bar button', { hasText: 'Files' }).click();

    // With "Return to file manager after saving" off, the editor stays.
    const patched = await page.evaluate(async () => (await fetch('/api/general-settings', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ values: { auto_return_filemanager: false } }) })).status);
    assert.equal(patched, 200);
    await page.reload();
    await row(page, 'server.properties').dblclick();
    await page.locator('.fe-status', { hasText: 'CRLF' }).waitFor();
    await area.press('End');
    await area.pressSequentially('!');
    await page.locator('.fe-save, .fe-actions button', { hasText: 'Save' }).click();
    await page.locator('.fe-status', { hasText: /^Saved$/ }).waitFor();
    assert.ok(await area.isVisible());
    assert.ok(readFileSync(inFolder('server.properties'), 'utf8').startsWith('motd=New name!\r\n'));
    await page.evaluate(() => fetch('/api/general-settings', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ values: { auto_return_filemanager: true } }) }));
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-editor.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('the keyboard: arrows, Shift, Enter, Backspace, F2 and Delete', T, async () => {
  mkdirSync(inFolder('keys', 'alpha'), { recursive: true });
  writeFileSync(inFolder('keys', 'alpha', 'inside.txt'), 'in');
  writeFileSync(inFolder('keys', 'beta.txt'), 'b');
  writeFileSync(inFolder('keys', 'gamma.txt'), 'g');
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'keys').dblclick();
    await row(page, 'alpha').waitFor();
    await row(page, 'alpha').click();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.fm-item.focused .fm-name').textContent(), 'beta.txt');
    await page.keyboard.press('Shift+ArrowDown');
    await page.locator('.fm-selcount', { hasText: '2 selected' }).waitFor();
    await page.keyboard.press('ArrowUp');
    await page.locator('.fm-selcount', { hasText: '1 selected' }).waitFor();

    // F2 renames the focused item.
    await page.keyboard.press('F2');
    const dialog = page.locator('dialog.modal[open]');
    const input = dialog.locator('input.modal-input');
    assert.equal(await input.inputValue(), 'beta.txt');
    await input.fill('gamma.txt');
    await input.press('Enter');
    await dialog.locator('.form-error', { hasText: 'An item with that name already exists.' }).waitFor();
    await input.fill('delta.txt');
    await input.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await row(page, 'delta.txt').waitFor();
    assert.ok(existsSync(inFolder('keys', 'delta.txt')) && !existsSync(inFolder('keys', 'beta.txt')));

    // Delete asks, then deletes.
    await row(page, 'gamma.txt').click();
    await page.keyboard.press('Delete');
    await dialog.locator('.modal-list li', { hasText: 'gamma.txt' }).waitFor();
    await dialog.locator('button', { hasText: 'Delete' }).click();
    await row(page, 'gamma.txt').waitFor({ state: 'detached' });
    assert.ok(!existsSync(inFolder('keys', 'gamma.txt')));

    // Enter opens a folder, Backspace goes up.
    await row(page, 'alpha').click();
    await page.keyboard.press('Enter');
    await row(page, 'inside.txt').waitFor();
    await page.locator('.fm-list').focus();
    await page.keyboard.press('Backspace');
    await row(page, 'alpha').waitFor();
    assert.equal(await page.locator('.fm-crumb.current').textContent(), 'keys');
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-keys.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('names with markup, quotes and great length are shown as text', T, async () => {
  // Windows takes no < > or " in a name: there markup is written as its entities, which must
  // show as typed, and cmd's own characters come along.
  const names = WINDOWS
    ? ['&lt;img src=x onerror=&quot;window.pwned=1&quot;&gt;.txt', `'single' & %PATH% ^caret &amp;b.txt`, `${'long-name-'.repeat(22)}end.txt`]
    : ['<img src=x onerror="window.pwned=1">.txt', `"quoted" & 'single' <b>.txt`, `${'long-name-'.repeat(22)}end.txt`];
  mkdirSync(inFolder('names'), { recursive: true });
  for (const n of names) writeFileSync(inFolder('names', n), n);
  const { context, page, errors } = await openFiles({ width: 1024, height: 800 });
  try {
    await row(page, 'names').dblclick();
    for (const n of names) {
      const r = row(page, n);
      await r.waitFor();
      assert.equal(await r.locator('.fm-name').textContent(), n);
      assert.equal(await r.locator('.fm-name').getAttribute('title'), n);
    }
    assert.equal(await page.locator('.fm-list img, .fm-list b').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    // The long name is cut on screen, not the page.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

    await row(page, names[0]).click();
    await page.locator('.fm-selbar button[data-act="Rename"]').click();
    const dialog = page.locator('dialog.modal[open]');
    assert.equal(await dialog.locator('input.modal-input').inputValue(), names[0]);
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    await row(page, names[1]).click({ modifiers: ['Control'] });
    await page.locator('.fm-selbar button[data-act="Delete"]').click();
    assert.deepEqual((await dialog.locator('.modal-list li').allTextContents()).sort(), [names[0], names[1]].sort());
    assert.equal(await dialog.locator('img, b').count(), 0);
    await dialog.locator('button', { hasText: 'Delete' }).click();
    await row(page, names[1]).waitFor({ state: 'detached' });
    assert.ok(!existsSync(inFolder('names', names[0])) && !existsSync(inFolder('names', names[1])));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-names.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('downloads: a file, a folder as a zip, a selection as one zip', T, async () => {
  mkdirSync(inFolder('dl', 'pack', 'sub'), { recursive: true });
  writeFileSync(inFolder('dl', 'notes.txt'), 'some notes');
  writeFileSync(inFolder('dl', 'pack', 'sub', 'x.txt'), 'x');
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'dl').dblclick();
    const save = async (click) => {
      const [download] = await Promise.all([page.waitForEvent('download'), click()]);
      const to = path.join(scratch, `dl-${Date.now()}-${download.suggestedFilename()}`);
      await download.saveAs(to);
      return { name: download.suggestedFilename(), to };
    };
    await row(page, 'notes.txt').click();
    const one = await save(() => page.locator('.fm-selbar button[data-act="Download"]').click());
    assert.equal(one.name, 'notes.txt');
    assert.equal(readFileSync(one.to, 'utf8'), 'some notes');

    await row(page, 'pack').click();
    const folder = await save(() => page.locator('.fm-selbar button[data-act="Download"]').click());
    assert.equal(folder.name, 'pack.zip');
    assert.deepEqual(execFileSync('unzip', ['-Z1', folder.to], { encoding: 'utf8' }).trim().split('\n'), ['sub/x.txt']);

    await row(page, 'notes.txt').click({ modifiers: ['Control'] });
    const both = await save(() => page.locator('.fm-selbar button[data-act="Download"]').click());
    assert.equal(both.name, 'selected-items.zip');
    assert.deepEqual(execFileSync('unzip', ['-Z1', both.to], { encoding: 'utf8' }).trim().split('\n').sort(), ['notes.txt', 'pack/sub/x.txt']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('new items, copy and move; system files follow the setting', T, async () => {
  mkdirSync(inFolder('work'), { recursive: true });
  writeFileSync(inFolder('work', 'a.txt'), 'a');
  writeFileSync(inFolder('work', '.kestrova-upload-123'), 'staging');
  writeFileSync(inFolder('work', 'desktop.ini'), 'litter');
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'work').dblclick();
    await row(page, 'a.txt').waitFor();
    assert.equal(await row(page, '.kestrova-upload-123').count(), 0);
    assert.equal(await row(page, 'desktop.ini').count(), 0);

    const dialog = page.locator('dialog.modal[open]');
    await page.locator('.fm-toolbar button', { hasText: 'New folder' }).click();
    await dialog.locator('input.modal-input').fill('mods');
    await dialog.locator('button', { hasText: 'Create' }).click();
    await row(page, 'mods').waitFor();
    assert.ok(statSync(inFolder('work', 'mods')).isDirectory());

    await page.locator('.fm-toolbar button', { hasText: 'New file' }).click();
    await dialog.locator('input.modal-input').fill('notes.md');
    await dialog.locator('button', { hasText: 'Create' }).click();
    // A new file opens in the editor.
    await page.locator('.fe-path', { hasText: '/work/notes.md' }).waitFor();
    await page.locator('.fe-text').fill('# Notes\n');
    await page.locator('.fe-text').press('Control+s');
    await page.locator('.fm-browser').waitFor({ state: 'visible' });
    assert.equal(readFileSync(inFolder('work', 'notes.md'), 'utf8'), '# Notes\n');

    await row(page, 'a.txt').click();
    await page.locator('.fm-selbar button[data-act="Copy"]').click();
    await dialog.locator('button', { hasText: 'Copy' }).click();
    await row(page, 'a (copy).txt').waitFor();

    await row(page, 'mods').click();
    await page.locator('.fm-selbar button[data-act="Move"]').click();
    await dialog.locator('input.modal-input').fill('mods/inner');
    await dialog.locator('button', { hasText: 'Move' }).click();
    await dialog.locator('.form-error', { hasText: 'A folder cannot go inside itself.' }).waitFor();
    await dialog.locator('button', { hasText: 'Cancel' }).click();

    await row(page, 'a (copy).txt').click();
    await page.locator('.fm-selbar button[data-act="Move"]').click();
    await dialog.locator('input.modal-input').fill('mods');
    await dialog.locator('button', { hasText: 'Move' }).click();
    await row(page, 'a (copy).txt').waitFor({ state: 'detached' });
    assert.equal(readFileSync(inFolder('work', 'mods', 'a (copy).txt'), 'utf8'), 'a');

    // The setting off: the system files show.
    await page.evaluate(() => fetch('/api/general-settings', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ values: { hide_system_files: false } }) }));
    await page.locator('.fm-refresh').click();
    await row(page, '.kestrova-upload-123').waitFor();
    await row(page, 'desktop.ini').waitFor();
    await page.evaluate(() => fetch('/api/general-settings', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ values: { hide_system_files: true } }) }));
    assert.deepEqual(errors, []);
  } catch (e) {
    await shot(page, 'files-items.png');
    throw e;
  } finally {
    await context.close();
  }
});

test('the Files and Activity entries are sections, and the page runs under the content policy', T, async () => {
  const { context, page, errors } = await openFiles({ width: 390, height: 844 });
  try {
    const res = await page.request.get(`${panel.url}/`);
    assert.match(res.headers()['content-security-policy'], /default-src 'self'/);
    assert.equal(await page.locator('.coming-card').count(), 0);
    await shot(page, 'files-phone.png');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await page.locator('.nav-link', { hasText: 'Activity' }).click();
    await page.locator('.act-entry').first().waitFor();
    assert.equal(await page.locator('.coming-card').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('on a phone the section bar and the selection bar show there is more, and Delete is in reach', T, async () => {
  writeFileSync(path.join(panel.serverFolder, 'phone-pick.txt'), 'x');
  const { context, page, errors } = await openFiles({ width: 390, height: 844 });
  try {
    const side = page.locator('aside.side');
    await page.waitForFunction(() => document.querySelector('aside.side')?.classList.contains('more-end'));
    assert.equal(await side.evaluate((el) => getComputedStyle(el).maskImage.startsWith('linear-gradient')), true);
    // Scrolled to its end, the fade moves to the start.
    await side.evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
    await page.waitForFunction(() => {
      const c = document.querySelector('aside.side').classList;
      return c.contains('more-start') && !c.contains('more-end');
    });

    await row(page, 'phone-pick.txt').click();
    await page.locator('.fm-selcount', { hasText: '1 selected' }).waitFor();
    const del = await page.locator('.fm-selbar button[data-act="Delete"]').boundingBox();
    const bar = await page.locator('.fm-selbar').boundingBox();
    assert.ok(del.x + del.width <= bar.x + bar.width, `Delete at ${JSON.stringify(del)} in ${JSON.stringify(bar)}`);
    assert.ok(del.x + del.width <= 390, JSON.stringify(del));
    await page.waitForFunction(() => document.querySelector('.fm-selbar').classList.contains('more-end'));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the open folder is in the address: a reload keeps it and a link opens it', T, async () => {
  mkdirSync(path.join(panel.serverFolder, 'deep', 'inner'), { recursive: true });
  writeFileSync(path.join(panel.serverFolder, 'deep', 'inner', 'found.txt'), 'x');
  const { context, page, errors } = await openFiles();
  try {
    await row(page, 'deep').dblclick();
    await row(page, 'inner').waitFor();
    await page.waitForFunction(() => location.search === '?folder=%2Fdeep');
    await page.reload();
    await row(page, 'inner').waitFor();
    await row(page, 'inner').dblclick();
    await row(page, 'found.txt').waitFor();
    assert.equal(new URL(page.url()).searchParams.get('folder'), '/deep/inner');
    // Another section drops it; a link straight to a folder opens that folder.
    await page.locator('.nav-link', { hasText: 'Console' }).click();
    await page.waitForFunction(() => location.pathname.endsWith('/console') && location.search === '');
    await page.goto(`${panel.url}/server/${panel.serverId}/files?folder=${encodeURIComponent('/deep/inner')}`);
    await row(page, 'found.txt').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
