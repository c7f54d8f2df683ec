// Kestrova Discord bot runtime. KV_BOT_RUNTIME v15
//
// Kestrova writes this file into every bot folder and starts it with `node bot.js`. It logs in
// with the token from .env, serves what bot-config.json asks for (the web panel saves it; a save
// is picked up by itself), keeps its own data in bot-state.json, and prints every line with the
// "[Kestrova] " prefix, which the server console shows. Kestrova writes its own runtime over
// this file when the tag above is missing or older.
//
// The file is joined from the runtime's modules when Kestrova is built; each module below keeps
// its own scope and reaches the others only through the require it is given.
'use strict';

const kvModules = new Map();

function kvDefine(name, factory) {
  kvModules.set(name, { factory, module: null });
}

// "./name" is a module of this file; any other name is Node.js's own (fs, path, discord.js).
function kvRequire(name) {
  if (!name.startsWith('./')) return require(name);
  const key = name.slice(2).replace(/\.js$/, '');
  const entry = kvModules.get(key);
  if (!entry) throw new Error("Cannot find module '" + name + "' in bot.js");
  if (!entry.module) {
    entry.module = { exports: {} };
    entry.factory.call(entry.module.exports, entry.module, entry.module.exports, kvRequire);
  }
  return entry.module.exports;
}
