// The file manager's rules without a page: paths, sorting, system files, the selection and the
// keyboard, line endings, search, names, and the zip the browser makes of a dropped folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Selection,
  copyName,
  countMatches,
  crumbs,
  findMatch,
  isEditable,
  isSystemName,
  joinPath,
  lineCount,
  lineEnding,
  looksBinary,
  moveFocus,
  nameProblem,
  normalizeFolder,
  parentPath,
  sortItems,
  totalProgress,
  visibleItems,
  withLineEnding,
} from '../../../src/webpanel/wwwroot/js/files-logic.js';
import { buildZip, crc32, dosDateTime } from '../../../src/webpanel/wwwroot/js/zip-writer.js';

test('paths as the panel names them', () => {
  assert.equal(joinPath('/', 'a'), '/a');
  assert.equal(joinPath('/plugins', 'x.jar'), '/plugins/x.jar');
  assert.equal(joinPath('/plugins/', 'x.jar'), '/plugins/x.jar');
  assert.equal(parentPath('/plugins/x.jar'), '/plugins');
  assert.equal(parentPath('/plugins'), '/');
  assert.equal(parentPath('/'), '/');
  assert.deepEqual(crumbs('/world/region', 'Files'), [
    { name: 'Files', path: '/' },
    { name: 'world', path: '/world' },
    { name: 'region', path: '/world/region' },
  ]);
  assert.deepEqual(crumbs('/'), [{ name: 'Files', path: '/' }]);
  const folders = [
    ['plugins', '/', '/plugins'],
    ['plugins', '/world', '/world/plugins'],
    ['/a/b/', '/world', '/a/b'],
    ['a\\b', '/', '/a/b'],
    ['\\a', '/world', '/a'],
    ['a/../b', '/', '/b'],
    ['../x', '/world', '/x'],
    ['./', '/world', '/world'],
    ['', '/world', '/world'],
    ['../x', '/', null],
    ['/a/../../x', '/world', null],
  ];
  for (const [text, base, want] of folders) assert.equal(normalizeFolder(text, base), want, `${text} from ${base}`);
});

test('folders first, then by the chosen key; ties by name; downwards is the exact reverse', () => {
  const items = [
    { name: 'b.txt', dir: false, size: 10, modified: '2025-01-02T00:00:00Z' },
    { name: 'Alpha', dir: true, size: 0, modified: '2025-01-05T00:00:00Z' },
    { name: 'a.txt', dir: false, size: 300, modified: '2025-01-01T00:00:00Z' },
    { name: 'beta', dir: true, size: 0, modified: '2025-01-03T00:00:00Z' },
    { name: 'file10', dir: false, size: 10, modified: '2025-01-04T00:00:00Z' },
    { name: 'file9', dir: false, size: 10, modified: '2025-01-04T00:00:00Z' },
  ];
  const names = (list) => list.map((i) => i.name);
  assert.deepEqual(names(sortItems(items, 'name', 'asc')), ['Alpha', 'beta', 'a.txt', 'b.txt', 'file9', 'file10']);
  assert.deepEqual(names(sortItems(items, 'name', 'desc')), ['beta', 'Alpha', 'file10', 'file9', 'b.txt', 'a.txt']);
  assert.deepEqual(names(sortItems(items, 'size', 'asc')), ['Alpha', 'beta', 'b.txt', 'file9', 'file10', 'a.txt']);
  assert.deepEqual(names(sortItems(items, 'modified', 'desc')), ['Alpha', 'beta', 'file10', 'file9', 'b.txt', 'a.txt']);
});

test('system files are hidden only when the setting says so', () => {
  const items = ['.kestrova.json', '.kestrova-upload-12', 'Thumbs.db', 'desktop.ini', '.env', 'world', '.kestrovax'].map((name) => ({ name }));
  assert.deepEqual(visibleItems(items, true).map((i) => i.name), ['.env', 'world', '.kestrovax']);
  assert.equal(visibleItems(items, false).length, items.length);
  assert.ok(isSystemName('.KESTROVA-copy-1'));
  assert.ok(!isSystemName('kestrova.txt'));
});

