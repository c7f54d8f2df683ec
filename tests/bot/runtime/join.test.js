// bot.js as the build joins it from the runtime's modules: one file that runs with `node bot.js`,
// each module in its own scope.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { joinRuntime, loadBot, moduleDir, runtimeModule, tempDir } from './harness.js';

const modules = () => fs.readdirSync(moduleDir).filter((f) => f.endsWith('.js')).sort();

test('the joined file carries the runtime tag of its version in its header and every module as written', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'bot.js');
  joinRuntime(file);
  const text = fs.readFileSync(file, 'utf8');
  const { RUNTIME_VERSION } = runtimeModule('constants');
  assert.equal(RUNTIME_VERSION, 15);
  // The program reads the first tag of the file.
  assert.match(text.split('\n')[0], new RegExp('^// .*KV_BOT_RUNTIME v' + RUNTIME_VERSION + '$'));
  let from = 0;
  for (const f of modules()) {
    const wrapped = "kvDefine('" + f.slice(0, -3) + "', function (module, exports, require) {\n" +
        fs.readFileSync(path.join(moduleDir, f), 'utf8');
    const at = text.indexOf(wrapped, from);
    assert.ok(at >= 0, f + ' is missing or out of order');
    from = at + wrapped.length;
  }
  assert.ok(modules().length >= 10);
});

test('the joined file loads without discord.js and exports what the entry module exports', (t) => {
  const dir = tempDir(t);
  joinRuntime(path.join(dir, 'bot.js'));
  // No node_modules here: the library is loaded only once a token is there.
  const joined = loadBot(dir);
  const main = runtimeModule('main');
  assert.deepEqual(Object.keys(joined), Object.keys(main));
  assert.equal(joined.RUNTIME_VERSION, 15);
  assert.equal(joined.slashName('  Server Info! '), 'server-info');
  const own = Object.keys(joined.createRuntime({ dir }));
  assert.deepEqual(own, Object.keys(main.createRuntime({ dir })));
  const run = spawnSync(process.execPath, ['-e', 'require("./bot.js"); console.log(Object.keys(require.cache).length)'], {
    cwd: dir,
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '1');
});

test('modules keep their own scope, reach each other by name and start only when run', (t) => {
  const src = tempDir(t);
  // Both declare `name`: joined without a scope of their own the file would not even parse.
  fs.writeFileSync(path.join(src, 'a_entry.js'), [
    "'use strict';",
    "const name = 'a';",
    "const b = require('./b');",
    "const again = require('./b.js');",
    'module.exports = {',
    '  same: b === again,',
    '  names: name + b.name,',
    '  self: this === module.exports || this === exports,',
    "  main: (dir) => console.log('main ' + dir + ' ' + b.loads),",
    "  missing: () => require('./nope'),",
    '};',
  ].join('\n'));
  fs.writeFileSync(path.join(src, 'b.js'), "'use strict';\nconst name = 'b';\nexports.name = name;\nexports.loads = (globalThis.kvLoads = (globalThis.kvLoads || 0) + 1);");
  const dir = tempDir(t);
  joinRuntime(path.join(dir, 'bot.js'), { dir: src, entry: 'a_entry' });
  const joined = loadBot(dir);
  assert.equal(joined.same, true);
  assert.equal(joined.names, 'ab');
  assert.equal(joined.self, true);
  assert.throws(() => joined.missing(), /Cannot find module '\.\/nope' in bot\.js/);
  const out = execFileSync(process.execPath, ['bot.js'], { cwd: dir, encoding: 'utf8' });
  assert.equal(out, 'main ' + fs.realpathSync(dir) + ' 1\n');
});

test('a module whose name cannot be a key of the file stops the join', (t) => {
  const src = tempDir(t);
  fs.writeFileSync(path.join(src, "it's.js"), 'module.exports = {};\n');
  const out = path.join(tempDir(t), 'bot.js');
  assert.throws(() => joinRuntime(out, { dir: src, entry: "it's" }), /bot runtime module it's\.js: the name must be/);
  assert.equal(fs.existsSync(out), false);
});

test('every module loads on its own and adds no global', () => {
  const check = [
    'const before = new Set(Object.getOwnPropertyNames(globalThis));',
    'require(process.argv[1]);',
    'const added = Object.getOwnPropertyNames(globalThis).filter((k) => !before.has(k));',
    'if (added.length) throw new Error("globals: " + added.join(", "));',
  ].join('\n');
  for (const f of modules()) {
    const run = spawnSync(process.execPath, ['-e', check, path.join(moduleDir, f)], { encoding: 'utf8' });
    assert.equal(run.status, 0, f + ': ' + run.stderr);
  }
});
