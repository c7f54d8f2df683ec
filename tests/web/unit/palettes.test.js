import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { paletteFor } from '../../../src/webpanel/wwwroot/js/palette.js';

const dir = new URL('../../../src/webpanel/wwwroot/commands/', import.meta.url);
const TYPES = new Set(['text', 'player', 'number', 'enum', 'item']);

test('every palette file is well formed and reachable from a game', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  assert.deepEqual(files, [
    '7daystodie.json', 'ark.json', 'fivem.json', 'hytale.json', 'minecraft.json', 'minecraft_bedrock.json',
    'palworld.json', 'rust.json', 'source.json', 'terraria.json',
  ]);
  for (const file of files) {
    const name = file.replace(/\.json$/, '');
    const json = JSON.parse(readFileSync(new URL(file, dir), 'utf8'));
    assert.equal(json.game, name, file);
    assert.ok(Array.isArray(json.commands) && json.commands.length > 0, file);
    const seen = new Set();
    for (const cmd of json.commands) {
      const where = `${file}: ${cmd.name}`;
      assert.equal(typeof cmd.name, 'string', where);
      assert.ok(cmd.name.trim() !== '' && !/\s/.test(cmd.name), where);
      assert.ok(!seen.has(cmd.name.toLowerCase()), `${where} twice`);
      seen.add(cmd.name.toLowerCase());
      assert.equal(typeof cmd.desc, 'string', where);
      assert.ok(Array.isArray(cmd.args), where);
      if ('danger' in cmd) assert.equal(typeof cmd.danger, 'boolean', where);
      if ('aliases' in cmd) assert.ok(cmd.aliases.every((x) => typeof x === 'string'), where);
      for (const arg of cmd.args) {
        assert.ok(TYPES.has(arg.type), `${where} ${arg.name} ${arg.type}`);
        assert.equal(typeof arg.name, 'string', where);
        if (arg.type === 'enum') assert.ok(Array.isArray(arg.values) && arg.values.length > 0, where);
      }
    }
    assert.ok(paletteFor({ palette: name }) === name, `${name} is a name the page accepts`);
  }
});
