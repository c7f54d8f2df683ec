// bot-config.json, which the web panel writes and the runtime only reads.
'use strict';

const path = require('path');
const { CONFIG_FILE } = require('./constants');
const { errorText, isObject, objectOr } = require('./util');

// `dir`: the bot folder; `files`: fs or the tests' stand-in; `say`: prints a line.
function createConfig({ dir, files, say }) {
  let cfg = { modules: {} };
  // False while the configuration in use came from a file that could not be read: nothing the
  // configuration sets on Discord (commands, avatar, description, presence) is touched then.
  let cfgTrusted = true;

  function configFailed(reloading, why) {
    if (reloading) {
      say('Could not read ' + CONFIG_FILE + ' (' + why + '); keeping the last good configuration.');
    } else {
      cfg = { modules: {} };
      cfgTrusted = false;
      say('Could not read ' + CONFIG_FILE + ' (' + why + '); slash commands and branding stay as they are ' +
          'until it can be read.');
    }
    return false;
  }

  // At start a missing file is an empty configuration; a file that cannot be read, is empty or
  // holds no JSON object never replaces the configuration in use.
  function loadConfig(reloading) {
    let text;
    try {
      text = files.readFileSync(path.join(dir, CONFIG_FILE), 'utf8');
    } catch (err) {
      if (err && err.code === 'ENOENT' && !reloading) {
        cfg = { modules: {} };
        cfgTrusted = true;
        return true;
      }
      return configFailed(reloading, err && err.code === 'ENOENT' ? 'the file is missing' : errorText(err));
    }
    if (!text.trim()) return configFailed(reloading, 'the file is empty');
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      return configFailed(reloading, errorText(err));
    }
    if (!isObject(parsed)) return configFailed(reloading, 'it holds no JSON object');
    if (!isObject(parsed.modules)) parsed.modules = {};
    cfg = parsed;
    cfgTrusted = true;
    return true;
  }

  return {
    get current() {
      return cfg;
    },
    get trusted() {
      return cfgTrusted;
    },
    loadConfig,
    // A missing module reads as an empty one, so that every key takes its default.
    mod: (name) => objectOr(cfg.modules[name]),
    branding: () => objectOr(cfg.branding),
  };
}

module.exports = { createConfig };
