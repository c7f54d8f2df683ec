// Starts what a browser test needs: the local stand-in cloud (devcloud), a kestrova daemon
// pointed at it in a temporary configuration folder, and headless Chromium. On request the
// browser reaches the panel through a TCP relay, so a test can cut the console's connections
// as a network failure would; the daemon can be stopped and started again.
// With KV_WINE_BUILD_DIR (a Windows build folder) the daemon is that build's kestrova.exe under
// Wine, in the Wine prefix KV_WINEPREFIX (that folder's wine-e2e unless given), while the
// stand-ins and the browser stay this system's own; tools/windows/e2e-wine.sh prepares the prefix.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, mkdirSync, rmSync, existsSync, readFileSync } from 'node:fs';
import dgram from 'node:dgram';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const BUILD_DIR = path.resolve(repo, process.env.KV_BUILD_DIR || 'build-asan');
export const ARTIFACTS = path.join(BUILD_DIR, 'web-artifacts');
export const OWNER = { email: 'owner@devcloud.test', password: 'owner-pass-1' };
export const FRIEND = { email: 'friend@devcloud.test', password: 'friend-pass-1' };

const WINE_BUILD_DIR = process.env.KV_WINE_BUILD_DIR ? path.resolve(repo, process.env.KV_WINE_BUILD_DIR) : '';
// True when the daemon is the Windows program.
export const WINDOWS = WINE_BUILD_DIR !== '';
export const WINE = process.env.KV_WINE || '/usr/lib/wine/wine64';
export const WINE_ENV = WINDOWS
  ? {
      WINEPREFIX: process.env.KV_WINEPREFIX || path.join(WINE_BUILD_DIR, 'wine-e2e'),
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=',
    }
  : {};
// A path of this machine as the daemon names it (under Wine "/" is drive Z:), a name in a
// folder the daemon named, and a daemon's path as this machine names it.
export function daemonPath(p) {
  return WINDOWS ? `Z:${p.replaceAll('/', '\\')}` : p;
}
export function daemonJoin(dir, name) {
  return WINDOWS ? `${dir}\\${name}` : path.join(dir, name);
}
export function hostPath(p) {
  return WINDOWS && /^Z:/i.test(p) ? p.slice(2).replaceAll('\\', '/') : p;
}
// The demo server's start script on the daemon's system.
export const START_SCRIPT = WINDOWS ? 'start.bat' : 'start.sh';
// The Bedrock package's program for the daemon's system.
export const BEDROCK_PROGRAM = WINDOWS ? 'bedrock_server.exe' : 'bedrock_server';

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// A port free on every address, below the range the system picks ports from for outgoing
// connections and for listeners on port 0, so that no connection of another test file takes it
// before the daemon listens on it. Only likely free: the socket is closed again.
const givenPorts = new Set();
function listensOn(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen({ port, host: '0.0.0.0', exclusive: true }, () => srv.close(() => resolve(true)));
  });
}
function bindsUdp(port) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    sock.once('error', () => {
      sock.close();
      resolve(false);
    });
    sock.bind(port, '0.0.0.0', () => sock.close(() => resolve(true)));
  });
}
export async function freePort() {
  for (let attempt = 0; attempt < 500; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (givenPorts.has(port)) continue;
    if ((await listensOn(port)) && (await bindsUdp(port))) {
      givenPorts.add(port);
      return port;
    }
  }
  throw new Error('no free port between 20000 and 31999');
}

// A child whose output is collected; waitFor resolves when a line matches. `ask`, when given,
// asks the child to end in its own way before stop() resorts to signals.
function start(program, args, env, name, ask = null, input = 'ignore') {
  const child = spawn(program, args, { env, stdio: [input, 'pipe', 'pipe'] });
  const state = { out: '', err: '', exited: null };
  child.stdout.on('data', (d) => (state.out += d));
  child.stderr.on('data', (d) => (state.err += d));
  child.on('exit', (code, signal) => (state.exited = { code, signal }));
  const waitFor = (re, ms) =>
    new Promise((resolve, reject) => {
      const deadline = Date.now() + ms;
      const check = () => {
        const m = re.exec(state.out);
        if (m) return resolve(m);
        if (state.exited || Date.now() > deadline) {
          return reject(new Error(`${name}: no ${re} (exited ${JSON.stringify(state.exited)})\nstdout:\n${state.out}\nstderr:\n${state.err}`));
        }
        setTimeout(check, 50);
      };
      check();
    });
  const stop = () =>
    new Promise((resolve) => {
      if (state.exited) return resolve();
      const kill = setTimeout(() => child.kill('SIGKILL'), ask ? 20000 : 10000);
      child.on('exit', () => {
        clearTimeout(kill);
        resolve();
      });
      if (ask) {
        ask().catch(() => child.kill('SIGTERM'));
      } else {
        child.kill('SIGTERM');
      }
    });
  return { child, state, waitFor, stop };
}

