// A Bedrock server's NetherNet single-port mode in the real panel, end to end with the stand-in
// cloud, the stand-in node and a stand-in Bedrock server: the owner turns the single public UDP
// port on in Config and the Port Forward tunnel on, starts the server, and server.properties
// carries the managed comment; a scripted player signals and then talks UDP through the node's
// public ports; turning the mode off and restarting gives the file back byte for byte and
// connects the stored tunnel without the adapter.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import { chmodSync, copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { ARTIFACTS, BUILD_DIR, OWNER, WINDOWS, WINE_BUILD, signIn, startPanel } from './harness.js';

const T = { timeout: 180000 };
// A documentation address: the node advertises it, while its ports listen on 127.0.0.1.
const PUBLIC_HOST = '203.0.113.7';
const UDP_LINE = 'server-udp-ports=19132\r\n';
const READY = 'Experimental NetherNet single-port adapter is ready.';
const EXISTING = 'Existing tunnel connected. The previous NetherNet configuration is in use';

// The stand-in Bedrock server's signalling endpoint and UDP socket, as a program of this build.
function startBedrock() {
  const program = path.join(BUILD_DIR, 'tests/support/fake_bedrock_server');
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${program}: ${why}\n${out}`));
    };
    const timer = setTimeout(() => fail('not ready'), 20000);
    child.on('error', (e) => fail(String(e)));
    child.on('exit', (code) => fail(`exited ${code}`));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^BEDROCK_HTTP_PORT=(\d+)$[\s\S]*^fake_bedrock_server: ready$/m.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({
        httpPort: Number(m[1]),
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done();
            child.on('exit', () => done());
            child.kill('SIGTERM');
          }),
      });
    });
  });
}

// One signalling request of a player to 127.0.0.1:port: {status, body} of the answer.
function join(port, id, offer) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let raw = Buffer.alloc(0);
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no answer to the join: ${raw.toString('latin1')}`));
    }, 15000);
    const finish = () => {
      const text = raw.toString('latin1');
      const head = text.indexOf('\r\n\r\n');
      if (head < 0) return false;
      const length = /\r\ncontent-length:\s*(\d+)/i.exec(text.slice(0, head));
      const body = raw.subarray(head + 4);
      if (length && body.length < Number(length[1])) return false;
      clearTimeout(timer);
      sock.destroy();
      resolve({ status: Number(text.slice(9, 12)), body: body.toString('utf8') });
      return true;
    };
    sock.on('connect', () => {
      sock.write(`POST /v1/join/${id} HTTP/1.1\r\nHost: play.example\r\nContent-Type: application/sdp\r\nContent-Length: ${Buffer.byteLength(offer)}\r\n\r\n${offer}`);
    });
    sock.on('data', (d) => {
      raw = Buffer.concat([raw, d]);
      finish();
    });
    sock.on('end', () => finish() || resolve({ status: 0, body: raw.toString('latin1') }));
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

