import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CREATE_KEYS,
  ProgressStream,
  cleanFolderName,
  defaultFolder,
  elapsedText,
  formatDownloads,
  installSummary,
  newestOnly,
  parentFolder,
  phaseText,
  portFieldText,
  portNote,
  prepareCreate,
} from '../../../src/webpanel/wwwroot/js/create-logic.js';

const MC = { id: 2, slug: 'minecraft', name: 'Minecraft', isMinecraft: true, defaultPort: 25565 };
const BEDROCK = { id: 3, slug: 'minecraft_bedrock', name: 'Minecraft Bedrock', defaultPort: 19132 };
const FIVEM = { id: 4, slug: 'fivem', name: 'FiveM', isFx: true, fxEdition: true, defaultPort: 30120 };
const NOPORT = { id: 5, slug: 'hytale', name: 'Hytale', defaultPort: 0 };
const WEB = { id: 6, slug: 'webserver', name: 'Web server', isWeb: true, defaultPort: 8080 };
const BOT = { id: 7, slug: 'discordbot', name: 'Discord Bot', isBot: true, defaultPort: 0 };
const PACK = { source: 'modrinth', externalId: 'AbC1', slug: 'cool-pack', name: 'Cool Pack', author: 'me', downloads: 5 };

const folder = { path: '/srv/x', pathExplicit: false };

test('the request carries every key, in the order the panel reads them', () => {
  const { body } = prepareCreate(MC, { ...folder, name: 'World', loader: 'paper', version: '1.21.4', crossplay: true });
  assert.deepEqual(Object.keys(body), CREATE_KEYS);
  assert.deepEqual(Object.keys(body), [
    'gameId', 'slug', 'name', 'port', 'loader', 'version', 'crossplay', 'webFramework', 'cfxKey', 'txAdmin',
    'enhanced', 'botToken', 'path', 'pathExplicit', 'importExisting', 'artifactPath', 'modpackSource',
    'modpackId', 'modpackSlug', 'modpackName',
  ]);
  assert.equal(JSON.stringify(body).indexOf('"gameId"'), 1);
  assert.deepEqual(body, {
    gameId: 2, slug: 'minecraft', name: 'World', port: 25565, loader: 'paper', version: '1.21.4', crossplay: true,
    webFramework: 'php', cfxKey: '', txAdmin: false, enhanced: false, botToken: '', path: '/srv/x',
    pathExplicit: false, importExisting: false, artifactPath: '', modpackSource: '', modpackId: '',
    modpackSlug: '', modpackName: '',
  });
});

test('checks run in order and stop at the first that fails', () => {
  const cases = [
    [NOPORT, { name: '', port: '' }, 'Choose an install folder.'],
    [NOPORT, { ...folder, port: '' }, 'Enter a valid port (1-65535).'],
    [NOPORT, { ...folder, port: '0' }, 'Enter a valid port (1-65535).'],
    [NOPORT, { ...folder, port: '65536' }, 'Enter a valid port (1-65535).'],
    [MC, { ...folder, loader: 'vanilla', version: '' }, 'Pick a version.'],
    [MC, { path: '', version: '' }, 'Choose an install folder.'],
    [BOT, { botToken: '   ' }, 'Enter your bot token.'],
  ];
  for (const [game, form, error] of cases) assert.deepEqual(prepareCreate(game, form), { error }, `${game.slug} ${JSON.stringify(form)}`);
});

test('the port: the import preview, else the field, else the game default; a bot has none', () => {
  assert.equal(prepareCreate(BEDROCK, { ...folder, port: '1234' }).body.port, 19132);
  assert.equal(prepareCreate(NOPORT, { ...folder, port: '5520' }).body.port, 5520);
  assert.equal(prepareCreate(NOPORT, { ...folder, port: '65535' }).body.port, 65535);
  const preview = { ok: true, port: 30125, enhanced: true, profile: 'default', rootPath: '/old' };
  const fx = prepareCreate(FIVEM, { path: '/old', preview, cfxKey: 'key', txAdmin: false, enhanced: false, artifactPath: '/art' }).body;
  assert.equal(fx.port, 30125);
  assert.equal(fx.importExisting, true);
  assert.equal(fx.pathExplicit, true);
  assert.equal(fx.enhanced, true);
  assert.equal(fx.txAdmin, true);
  assert.equal(fx.cfxKey, '', 'the licence key stays with the imported server');
  assert.equal(fx.artifactPath, '/art');
  const bot = prepareCreate(BOT, { botToken: ' tok ', botName: 'Helper', path: '/ignored', pathExplicit: true }).body;
  assert.equal(bot.port, 0);
  assert.equal(bot.path, '');
  assert.equal(bot.pathExplicit, false);
  assert.equal(bot.botToken, 'tok');
});