// A relay from a port of its own to the panel, for the console's WebSocket connections:
// cutSockets() ends them without a closing handshake, as a dropped network does; holdSockets()
// stops reading what the panel sends, as a browser that cannot keep up would, until
// releaseSockets() passes it on again, or with {discard: true} throws away what is still
// queued and ends the browser's connection once the panel has ended its side; while
// refuseSockets(true) holds, new ones are cut at once.
async function startRelay(targetPort) {
  const pairs = new Set();
  let refuse = false;
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream, websocket: false, held: false };
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('data', (d) => {
      if (pair.websocket || !/^upgrade:\s*websocket/im.test(d.toString('latin1'))) return;
      pair.websocket = true;
      if (refuse) end();
    });
    client.pipe(upstream);
    upstream.pipe(client);
    // What the panel sent before it closed still reaches the browser (pipe ends the client
    // once all of it is written).
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
  });
  const port = await new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
  const sockets = () => [...pairs].filter((p) => p.websocket);
  return {
    port,
    cutSockets() {
      const list = sockets();
      for (const pair of list) {
        pairs.delete(pair);
        pair.client.resetAndDestroy();
        pair.upstream.destroy();
      }
      return list.length;
    },
    holdSockets() {
      const list = sockets();
      for (const pair of list) {
        pair.held = true;
        pair.upstream.unpipe(pair.client);
        pair.upstream.pause();
      }
      return list.length;
    },
    releaseSockets({ discard = false } = {}) {
      for (const pair of sockets()) {
        if (!pair.held) continue;
        pair.held = false;
        if (discard) {
          pair.upstream.on('end', () => pair.client.end());
          pair.upstream.resume();
        } else {
          pair.upstream.pipe(pair.client);
        }
      }
    },
    refuseSockets(on) {
      refuse = on;
    },
    close() {
      for (const pair of pairs) {
        pair.client.destroy();
        pair.upstream.destroy();
      }
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// options: relay (reach the panel through startRelay), game (the demo server's game slug),
// serverType and gameVersion (the demo server's loader and version),
// stopDelayMs (how long the demo server takes to stop), activity (how many activity records
// the demo server has), players (the demo server's Minecraft status query reports that many
// players online), env (more variables for the daemon),
// tunnel (a stand-in tunnel node, devnode, with a linked Port Forward account; the demo server
// then takes players on panel.gamePort, or on the port gamePort names; publicHost is the host
// the server tunnel names as its public one, while its ports stay on 127.0.0.1),
// discord (a linked Discord account, a Discord bot to create and devcloud's stand-in Discord:
// panel.discord holds its API address and bot token),
// oldBackup (the owner's account holds a cloud backup of no server, "old-pc.zip").
export async function startPanel(options = {}) {
  // A port found free can be taken (by any program's outgoing connection) before the daemon
  // binds it: then everything starts again on another port.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startPanelOnce(options);
    } catch (e) {
      if (attempt >= 3 || !/Address already in use/.test(String(e?.message))) throw e;
    }
  }
}

