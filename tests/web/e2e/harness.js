// Starts what a browser test needs: the local stand-in cloud (devcloud), a kestrova daemon
// pointed at it in a temporary configuration folder, and headless Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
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

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A child whose output is collected; waitFor resolves when a line matches.
function start(program, args, env, name) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
      const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
      child.on('exit', () => {
        clearTimeout(kill);
        resolve();
      });
      child.kill('SIGTERM');
    });
  return { child, state, waitFor, stop };
}

export async function startPanel() {
  const kestrova = path.join(BUILD_DIR, 'src/cli/kestrova');
  const devcloud = path.join(BUILD_DIR, 'tools/devcloud');
  for (const p of [kestrova, devcloud]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: build it first`);
  }
  mkdirSync(ARTIFACTS, { recursive: true });
  const root = mkdtempSync(path.join(os.tmpdir(), 'kv-web-'));
  const port = await freePort();
  const cloud = start(
    devcloud,
    ['--root', root, '--panel-port', String(port), '--owner-email', OWNER.email, '--owner-password', OWNER.password, '--user-email', FRIEND.email, '--user-password', FRIEND.password],
    process.env,
    'devcloud',
  );
  await cloud.waitFor(/^devcloud: ready$/m, 20000);
  const vars = Object.fromEntries([...cloud.state.out.matchAll(/^([A-Z_]+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
  const daemon = start(
    kestrova,
    ['daemon'],
    {
      ...process.env,
      KESTROVA_API_URL: vars.KESTROVA_API_URL,
      APPDATA: vars.APPDATA,
      HOME: vars.HOME,
      XDG_CONFIG_HOME: path.join(vars.HOME, '.config'),
      XDG_CACHE_HOME: path.join(vars.HOME, '.cache'),
      KV_NO_SERVICE: '1',
      KV_TEST_SCHEDULER: '/dev/null',
    },
    'daemon',
  );
  await daemon.waitFor(/kestrova daemon: web panel on http:\/\/\S+:(\d+) /, 30000);
  const browser = await chromium.launch({ executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_FLAGS });
  return {
    url: `http://127.0.0.1:${port}`,
    serverId: Number(vars.SERVER_ID),
    browser,
    daemon,
    async close() {
      await browser.close().catch(() => {});
      await daemon.stop();
      await cloud.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function signIn(page, url, who) {
  await page.goto(`${url}/`);
  await page.locator('#signin-email').fill(who.email);
  await page.locator('#signin-password').fill(who.password);
  await page.locator('#signin-submit').click();
  await page.locator('#shell').waitFor({ state: 'visible' });
}
