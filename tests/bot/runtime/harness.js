// The runtime's modules for the tests, and bot folders for the end-to-end ones: bot.js joined
// from the modules as the build joins it, beside the package manifest that the program writes,
// so that Node.js loads it the way an installed bot does.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const runtimeDir = path.join(repoRoot, 'src', 'bot', 'runtime');
export const moduleDir = path.join(runtimeDir, 'src');

const requireHere = createRequire(import.meta.url);

// One module of the runtime, straight from the source tree.
export function runtimeModule(name) {
  return requireHere(path.join(moduleDir, name + '.js'));
}

// Writes bot.js to `out` with the build's own join script; `dir` and `entry` name other modules
// to join than the runtime's.
export function joinRuntime(out, { dir = moduleDir, entry = 'main' } = {}) {
  return execFileSync('cmake', [
    '-DHEADER=' + path.join(runtimeDir, 'header.js'),
    '-DDIR=' + dir,
    '-DENTRY=' + entry,
    '-DOUT=' + out,
    '-P',
    path.join(repoRoot, 'cmake', 'bot_runtime.cmake'),
  ], { stdio: 'pipe' });
}

const manifest =
  JSON.stringify(
    {
      name: 'kestrova-discord-bot',
      version: '1.0.0',
      private: true,
      main: 'bot.js',
      scripts: { start: 'node bot.js' },
      dependencies: { 'discord.js': '^14.22.0' },
    },
    null,
    2,
  ) + '\n';

export function tempDir(t, prefix = 'kv-bot-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 }));
  return dir;
}

// A bot folder as the installer leaves it; node_modules is the repository's own.
export function makeBotFolder(t) {
  const dir = tempDir(t);
  joinRuntime(path.join(dir, 'bot.js'));
  fs.writeFileSync(path.join(dir, 'package.json'), manifest);
  fs.symlinkSync(path.join(repoRoot, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  return dir;
}

// The runtime module, loaded from a bot folder (the repository's package.json says ES modules).
export function loadBot(dir) {
  return createRequire(path.join(dir, 'bot.js'))('./bot.js');
}

export const discord = requireHere('discord.js');
