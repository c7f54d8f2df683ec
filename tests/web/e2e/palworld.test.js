// A Palworld server's Worlds section in the browser against the real panel of a kestrova daemon
// and the stand-in cloud: the local worlds of a temporary LOCALAPPDATA are listed, one is
// imported into the server (its earlier world backed up, DedicatedServerName set), a running
// server is refused, and the co-op host fix moves a synthetic host character so that the saves
// still decode with exactly the expected ids changed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { ARTIFACTS, OWNER, WINDOWS, signIn, startPanel } from './harness.js';

// --- the save format, as the game writes it (little-endian, length-prefixed texts) ---

const i32 = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(v); return b; };
const i64 = (v) => { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return b; };
const u8 = (v) => Buffer.from([v]);
const fstr = (s) => Buffer.concat([i32(Buffer.byteLength(s) + 1), Buffer.from(s), u8(0)]);
const cat = (...parts) => Buffer.concat(parts.flat());
// 32 hex digits as four little-endian words.
function guid(text) {
  const b = Buffer.alloc(16);
  for (let w = 0; w < 4; w++) b.writeUInt32LE(parseInt(text.slice(8 * w, 8 * w + 8), 16), 4 * w);
  return b;
}

const header = () => cat(Buffer.from('GVAS'), i32(3), Buffer.alloc(8, 1), Buffer.alloc(10, 2), fstr('++UE5+Release-5.1'), i32(3), i32(1), Buffer.alloc(20, 7), fstr('/Script/Pal.PalWorldSaveGame'));
const none = () => fstr('None');
const tag = (name, type, size) => cat(fstr(name), fstr(type), i64(size));
const struct = (name, type, body) => cat(tag(name, 'StructProperty', body.length), fstr(type), Buffer.alloc(16), u8(0), body);
const guidProp = (name, id) => struct(name, 'Guid', guid(id));
const intProp = (name, v) => cat(tag(name, 'IntProperty', 4), u8(0), i32(v));
const enumProp = (name, en, value) => cat(tag(name, 'EnumProperty', fstr(value).length), fstr(en), u8(0), fstr(value));
const bytesProp = (name, blob) => cat(tag(name, 'ArrayProperty', blob.length + 4), fstr('ByteProperty'), u8(0), i32(blob.length), blob);
const mapProp = (name, count, entries) => cat(tag(name, 'MapProperty', entries.length + 8), fstr('StructProperty'), fstr('StructProperty'), u8(0), i32(0), i32(count), entries);

function playerPayload(player, instance) {
  const individual = cat(guidProp('PlayerUId', player), guidProp('InstanceId', instance), none());
  const save = cat(guidProp('PlayerUId', player), struct('IndividualId', 'PalInstanceID', individual), intProp('Level', 12), none());
  return cat(header(), struct('SaveData', 'PalWorldPlayerSaveData', save), none(), i32(0));
}

function guildBlob({ handles, admin, members }) {
  return cat(
    guid('DEADBEEFDEADBEEFDEADBEEFDEADBEEF'), fstr('Base camp'), i32(handles.length),
    handles.map(([p, inst]) => cat(guid(p), guid(inst))),
    u8(1), i32(0), i32(9), i32(0), fstr('Guild of tests'), guid(admin), i32(members.length),
    members.map((m) => cat(guid(m), i64(1700000000), fstr('Member'))),
  );
}

function levelPayload(characters, guild) {
  const chars = cat(characters.map(([p, inst]) => cat(guidProp('PlayerUId', p), guidProp('InstanceId', inst), none(), bytesProp('RawData', Buffer.from('character')), none())));
  const group = cat(guid('CAFEF00DCAFEF00DCAFEF00DCAFEF00D'), enumProp('GroupType', 'EPalGroupType', 'EPalGroupType::Guild'), bytesProp('RawData', guildBlob(guild)), none());
  const world = cat(mapProp('CharacterSaveParameterMap', characters.length, chars), mapProp('GroupSaveDataMap', 1, group), none());
  return cat(header(), struct('worldSaveData', 'PalWorldSaveData', world), none(), i32(0));
}