function playerOffer(ufrag) {
  return (
    'v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' +
    'a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n' +
    'a=candidate:1 1 udp 2122260223 192.168.1.77 61000 typ host generation 0\r\n' +
    `a=ice-ufrag:${ufrag}\r\na=ice-pwd:player-ice-password-xyz\r\na=setup:actpass\r\na=mid:0\r\n` +
    'a=sctp-port:5000\r\n'
  );
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An ICE connectivity check as a browser sends it: a STUN Binding request with USERNAME
// "server:player", MESSAGE-INTEGRITY under the server's password and FINGERPRINT.
function stunCheck(serverUfrag, playerUfrag, password, txid) {
  const attr = (type, value) => {
    const out = Buffer.alloc(4 + value.length + ((4 - (value.length % 4)) % 4));
    out.writeUInt16BE(type, 0);
    out.writeUInt16BE(value.length, 2);
    value.copy(out, 4);
    return out;
  };
  const header = (length) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(0x0001, 0);
    h.writeUInt16BE(length, 2);
    h.writeUInt32BE(0x2112a442, 4);
    txid.copy(h, 8);
    return h;
  };
  const user = attr(0x0006, Buffer.from(`${serverUfrag}:${playerUfrag}`));
  const mac = crypto.createHmac('sha1', password).update(Buffer.concat([header(user.length + 24), user])).digest();
  const body = Buffer.concat([user, attr(0x0008, mac)]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE((crc32(Buffer.concat([header(body.length + 8), body])) ^ 0x5354554e) >>> 0);
  const all = Buffer.concat([body, attr(0x8028, crc)]);
  return Buffer.concat([header(all.length), all]);
}

// Sends `bytes` from the player's socket to 127.0.0.1:port until an answer arrives (the first
// datagram of a source may come before the node's session is up); the answer.
async function udpAsk(sock, port, bytes) {
  for (let i = 0; i < 40; i++) {
    const answer = new Promise((resolve) => {
      const timer = setTimeout(() => {
        sock.removeListener('message', on);
        resolve(null);
      }, 500);
      const on = (msg) => {
        clearTimeout(timer);
        sock.removeListener('message', on);
        resolve(msg);
      };
      sock.on('message', on);
    });
    sock.send(bytes, port, '127.0.0.1');
    const got = await answer;
    if (got) return got;
  }
  return null;
}

let bedrock;
let panel;
let properties;
let original;
let commented;
before(async () => {
  bedrock = await startBedrock();
  panel = await startPanel({ tunnel: true, game: 'minecraft_bedrock', gamePort: bedrock.httpPort, publicHost: PUBLIC_HOST });
  const folder = panel.serverFolder;
  // The installer's start script and a server program in its place: the stand-in game server
  // (under Bedrock's Windows name it greets as Bedrock does).
  if (WINDOWS) {
    writeFileSync(path.join(folder, 'start.bat'), '@echo off\r\nbedrock_server.exe\r\n');
    copyFileSync(path.join(WINE_BUILD, 'tests/fake_game_server.exe'), path.join(folder, 'bedrock_server.exe'));
  } else {
    writeFileSync(path.join(folder, 'start.sh'), '#!/bin/bash\nexport LD_LIBRARY_PATH=".:${LD_LIBRARY_PATH:-}"\nexec ./bedrock_server\n');
    chmodSync(path.join(folder, 'start.sh'), 0o755);
    const game = path.join(BUILD_DIR, 'tests/support/fake_game_server');
    writeFileSync(path.join(folder, 'bedrock_server'), `#!/bin/bash\nexec '${game}' --banner '[INFO] Server started.'\n`);
    chmodSync(path.join(folder, 'bedrock_server'), 0o755);
  }
  // The last line has no line break: the round trip keeps even that.
  original = `server-name=Demo\r\ntransport=nethernet\r\nserver-port=${bedrock.httpPort}\r\n${UDP_LINE}level-name=Bedrock level`;
  commented = original.replace(UDP_LINE, `# kestrova: dynamic NetherNet UDP | ${Buffer.from(UDP_LINE).toString('base64')}\r\n`);
  properties = path.join(folder, 'server.properties');
  writeFileSync(properties, original);
  // The mode starts off here, so that the owner is the one who turns it on.
  writeFileSync(path.join(folder, '.kestrova.json'), `{"server_id": ${panel.serverId}, "nethernet_single_public_port": false}`);
});
after(async () => {
  await panel?.close();
  await bedrock?.stop();
});

function singlePortSetting() {
  return JSON.parse(readFileSync(path.join(panel.serverFolder, '.kestrova.json'), 'utf8')).nethernet_single_public_port;
}

async function setSinglePort(page, on) {
  await page.goto(`${panel.url}/server/${panel.serverId}/config`);
  const box = page.locator('input[data-key="nethernet_single_public_port"]');
  await box.waitFor();
  assert.equal(await box.isChecked(), !on);
  await box.click();
  const source = page.locator('.cfg-source', { has: box });
  await source.locator('.cfg-status', { hasText: '✓ Saved' }).waitFor();
  assert.equal(singlePortSetting(), on);
}

test('single-port mode: on, a player through the node, off again byte for byte', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const player = dgram.createSocket('udp4');
  await new Promise((resolve) => player.bind(0, '127.0.0.1', resolve));
  try {
    await signIn(page, panel.url, OWNER);
    await setSinglePort(page, true);
    assert.equal(readFileSync(properties, 'utf8'), original);

    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    await page.locator('#tunnel-switch').click();
    await page.locator('.tunnel-state[data-state="on"]').waitFor({ timeout: 30000 });
    assert.equal((await page.locator('.tunnel-address code').textContent()).trim(), `${PUBLIC_HOST}:${panel.serverTunnelPort}`);

    // The start prepares the mode before the server runs; the console says so. (It waits for
    // the switch's own connector, which would otherwise replace the start's.)
    await page.goto(`${panel.url}/server/${panel.serverId}/console`);
    await page.locator('.console-out .line', { hasText: 'Local connector running.' }).waitFor({ timeout: 30000 });
    await page.locator('button[data-action="start"]').click();
    await page.locator('.console-out .line', { hasText: READY }).waitFor({ timeout: 60000 });
    await page.locator('.console-out .line', { hasText: '[INFO] Server started.' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('.console-out .line', { hasText: 'NetherNet automatic setup is unavailable' }).count(), 0);
    assert.equal(readFileSync(properties, 'utf8'), commented);

    // The player signals through the node's public TCP port and gets the node's address...
    const answer = await join(panel.serverTunnelPort, 'player-1', playerOffer('Pl4yer01'));
    assert.equal(answer.status, 200, answer.body);
    assert.ok(answer.body.includes(`a=candidate:farwire 1 UDP 2130706431 ${PUBLIC_HOST} ${panel.serverTunnelPort} typ host`), answer.body);
    const ufrag = /a=ice-ufrag:(\S+)/.exec(answer.body)?.[1];
    const pwd = /a=ice-pwd:(\S+)/.exec(answer.body)?.[1];
    assert.ok(ufrag && pwd, answer.body);

    // ...then its connectivity check and its datagrams reach the server through the public UDP
    // port, and the server's answers come back.
    const txid = crypto.randomBytes(12);
    const stun = await udpAsk(player, panel.serverTunnelPort, stunCheck(ufrag, 'Pl4yer01', pwd, txid));
    assert.ok(stun, 'no answer to the connectivity check');
    assert.equal(stun.readUInt16BE(0), 0x0101);
    assert.deepEqual(stun.subarray(8, 20), txid);
    const echo = await udpAsk(player, panel.serverTunnelPort, Buffer.from('ping'));
    assert.equal(echo?.toString(), 'echo:ping');

    // Off again: the next start gives the file back as it was and the stored tunnel runs
    // without the adapter, so a join reaches the server's own signalling unchanged.
    await setSinglePort(page, false);
    await page.goto(`${panel.url}/server/${panel.serverId}/console`);
    await page.locator('.console-out .line', { hasText: READY }).waitFor();
    await page.locator('button[data-action="restart"]').click();
    await page.locator('.console-out .line', { hasText: EXISTING }).waitFor({ timeout: 60000 });
    await page.locator('button[data-action="restart"]:not(.busy)').waitFor({ timeout: 45000 });
    assert.deepEqual(readFileSync(properties), Buffer.from(original));
    const plain = await join(panel.serverTunnelPort, 'player-2', playerOffer('Pl4yer02'));
    assert.equal(plain.status, 200, plain.body);
    assert.ok(!plain.body.includes('a=candidate:farwire'), plain.body);

    await page.locator('button[data-action="stop"]').click();
    await page.locator('.ws-head .badge-off').waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'bedrock-single-port.png') }).catch(() => {});
    throw e;
  } finally {
    player.close();
    await context.close();
  }
});
