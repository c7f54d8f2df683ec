// Start-up of the bot: the token, the library, the runtime and the login. The joined bot.js
// runs main with its own folder when Node.js starts it.
'use strict';

const path = require('path');
const { slashName } = require('./commands');
const { PREFIX, RUNTIME_VERSION } = require('./constants');
const { loadDotEnv, parseDotEnv } = require('./dotenv');
const { discordRestOptions, readyEventName } = require('./gateway');
const { createRuntime } = require('./runtime');
const { emojiForBuilder } = require('./tickets');
const { errorText } = require('./util');

const DEVELOPER_PORTAL = 'https://discord.com/developers';

// `dir`: the bot folder, which holds .env, the configuration and the state.
function main(dir) {
  loadDotEnv(path.join(dir, '.env'), process.env);
  const token = process.env.DISCORD_BOT_TOKEN;
  if (!token) {
    console.error(PREFIX + 'DISCORD_BOT_TOKEN missing in .env');
    process.exit(1);
  }
  // Loaded only now, so that a missing token is reported even before npm has run.
  const lib = require('discord.js');
  const runtime = createRuntime({ dir, lib });
  runtime.loadConfig(false);
  runtime.loadState();
  runtime.watchConfig();
  const client = runtime.createClient(process.env);
  runtime.attach(client);
  client.login(token).catch((err) => {
    console.error(PREFIX + 'Login failed: ' + errorText(err));
    console.error(PREFIX + 'Check the bot token in the .env file — and make sure');
    console.error(PREFIX + 'SERVER MEMBERS intent is enabled at');
    console.error(PREFIX + DEVELOPER_PORTAL + ' → your app → Bot → Privileged Gateway Intents.');
    process.exit(1);
  });
}

module.exports = {
  RUNTIME_VERSION,
  createRuntime,
  parseDotEnv,
  loadDotEnv,
  slashName,
  emojiForBuilder,
  discordRestOptions,
  readyEventName,
  main,
};
