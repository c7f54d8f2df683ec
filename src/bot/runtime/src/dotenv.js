// The bot folder's .env file, which holds the token.
'use strict';

const fs = require('fs');
const { textOf } = require('./util');

// KEY=value lines of a .env file; blanks around the name and the equals sign are dropped, the
// rest of the line is the value as written.
function parseDotEnv(text) {
  const out = [];
  for (const line of textOf(text).split(/\r?\n/)) {
    const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/.exec(line);
    if (m) out.push([m[1], m[2]]);
  }
  return out;
}

// Variables already in the environment win over the file.
function loadDotEnv(file, env) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return;
  }
  for (const [name, value] of parseDotEnv(text)) {
    if (!Object.prototype.hasOwnProperty.call(env, name)) env[name] = value;
  }
}

module.exports = { parseDotEnv, loadDotEnv };