// The "PlZ" container, compressed twice as the game does.
function pack(payload) {
  const first = zlib.deflateSync(payload);
  return cat(i32(payload.length), i32(first.length), Buffer.from('PlZ2'), zlib.deflateSync(first));
}
function unpack(file) {
  assert.equal(file.subarray(8, 12).toString(), 'PlZ2');
  const payload = zlib.inflateSync(zlib.inflateSync(file.subarray(12)));
  assert.equal(payload.length, file.readInt32LE(0));
  return payload;
}

const HOST = '00000000000000000000000000000001';
const PLAYER = 'A1B2C3D4E5F60718293A4B5C6D7E8F90';
const HOST_INSTANCE = '11111111222222223333333344444444';
const PLAYER_INSTANCE = '55555555666666667777777788888888';
const COOP = '0A1B2C3D4E5F60718293A4B5C6D7E8F9';
const SOLO = 'FEDCBA9876543210FEDCBA9876543210';
const OLD = '5E5E5E5E5E5E5E5E5E5E5E5E5E5E5E5E';

// The co-op world with `host` standing for the host in its character list and guild.
const coopLevel = (host) => levelPayload(
  [[host, HOST_INSTANCE], [PLAYER, PLAYER_INSTANCE]],
  { handles: [[host, HOST_INSTANCE], [PLAYER, PLAYER_INSTANCE]], admin: host, members: [host, PLAYER] },
);

function writeWorld(folder, level, players = {}, extra = {}) {
  mkdirSync(path.join(folder, 'Players'), { recursive: true });
  writeFileSync(path.join(folder, 'Level.sav'), level);
  for (const [id, bytes] of Object.entries(players)) writeFileSync(path.join(folder, 'Players', `${id}.sav`), bytes);
  for (const [name, bytes] of Object.entries(extra)) writeFileSync(path.join(folder, name), bytes);
}

// --- the panel ---

let panel;
let local;
before(async () => {
  local = mkdtempSync(path.join(os.tmpdir(), 'kv-web-local-'));
  panel = await startPanel({ game: 'palworld', env: { LOCALAPPDATA: local } });
});
after(async () => {
  await panel?.close();
  if (local) rmSync(local, { recursive: true, force: true });
});

const T = { timeout: 180000 };