test('what opens in the editor and what is not text', () => {
  assert.ok(isEditable({ name: 'server.properties', dir: false }));
  assert.ok(isEditable({ name: 'Dockerfile', dir: false }));
  assert.ok(!isEditable({ name: 'world.zip', dir: false }));
  assert.ok(!isEditable({ name: 'plugin.JAR', dir: false }));
  assert.ok(!isEditable({ name: 'logs', dir: true }));
  assert.ok(looksBinary('PK\u0003\u0004\u0000'));
  assert.ok(looksBinary('caf\ufffd'));
  assert.ok(!looksBinary('motd=Hello\r\n'));
});

test('line endings: the file keeps its own', () => {
  const crlf = 'a=1\r\nb=2\r\n';
  assert.equal(lineEnding(crlf), '\r\n');
  assert.equal(lineEnding('a\nb'), '\n');
  assert.equal(lineEnding('no break'), '\n');
  // The text area gives "\n"; an edited line goes back with CRLF, and so do new ones.
  assert.equal(withLineEnding('a=1\nb=3\nc=4\n', '\r\n'), 'a=1\r\nb=3\r\nc=4\r\n');
  assert.equal(withLineEnding('a\r\nb\n', '\n'), 'a\nb\n');
  assert.equal(withLineEnding(crlf.replace(/\r\n/g, '\n'), lineEnding(crlf)), crlf);
  assert.equal(lineCount(''), 1);
  assert.equal(lineCount('a\nb\n'), 3);
});

test('search wraps round, both ways, with and without case', () => {
  const text = 'Stop the server. stop now. STOP!';
  assert.deepEqual(findMatch(text, 'stop', 0), { start: 0, end: 4 });
  assert.deepEqual(findMatch(text, 'stop', 1), { start: 17, end: 21 });
  assert.deepEqual(findMatch(text, 'stop', 28), { start: 0, end: 4 });
  assert.deepEqual(findMatch(text, 'stop', 17, { backwards: true }), { start: 0, end: 4 });
  assert.deepEqual(findMatch(text, 'stop', 0, { backwards: true }), { start: 27, end: 31 });
  assert.deepEqual(findMatch(text, 'stop', 0, { matchCase: true }), { start: 17, end: 21 });
  assert.equal(findMatch(text, 'missing', 0), null);
  assert.equal(findMatch(text, '', 0), null);
  assert.equal(countMatches(text, 'stop'), 3);
  assert.equal(countMatches(text, 'STOP', true), 1);
});

test('names the user types', () => {
  const cases = [
    ['config.yml', ''],
    ["it's fine & <ok>", 'A name cannot hold any of < > : " | ? * or control characters.'],
    ['', 'Enter a name.'],
    ['   ', 'Enter a name.'],
    ['..', 'That name is not allowed.'],
    ['a/b', 'A name cannot hold / or \\.'],
    ['a\\b', 'A name cannot hold / or \\.'],
    ['trailing.', 'A name cannot end with a space or a dot.'],
    ['x'.repeat(256), 'That name is too long.'],
    ['é'.repeat(128), 'That name is too long.'],
    ["l'été", ''],
  ];
  for (const [name, want] of cases) assert.equal(nameProblem(name), want, name);
  const taken = new Set(['a.txt', 'a (copy).txt', 'world']);
  assert.equal(copyName('a.txt', taken), 'a (copy 2).txt');
  assert.equal(copyName('world', taken), 'world (copy)');
});

test('the selection: click, Ctrl-click, Shift-click, and what survives a reload', () => {
  const order = ['/a', '/b', '/c', '/d', '/e'];
  const s = new Selection();
  s.click('/b', order);
  assert.deepEqual(s.inOrder(order), ['/b']);
  s.click('/d', order, { range: true });
  assert.deepEqual(s.inOrder(order), ['/b', '/c', '/d']);
  s.click('/a', order, { toggle: true });
  assert.deepEqual(s.inOrder(order), ['/a', '/b', '/c', '/d']);
  s.click('/c', order, { toggle: true });
  assert.deepEqual(s.inOrder(order), ['/a', '/b', '/d']);
  s.click('/e', order);
  assert.deepEqual(s.inOrder(order), ['/e']);
  s.all(order);
  s.retain(['/a', '/e']);
  assert.deepEqual(s.inOrder(order), ['/a', '/e']);
  assert.equal(s.focus, '/e');
  s.retain(['/a']);
  assert.equal(s.focus, null);
});

