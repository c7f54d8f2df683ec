// bot-state.json, the bot's own data, which only this process writes.
'use strict';

const path = require('path');
const { STATE_FILE } = require('./constants');
const { isObject } = require('./util');

// `dir`: the bot folder; `files`: fs or the tests' stand-in. `state` stays the same object for
// the life of the runtime; its keys change.
function createStateStore({ dir, files }) {
  const state = { giveaways: [], tempChannels: [], ticketCount: 0, processedGiveaways: [] };

  function loadState() {
    try {
      const parsed = JSON.parse(files.readFileSync(path.join(dir, STATE_FILE), 'utf8'));
      if (isObject(parsed)) Object.assign(state, parsed);
    } catch {
      // An unreadable state file counts as empty.
    }
    for (const key of ['giveaways', 'tempChannels', 'processedGiveaways']) {
      if (!Array.isArray(state[key])) state[key] = [];
    }
  }

  // Written beside the file and renamed over it, so that neither a crash nor the panel reading
  // at the same moment ever sees half a file (a lost file would post every giveaway again).
  function saveState() {
    const file = path.join(dir, STATE_FILE);
    const temp = path.join(dir, '.kvtmp-' + STATE_FILE);
    const text = JSON.stringify(state, null, 2);
    try {
      files.writeFileSync(temp, text);
      files.renameSync(temp, file);
    } catch {
      try {
        files.writeFileSync(file, text);
      } catch {
        // The next change saves again.
      }
      try {
        files.unlinkSync(temp);
      } catch {
        // Already gone.
      }
    }
  }

  return { state, loadState, saveState };
}

module.exports = { createStateStore };
