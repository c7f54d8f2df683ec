// The library's client: its options and the name of its ready event.
'use strict';

const { textOf } = require('./util');

// KESTROVA_DISCORD_API_URL names the REST base with its version ("https://discord.com/api/v10");
// the library wants the two apart.
function discordRestOptions(url) {
  let s = textOf(url).trim();
  while (s.endsWith('/')) s = s.slice(0, -1);
  if (!s) return null;
  const m = /^(.*)\/v(\d+)$/.exec(s);
  return m ? { api: m[1], version: m[2] } : { api: s };
}

function libraryVersion(lib) {
  return textOf(lib && lib.version) || '0';
}

// The ready event is "clientReady" from discord.js 14.22 on.
function readyEventName(lib) {
  const [major, minor] = libraryVersion(lib).split('.').map((n) => parseInt(n, 10) || 0);
  return major > 14 || (major === 14 && minor >= 22) ? 'clientReady' : 'ready';
}

// `env`: the process environment (the panel passes the Discord address through it).
function createClient(lib, env) {
  const intents = lib.GatewayIntentBits;
  const partials = lib.Partials;
  const clientOptions = {
    intents: [
      intents.Guilds,
      intents.GuildMembers,
      intents.GuildMessages,
      intents.GuildMessageReactions,
      intents.GuildVoiceStates,
    ],
    partials: [partials.Message, partials.Reaction, partials.Channel],
  };
  const rest = discordRestOptions(env.KESTROVA_DISCORD_API_URL);
  if (rest) clientOptions.rest = rest;
  return new lib.Client(clientOptions);
}

module.exports = { discordRestOptions, libraryVersion, readyEventName, createClient };