test('a game whose own port another server has: the shown field with the suggested port is sent', () => {
  const shown = { ...folder, port: '19134', portShown: true };
  assert.equal(prepareCreate(BEDROCK, shown).body.port, 19134);
  assert.equal(prepareCreate(BEDROCK, { ...shown, port: '70000' }).error, 'Enter a valid port (1-65535).');
  assert.equal(prepareCreate(BEDROCK, { ...shown, port: '' }).body.port, 19132);
  assert.equal(portNote({ port: 19134, requested: 19132, takenBy: 'Survival' }), 'Port 19132 is used by “Survival” on this PC, so 19134 is suggested.');
  assert.equal(portNote({ port: 19132, requested: 19132, takenBy: '' }), '');
});

test('empty names: the game name, the bot name or "Discord Bot"; at most 60 characters', () => {
  assert.equal(prepareCreate(BEDROCK, { ...folder, name: '  ' }).body.name, 'Minecraft Bedrock');
  assert.equal(prepareCreate(BOT, { botToken: 't', botName: 'Helper' }).body.name, 'Helper');
  assert.equal(prepareCreate(BOT, { botToken: 't', botName: '' }).body.name, 'Discord Bot');
  assert.equal(prepareCreate(BOT, { botToken: 't', name: 'Mine' }).body.name, 'Mine');
  assert.equal([...prepareCreate(BOT, { botToken: 't', botName: 'ü'.repeat(80) }).body.name].length, 60);
});

test('a modpack replaces loader and version and names itself', () => {
  const { body } = prepareCreate(MC, { ...folder, loader: 'paper', version: '1.21.4', crossplay: true, modpack: PACK });
  assert.equal(body.loader, 'vanilla');
  assert.equal(body.version, null);
  assert.equal(body.crossplay, false);
  assert.deepEqual([body.modpackSource, body.modpackId, body.modpackSlug, body.modpackName], ['modrinth', 'AbC1', 'cool-pack', 'Cool Pack']);
  const other = prepareCreate(BEDROCK, { ...folder, loader: 'paper', version: '1.21.4', modpack: PACK }).body;
  assert.deepEqual([other.loader, other.version, other.modpackId], ['vanilla', null, '']);
});

test('game-specific values go only to their games', () => {
  const form = { ...folder, loader: 'fabric', version: '1.21.4', crossplay: true, webFramework: 'laravel', cfxKey: ' k1 ', txAdmin: true, enhanced: true, botToken: 'tok' };
  const mc = prepareCreate(MC, form).body;
  assert.equal(mc.crossplay, false, 'cross-play is for Paper and Purpur only');
  assert.equal(mc.webFramework, 'php');
  assert.deepEqual([mc.cfxKey, mc.txAdmin, mc.enhanced, mc.botToken], ['', false, false, '']);
  const fx = prepareCreate(FIVEM, form).body;
  assert.deepEqual([fx.cfxKey, fx.txAdmin, fx.enhanced, fx.loader, fx.version], ['k1', true, true, 'vanilla', null]);
  const redm = prepareCreate({ ...FIVEM, slug: 'redm', fxEdition: false }, form).body;
  assert.equal(redm.enhanced, false, 'Enhanced is a FiveM build');
  assert.equal(prepareCreate(WEB, form).body.webFramework, 'laravel');
  assert.equal(prepareCreate(WEB, { ...folder }, { defaultFramework: 'nodejs' }).body.webFramework, 'nodejs');
});

test('progress lines move the bar forward only', () => {
  const s = new ProgressStream();
  const seen = [];
  for (const pct of [10, 40, 30, 60]) {
    s.push(`${JSON.stringify({ type: 'progress', pct, msg: 'Downloading' })}\n`);
    seen.push(s.pct);
  }
  assert.deepEqual(seen, [10, 40, 40, 60]);
  s.push('{"type":"progress","pct":250,"msg":"x"}\n');
  assert.equal(s.pct, 100);
});

test('the stream survives split lines, blank lines and lines that are not JSON', () => {
  const s = new ProgressStream();
  s.push('{"type":"progress","pc');
  assert.equal(s.pct, 0);
  s.push('t":12,"msg":"Extracting Bedrock server..."}\n\n');
  assert.deepEqual([s.pct, s.phase], [12, 'Extracting…']);
  s.push('garbage\n[1,2]\nnull\n{"type":"progress","pct":"x","msg":""}\n');
  assert.deepEqual([s.pct, s.phase], [12, 'Extracting…']);
  s.push('{"type":"done","ok":true,"serverId":9,"name":"W","warning":""}');
  assert.equal(s.done, null, 'a line is complete only with its newline or the end of the reply');
  s.end();
  assert.deepEqual(s.done, { type: 'done', ok: true, serverId: 9, name: 'W', warning: '' });
});