async function startPanelOnce(options) {
  const kestrova = WINDOWS
    ? path.join(WINE_BUILD_DIR, 'tests/support/program/kestrova.exe')
    : path.join(BUILD_DIR, 'tests/support/program/kestrova');
  const devcloud = path.join(BUILD_DIR, 'tools/devcloud');
  const devnode = path.join(BUILD_DIR, 'tools/devnode');
  for (const p of [kestrova, devcloud, ...(options.tunnel ? [devnode] : [])]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: build it first`);
  }
  mkdirSync(ARTIFACTS, { recursive: true });
  const root = mkdtempSync(path.join(os.tmpdir(), 'kv-web-'));
  const port = await freePort();
  const cloudArgs = ['--root', root, '--panel-port', String(port), '--owner-email', OWNER.email, '--owner-password', OWNER.password, '--user-email', FRIEND.email, '--user-password', FRIEND.password];
  if (options.game) cloudArgs.push('--game', options.game);
  if (options.serverType) cloudArgs.push('--server-type', options.serverType);
  if (options.gameVersion) cloudArgs.push('--game-version', options.gameVersion);
  if (options.stopDelayMs) cloudArgs.push('--stop-delay', String(options.stopDelayMs));
  if (options.discord) cloudArgs.push('--discord', '1');
  if (options.activity !== undefined) cloudArgs.push('--activity', String(options.activity));
  if (options.players !== undefined) cloudArgs.push('--players', String(options.players));
  if (options.oldBackup) cloudArgs.push('--old-backup', '1');
  if (WINDOWS) {
    // A copy of its own, so that a test tells its servers' processes from other files' ones.
    copyFileSync(path.join(WINE_BUILD_DIR, 'tests/fake_game_server.exe'), path.join(root, 'fake_game_server.exe'));
    cloudArgs.push('--windows', '1', '--game-server', path.join(root, 'fake_game_server.exe'));
  }
  let node = null;
  let gamePort = 0;
  let serverTunnelPort = 0;
  if (options.tunnel) {
    node = start(devnode, ['--tunnel', 'demo-webpanel', '--tunnel', 'tun-1'], process.env, 'devnode');
    try {
      await node.waitFor(/^devnode: ready$/m, 20000);
    } catch (e) {
      await node.stop();
      rmSync(root, { recursive: true, force: true });
      throw e;
    }
    const nv = Object.fromEntries([...node.state.out.matchAll(/^([A-Z_0-9]+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
    gamePort = options.gamePort || (await freePort());
    serverTunnelPort = Number(nv.TUNNEL_2_PORT);
    cloudArgs.push('--node', nv.NODE_CONTROL, '--tunnel-port', nv.TUNNEL_1_PORT, '--server-tunnel-port', nv.TUNNEL_2_PORT, '--game-port', String(gamePort));
    if (options.publicHost) cloudArgs.push('--public-host', options.publicHost);
  }
  const cloud = start(devcloud, cloudArgs, process.env, 'devcloud');
  let relay = null;
  const panel = {
    url: '',
    // The panel itself, without the relay.
    directUrl: `http://127.0.0.1:${port}`,
    // The demo server's folder (devcloud lays it out there).
    serverFolder: path.join(root, 'servers', 'demo-world'),
    serverId: 0,
    // The daemon's application data folder, as this system names it.
    appdata: '',
    // The folder everything of this panel is in.
    root,
    gamePort,
    // The demo server tunnel's public port on the stand-in node (TCP and UDP); with tunnel.
    serverTunnelPort,
    discord: null,
    browser: null,
    daemon: null,
    // The relay's controls (see startRelay); only with the relay option.
    get relay() {
      return relay;
    },
    // The daemon's environment: another kestrova started with it (the terminal UI) finds that
    // daemon and works through it.
    get env() {
      return daemonEnv;
    },
    async stopDaemon() {
      await panel.daemon?.stop();
      panel.daemon = null;
    },
    async startDaemon() {
      const d = WINDOWS
        ? start(WINE, [kestrova, 'daemon'], daemonEnv, 'daemon', () => shutDownWindowsDaemon(panel.configDir))
        : start(kestrova, ['daemon'], daemonEnv, 'daemon');
      try {
        const [, listens] = await d.waitFor(/kestrova daemon: web panel on http:\/\/\S+:(\d+) /, 30000);
        if (WINDOWS && Number(listens) !== port) {
          throw new Error(`the Windows daemon listens on ${listens}, not ${port}: it missed its configuration folder (is the Wine prefix leaving APPDATA to the environment? tools/windows/e2e-wine.sh makes it so)`);
        }
      } catch (e) {
        await d.stop();
        throw e;
      }
      panel.daemon = d;
    },
    async close() {
      await panel.browser?.close().catch(() => {});
      await panel.daemon?.stop();
      await relay?.close();
      await cloud.stop();
      await node?.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  let daemonEnv;
  try {
    await cloud.waitFor(/^devcloud: ready$/m, 20000);
    const vars = Object.fromEntries([...cloud.state.out.matchAll(/^([A-Z_]+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
    panel.appdata = vars.APPDATA;
    panel.configDir = path.join(vars.APPDATA, 'kestrova');
    daemonEnv = {
      ...process.env,
      KESTROVA_API_URL: vars.KESTROVA_API_URL,
      APPDATA: vars.APPDATA,
      HOME: vars.HOME,
      XDG_CONFIG_HOME: path.join(vars.HOME, '.config'),
      XDG_CACHE_HOME: path.join(vars.HOME, '.cache'),
      KV_NO_SERVICE: '1',
      KV_TEST_SCHEDULER: '/dev/null',
      // No test reaches the real modpack catalogue, update service or address echoes: this
      // address refuses at once. A name looked up outside can take seconds on a busy machine,
      // and the panel asks for the update state at every page load.
      KESTROVA_MODRINTH_API_URL: 'http://127.0.0.1:9',
      KESTROVA_VERSIONS_URL: 'http://127.0.0.1:9',
      KESTROVA_IP_ECHO_URLS: 'http://127.0.0.1:9',
      ...(vars.FARWIRE_API_BASE_URL ? { FARWIRE_API_BASE_URL: vars.FARWIRE_API_BASE_URL } : {}),
      ...(vars.KESTROVA_MOJANG_META_URL ? { KESTROVA_MOJANG_META_URL: vars.KESTROVA_MOJANG_META_URL } : {}),
      ...(vars.KESTROVA_BEDROCK_API_URL ? { KESTROVA_BEDROCK_API_URL: vars.KESTROVA_BEDROCK_API_URL } : {}),
      ...(vars.KESTROVA_BEDROCK_ARCHIVE_URL ? { KESTROVA_BEDROCK_ARCHIVE_URL: vars.KESTROVA_BEDROCK_ARCHIVE_URL } : {}),
      ...(vars.KESTROVA_DISCORD_API_URL ? { KESTROVA_DISCORD_API_URL: vars.KESTROVA_DISCORD_API_URL } : {}),
      ...(WINDOWS
        ? {
            ...WINE_ENV,
            // Wine gives its programs these folders of the prefix unless the prefix leaves them
            // to the environment, as e2e-wine.sh makes it.
            APPDATA: daemonPath(vars.APPDATA),
            USERPROFILE: daemonPath(vars.HOME),
            LOCALAPPDATA: daemonPath(path.join(vars.HOME, 'AppData', 'Local')),
            KV_TEST_SCHEDULER: 'NUL',
            ...(vars.FARWIRE_AGENT_TOKEN ? { KV_TEST_FARWIRE_TOKEN: vars.FARWIRE_AGENT_TOKEN } : {}),
          }
        : {}),
      ...(options.env || {}),
    };
    panel.serverId = Number(vars.SERVER_ID);
    if (vars.KESTROVA_DISCORD_API_URL) panel.discord = { url: vars.KESTROVA_DISCORD_API_URL, token: vars.DISCORD_BOT_TOKEN };
    await panel.startDaemon();
    if (options.relay) relay = await startRelay(port);
    panel.url = `http://127.0.0.1:${relay ? relay.port : port}`;
    panel.browser = await chromium.launch({ executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_FLAGS });
    // Every page asks for reduced motion, which the panel honours by ending its animations: drawn
    // in software, its pulsing and glowing indicators kept Chromium drawing frames for as long as a
    // page was open (about a fifth of its processor time). A test may still ask otherwise.
    const newContext = panel.browser.newContext.bind(panel.browser);
    panel.browser.newContext = (opts = {}) => newContext({ reducedMotion: 'reduce', ...opts });
  } catch (e) {
    await panel.close();
    throw e;
  }
  return panel;
}

// A clean stop of the Windows daemon, which takes no POSIX signal: the control channel's
// shutdown request, as `kestrova service stop` sends it.
async function shutDownWindowsDaemon(configDir) {
  const addr = JSON.parse(readFileSync(path.join(configDir, 'daemon-control.json'), 'utf8'));
  const r = await fetch(`${addr.url}/shutdown`, { method: 'POST', headers: { Authorization: `Bearer ${addr.secret}` }, signal: AbortSignal.timeout(5000) });
  if (r.status !== 204) throw new Error(`shutdown: ${r.status}`);
}

// Runs the Windows program `exe` under Wine in the prefix of the Windows daemons, with `env`;
// resolves with its exit code and output.
export function runUnderWine(exe, args, env = process.env, ms = 30000) {
  return new Promise((resolve) => {
    const child = spawn(WINE, [exe, ...args], { env: { ...env, ...WINE_ENV }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out: out.replaceAll('\r', ''), err: err.replaceAll('\r', '') });
    });
  });
}

// The Windows program `exe` under Wine with a pipe to its input (child.stdin), its output
// collected like the daemon's.
export function startUnderWine(exe, args, env = process.env) {
  return start(WINE, [exe, ...args], { ...env, ...WINE_ENV }, path.basename(exe), null, 'pipe');
}

export const WINE_BUILD = WINE_BUILD_DIR;

export async function signIn(page, url, who) {
  await page.goto(`${url}/`);
  await page.locator('#signin-email').fill(who.email);
  await page.locator('#signin-password').fill(who.password);
  await page.locator('#signin-submit').click();
  await page.locator('#shell').waitFor({ state: 'visible' });
}

// The elements that reach past the right edge of the window, as short descriptions; for
// saying which one makes a page wider than a phone's screen.
export async function overflowing(page) {
  return page.evaluate(() => {
    const out = [];
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        if (['auto', 'scroll', 'hidden', 'clip'].includes(getComputedStyle(p).overflowX)) return true;
      }
      return false;
    };
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= window.innerWidth + 0.5 || clipped(el)) continue;
      out.push(`${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} right=${Math.round(r.right)}`);
    }
    return out.slice(0, 12);
  });
}