test('the owner imports a local world and moves the co-op host character', T, async () => {
  const account = path.join(local, 'Pal', 'Saved', 'SaveGames', '76561198000000001');
  const coop = path.join(account, COOP);
  const solo = path.join(account, SOLO);
  writeWorld(coop, pack(coopLevel(HOST)), { [HOST]: pack(playerPayload(HOST, HOST_INSTANCE)) }, { 'WorldOption.sav': 'options' });
  writeWorld(solo, pack(levelPayload([], { handles: [], admin: SOLO, members: [] })));
  utimesSync(path.join(coop, 'Level.sav'), new Date('2025-03-12T10:00:00Z'), new Date('2025-03-12T10:00:00Z'));
  utimesSync(path.join(solo, 'Level.sav'), new Date('2025-01-02T10:00:00Z'), new Date('2025-01-02T10:00:00Z'));
  // The server is installed and holds a world already.
  const server = panel.serverFolder;
  const worlds = path.join(server, 'server', 'Pal', 'Saved', 'SaveGames', '0');
  writeWorld(path.join(worlds, OLD), Buffer.from('the old world'));

  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}`);
  await page.locator('.nav-link[data-section="palworld"]', { hasText: 'Worlds' }).click();
  await page.waitForURL(`**/server/${panel.serverId}/palworld`);

  // The server's world, then this PC's worlds, the most recently played first.
  await page.locator('#pw-current code', { hasText: OLD }).waitFor();
  const rows = page.locator('.pw-world');
  await rows.first().waitFor();
  assert.deepEqual(await rows.locator('.pw-world-name').allTextContents(), [COOP, SOLO]);
  assert.match(await rows.first().locator('.pw-facts').textContent(), /^1 player · [\d.]+ [KM]?B · played /);
  // In the separators of the daemon's system.
  assert.match(await page.locator('.pw-root').textContent(), WINDOWS ? /Pal\\Saved\\SaveGames/ : /Pal\/Saved\/SaveGames/);
  await page.locator('#pw-hostfix-reason', { hasText: 'No co-op host character in this world. Nothing to fix.' }).waitFor();

  // A running server is not imported into.
  const power = (action) => page.evaluate(async ([id, a]) => (await fetch(`/api/server/${id}/power`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action: a }) })).status, [panel.serverId, action]);
  assert.equal(await power('start'), 200);
  await rows.first().locator('.pw-import').click();
  await page.locator('#pw-import-error', { hasText: 'Stop the server before importing a world.' }).waitFor();
  assert.equal(await power('kill'), 200);
  assert.ok(!existsSync(path.join(worlds, COOP)));
  assert.ok(!existsSync(path.join(server, '.kv-backup')));

  // Stopped, the import goes through: the old world is backed up and the server points at the copy.
  await rows.first().locator('.pw-import').click();
  await page.locator('#pw-import-notice', { hasText: 'The world was imported.' }).waitFor();
  await page.locator('#pw-current code', { hasText: COOP }).waitFor();
  const backups = readdirSync(path.join(server, '.kv-backup'));
  assert.equal(backups.length, 1);
  assert.match(backups[0], /^palworld-saves-\d{8}-\d{6}$/);
  assert.equal(readFileSync(path.join(server, '.kv-backup', backups[0], OLD, 'Level.sav'), 'utf8'), 'the old world');
  // Where the build of the daemon's system reads it.
  const settings = readFileSync(path.join(server, 'server', 'Pal', 'Saved', 'Config', WINDOWS ? 'WindowsServer' : 'LinuxServer', 'GameUserSettings.ini'), 'utf8');
  assert.equal(settings, `[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=${COOP}\r\n`);
  const world = path.join(worlds, COOP);
  assert.ok(!existsSync(path.join(world, 'WorldOption.sav')));
  await page.locator('#pw-hostfix-reason', { hasText: 'Have the host join the server once' }).waitFor();

  // The host joins the dedicated server once and gets a new, empty character under their id.
  writeFileSync(path.join(world, 'Players', `${PLAYER}.sav`), pack(playerPayload(PLAYER, PLAYER_INSTANCE)));
  await page.reload();
  const choice = page.locator('#pw-hostfix-player');
  await choice.waitFor();
  assert.equal(await choice.inputValue(), PLAYER);
  assert.ok(await page.locator('#pw-hostfix-guilds').isChecked());
  await page.screenshot({ path: path.join(ARTIFACTS, 'palworld-worlds.png') });
  await page.locator('#pw-hostfix-apply').click();
  await page.locator('.toast', { hasText: `now belongs to ${PLAYER} (3 guild entries updated)` }).waitFor();
  await page.locator('#pw-hostfix-reason', { hasText: 'No co-op host character in this world. Nothing to fix.' }).waitFor();

  // The saves still decode, and only the host's ids changed.
  assert.deepEqual(unpack(readFileSync(path.join(world, 'Level.sav'))), coopLevel(PLAYER));
  assert.deepEqual(unpack(readFileSync(path.join(world, 'Players', `${PLAYER}.sav`))), playerPayload(PLAYER, HOST_INSTANCE));
  assert.ok(!existsSync(path.join(world, 'Players', `${HOST}.sav`)));
  const fixBackup = readdirSync(path.join(server, '.kv-backup')).find((n) => n.startsWith('palworld-hostfix-'));
  assert.ok(fixBackup);
  assert.deepEqual(readdirSync(path.join(server, '.kv-backup', fixBackup, 'Players')).sort(), [`${HOST}.sav`, `${PLAYER}.sav`].sort());
  assert.deepEqual(errors, []);
  await context.close();
});