test('phase texts: the first matching rule wins', () => {
  const cases = [
    ['Downloading mods (3/40)…', 'Downloading mods (3/40)…'],
    ['Downloading modpack file', 'Downloading the modpack…'],
    ['Extracting modpack', 'Extracting the modpack…'],
    ['Installing the mod loader (forge 47)', 'Installing the mod loader…'],
    ['Setting up the modpack', 'Setting up the modpack…'],
    ['Checking the mod loader', 'Checking the mod loader…'],
    ['Removing client only mods', 'Removing client only mods…'],
    ['Installing modpack files', 'Installing the modpack files…'],
    ['Modpack files ready', 'Modpack files ready…'],
    ['Downloading Java 21', 'Preparing Java…'],
    ['Java found, installing', 'Preparing Java…'],
    ['Java 21 found', 'Installing…'],
    ['Installing Fabric server launcher download', 'Installing the mod loader…'],
    ['Fetching Bedrock download link...', 'Downloading…'],
    ['Running git clone of the starter', 'Downloading…'],
    ['Unpacking', 'Extracting…'],
    ['Updating SteamCMD', 'Updating…'],
    ['Validating files', 'Verifying…'],
    ['Accepting Minecraft EULA...', 'Configuring the server…'],
    ['Creating start scripts...', 'Configuring the server…'],
    ['Bedrock server ready.', 'Finishing up…'],
    ['Registering server…', 'Installing…'],
    ['', 'Installing…'],
  ];
  for (const [msg, shown] of cases) assert.equal(phaseText(msg), shown, msg);
});

test('elapsed time shows from 5 seconds on, as minutes and two-digit seconds', () => {
  const cases = [[0, ''], [4999, ''], [5000, '0:05'], [59999, '0:59'], [60000, '1:00'], [754000, '12:34'], [NaN, '']];
  for (const [ms, text] of cases) assert.equal(elapsedText(ms), text, String(ms));
});

test('download counts', () => {
  const cases = [[0, '0'], [999, '999'], [1000, '1.0K'], [1234, '1.2K'], [999949, '999.9K'], [999999, '1.0M'], [3400000, '3.4M'], ['x', '0']];
  for (const [n, text] of cases) assert.equal(formatDownloads(n), text, String(n));
});

test('folder names lose the characters folders cannot hold', () => {
  assert.equal(cleanFolderName('my:server*'), 'myserver');
  assert.equal(cleanFolderName(' a\\b/c:d*e?f"g<h>i|j '), 'abcdefghij');
  assert.equal(cleanFolderName('?*:'), '');
  assert.equal(portFieldText('12a3456'), '12345');
});

test('default folders sit under the default parent, FX games under their own', () => {
  const catalog = { defaultBase: 'C:\\Kestrova', fxDefaultBase: 'C:\\FX' };
  assert.equal(defaultFolder(catalog, BEDROCK), 'C:\\Kestrova\\minecraft_bedrock-server');
  assert.equal(defaultFolder(catalog, FIVEM), 'C:\\FX\\fivem-server');
  assert.equal(defaultFolder({ defaultBase: '/home/u/Kestrova/' }, MC), '/home/u/Kestrova/minecraft-server');
  assert.equal(parentFolder('/home/u/Kestrova/x/'), '/home/u/Kestrova');
  assert.equal(parentFolder('C:\\A\\b'), 'C:\\A');
  assert.equal(parentFolder('/x'), '/');
});

test('the install line names the pack, the loader and version, or the game', () => {
  const loaders = [{ tag: 'paper', name: 'Paper' }];
  assert.equal(installSummary(MC, { loader: 'paper', version: '1.21.4' }, loaders), 'Paper · 1.21.4');
  assert.equal(installSummary(MC, { loader: 'paper', version: '1.21.4', modpack: PACK }, loaders), 'Cool Pack');
  assert.equal(installSummary(BEDROCK, {}, loaders), 'Minecraft Bedrock');
});

test('only the newest answer of a lookup is used', async () => {
  const pending = [];
  const lookup = newestOnly((q) => new Promise((resolve) => pending.push(() => resolve(`result ${q}`))));
  const first = lookup('a');
  const second = lookup('ab');
  pending[1]();
  pending[0]();
  assert.deepEqual(await second, { stale: false, value: 'result ab' });
  assert.deepEqual(await first, { stale: true });
});
