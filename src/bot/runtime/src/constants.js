// Names and values that more than one part of the runtime shares.
'use strict';

// Keep equal to the tag in the header comment of the joined bot.js, which the program reads.
const RUNTIME_VERSION = 15;
const PREFIX = '[Kestrova] ';
const CONFIG_FILE = 'bot-config.json';
const STATE_FILE = 'bot-state.json';
const DEFAULT_COLOR = '#5865F2';
const EPHEMERAL_FLAG = 64;

module.exports = { RUNTIME_VERSION, PREFIX, CONFIG_FILE, STATE_FILE, DEFAULT_COLOR, EPHEMERAL_FLAG };