test('the arrow keys move along the list and stop at its ends', () => {
  const order = ['/a', '/b', '/c'];
  assert.equal(moveFocus(order, null, 'ArrowDown'), '/a');
  assert.equal(moveFocus(order, '/a', 'ArrowDown'), '/b');
  assert.equal(moveFocus(order, '/c', 'ArrowDown'), '/c');
  assert.equal(moveFocus(order, '/a', 'ArrowUp'), '/a');
  assert.equal(moveFocus(order, '/b', 'End'), '/c');
  assert.equal(moveFocus(order, '/c', 'Home'), '/a');
  assert.equal(moveFocus([], null, 'ArrowDown'), null);
});

test('the total of a batch of uploads leaves out what failed or was cancelled', () => {
  const t = totalProgress([
    { size: 100, loaded: 50, state: 'sending' },
    { size: 300, loaded: 300, state: 'done' },
    { size: 600, loaded: 10, state: 'failed' },
    { size: 0, loaded: 0, state: 'done' },
  ]);
  assert.deepEqual(t, { loaded: 350, total: 400, percent: 87 });
  assert.equal(totalProgress([]).percent, 100);
});

test('crc32 of known texts', () => {
  const enc = new TextEncoder();
  assert.equal(crc32(enc.encode('')), 0);
  assert.equal(crc32(enc.encode('123456789')).toString(16), 'cbf43926');
  // In pieces, the same as at once.
  assert.equal(crc32(enc.encode('6789'), crc32(enc.encode('12345'))).toString(16), 'cbf43926');
  const { date } = dosDateTime(Date.UTC(1975, 0, 1));
  assert.equal(date >> 9, 0); // years before 1980 become 1980
});

test('a folder zipped in the browser is a valid archive that keeps names, folders and bytes', async () => {
  const big = new Uint8Array(5 * 1024 * 1024 + 3);
  for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
  const file = (bytes, name) => new File([bytes], name, { lastModified: Date.UTC(2024, 5, 1, 12, 0, 0) });
  const entries = [
    { name: 'pack/' },
    { name: 'pack/empty/' },
    { name: 'pack/readme.txt', file: file('hello\r\n', 'readme.txt') },
    { name: 'pack/données/été.json', file: file('{"a":1}', 'été.json') },
    { name: 'pack/big.bin', file: file(big, 'big.bin') },
  ];
  const seen = [];
  const blob = await buildZip(entries, { onProgress: (read, total) => seen.push([read, total]) });
  assert.ok(seen.length >= 3);
  assert.deepEqual(seen[seen.length - 1], [big.length + 7 + 7, big.length + 7 + 7]);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kv-zip-'));
  try {
    const zip = path.join(dir, 'pack.zip');
    writeFileSync(zip, new Uint8Array(await blob.arrayBuffer()));
    // Python's reader checks every entry's checksum.
    const out = execFileSync('python3', ['-c', `
import zipfile, sys, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    data = z.read(i)
    print(i.filename, len(data), hashlib.sha1(data).hexdigest()[:8], i.is_dir(), i.flag_bits & 0x800 != 0)
`, zip], { encoding: 'utf8' });
    const lines = out.trim().split('\n');
    assert.equal(lines.length, 5);
    assert.match(lines[0], /^pack\/ 0 \w+ True True$/);
    assert.match(lines[1], /^pack\/empty\/ 0 \w+ True True$/);
    assert.match(lines[2], /^pack\/readme\.txt 7 \w+ False True$/);
    assert.match(lines[3], /^pack\/données\/été\.json 7 \w+ False True$/);
    assert.match(lines[4], new RegExp(`^pack/big\\.bin ${big.length} \\w+ False True$`));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('zipping stops when cancelled', async () => {
  const ctl = new AbortController();
  ctl.abort();
  await assert.rejects(buildZip([{ name: 'a.txt', file: new File(['x'], 'a.txt') }], { signal: ctl.signal }), { name: 'AbortError' });
});

test('the Files address names the open folder, and only this server\'s Files address is read', async () => {
  const { filesAddress, folderInAddress } = await import('../../../src/webpanel/wwwroot/js/files-view.js');
  assert.equal(filesAddress(12, '/'), '/server/12/files');
  assert.equal(filesAddress(12, '/world/region'), '/server/12/files?folder=%2Fworld%2Fregion');
  assert.equal(folderInAddress({ pathname: '/server/12/files', search: '?folder=%2Fworld' }, 12), '/world');
  assert.equal(folderInAddress({ pathname: '/server/13/files', search: '?folder=%2Fworld' }, 12), '');
  assert.equal(folderInAddress({ pathname: '/server/12/files', search: '?folder=world' }, 12), '');
});
