// The runtime of one bot folder: its parts joined to the client's events, the start-up tasks
// and the hot reload of the configuration.
'use strict';

const fs = require('fs');
const { createBranding } = require('./branding');
const { createCommands, slashName } = require('./commands');
const { createConfig } = require('./config');
const { CONFIG_FILE, RUNTIME_VERSION } = require('./constants');
const gateway = require('./gateway');
const { createGiveaways } = require('./giveaways');
const { createLog } = require('./log');
const { createMessages } = require('./messages');
const { createReactionRoles } = require('./reaction_roles');
const { createStateStore } = require('./state');
const { createTasks } = require('./tasks');
const { createTempChannels } = require('./temp_channels');
const { createTickets, emojiForBuilder } = require('./tickets');
const { textOf } = require('./util');
const { createWelcome } = require('./welcome');

const RELOAD_DELAY_MS = 400;
const GIVEAWAY_TICK_MS = 15000;

// `options`: dir (the bot folder), lib (discord.js), log (prints one line), now, timers, random
// and fs (the tests replace them).
function createRuntime(options) {
  const dir = options.dir;
  const lib = options.lib || {};
  const print = options.log || ((line) => console.log(line));
  const now = options.now || (() => Date.now());
  const random = options.random || Math.random;
  const timers = options.timers || {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
  };
  const files = options.fs || fs;

  const log = createLog(print);
  const { say, fail } = log;
  const tasks = createTasks(fail);
  const { spawn } = tasks;
  // The library's client, and whether it has become ready; every part reads them when it runs.
  const conn = { client: null, ready: false };
  const config = createConfig({ dir, files, say });
  const store = createStateStore({ dir, files });
  const messages = createMessages({ lib, config, now, fail });
  const branding = createBranding({ lib, config, store, conn, tasks, log });
  const commands = createCommands({ config, conn, tasks, log, messages });
  const welcome = createWelcome({ config, messages, log });
  const reactionRoles = createReactionRoles({ config, messages, log });
  const tickets = createTickets({ lib, config, store, conn, messages, timers });
  const tempChannels = createTempChannels({ lib, config, store, messages, log });
  const giveaways = createGiveaways({ config, store, conn, messages, log, now, random });

  let reloadTimer = null;
  let tickTimer = null;
  let watcher = null;

  async function onInteraction(interaction) {
    try {
      const id = textOf(interaction.customId);
      const is = (kind) => typeof interaction[kind] === 'function' && interaction[kind]();
      const button = is('isButton');
      const menu = is('isStringSelectMenu');
      if (is('isChatInputCommand')) await commands.onSlashCommand(interaction);
      else if (menu && id.startsWith('kv_rr_')) await reactionRoles.onRoleMenu(interaction);
      else if ((button && id === 'kv_ticket_open') || (menu && id === 'kv_ticket_menu')) await tickets.onTicketOpen(interaction);
      else if (is('isModalSubmit') && id === 'kv_ticket_form') await tickets.onTicketForm(interaction);
      else if (button && id === 'kv_ticket_close') await tickets.onTicketClose(interaction);
      else if (button && id.startsWith('kv_gw_')) await giveaways.onGiveawayEnter(interaction);
    } catch (err) {
      fail('interaction failed:', err);
    }
  }

  function onReady(readyClient) {
    if (conn.ready) return;
    conn.client = readyClient;
    conn.ready = true;
    say('Bot online as ' + conn.client.user.tag);
    say('Serving ' + conn.client.guilds.cache.size + ' server(s) — runtime v' + RUNTIME_VERSION);
    spawn(commands.syncSlashCommands);
    spawn(branding.ensureAvatar);
    spawn(branding.applyPresence);
    spawn(branding.ensureAbout);
    spawn(giveaways.processGiveawayQueue);
    spawn(giveaways.processGiveawayCancels);
    tickTimer = timers.setInterval(() => spawn(giveaways.tickGiveaways, 'giveaway end failed:'), GIVEAWAY_TICK_MS);
  }

  function onGuildJoined() {
    commands.forgetSignature();
    spawn(commands.syncSlashCommands);
  }

  async function reload() {
    if (!config.loadConfig(true)) return;
    spawn(commands.syncSlashCommands);
    spawn(giveaways.processGiveawayQueue);
    spawn(giveaways.processGiveawayCancels);
    spawn(branding.ensureAvatar);
    spawn(branding.applyPresence);
    spawn(branding.ensureAbout);
    say('Config reloaded.');
  }

  // One save of the panel raises several change events; the reload waits for the last.
  function onConfigFileEvent(filename) {
    if (textOf(filename) !== CONFIG_FILE) return;
    if (reloadTimer !== null) timers.clearTimeout(reloadTimer);
    reloadTimer = timers.setTimeout(() => {
      reloadTimer = null;
      spawn(reload, 'reload failed:');
    }, RELOAD_DELAY_MS);
  }

  function watchConfig() {
    try {
      watcher = files.watch(dir, (event, filename) => onConfigFileEvent(filename));
      watcher.on('error', () => {});
    } catch {
      watcher = null;
    }
  }

  function attach(c) {
    conn.client = c;
    c.once(gateway.readyEventName(lib), onReady);
    c.on('guildCreate', onGuildJoined);
    c.on('guildMemberAdd', welcome.onMemberAdd);
    c.on('guildMemberRemove', welcome.onMemberRemove);
    c.on('messageReactionAdd', (reaction, user) => reactionRoles.onReaction(reaction, user, true));
    c.on('messageReactionRemove', (reaction, user) => reactionRoles.onReaction(reaction, user, false));
    c.on('interactionCreate', onInteraction);
    c.on('voiceStateUpdate', tempChannels.onVoiceState);
    // Without a listener the library would end the process on a connection error.
    c.on('error', (err) => fail('client error:', err));
  }

  function stop() {
    if (watcher) watcher.close();
    watcher = null;
    if (reloadTimer !== null) timers.clearTimeout(reloadTimer);
    reloadTimer = null;
    if (tickTimer !== null) timers.clearInterval(tickTimer);
    tickTimer = null;
  }

  return {
    get cfg() {
      return config.current;
    },
    get state() {
      return store.state;
    },
    get client() {
      return conn.client;
    },
    set client(c) {
      conn.client = c;
    },
    loadConfig: config.loadConfig,
    loadState: store.loadState,
    saveState: store.saveState,
    vars: messages.vars,
    buildMessage: messages.buildMessage,
    sendTo: messages.sendTo,
    brandFooter: messages.brandFooter,
    applyPresence: branding.applyPresence,
    ensureAbout: branding.ensureAbout,
    ensureAvatar: branding.ensureAvatar,
    slashName,
    commandList: commands.commandList,
    syncSlashCommands: commands.syncSlashCommands,
    findPanelByMessage: reactionRoles.findPanelByMessage,
    pairForReaction: reactionRoles.pairForReaction,
    applyReactionRole: reactionRoles.applyReactionRole,
    emojiForBuilder,
    buildTicketFormModal: tickets.buildTicketFormModal,
    readFormAnswer: tickets.readFormAnswer,
    safeTextValue: tickets.safeTextValue,
    openTicket: tickets.openTicket,
    processGiveawayQueue: giveaways.processGiveawayQueue,
    processGiveawayCancels: giveaways.processGiveawayCancels,
    announceWinners: giveaways.announceWinners,
    tickGiveaways: giveaways.tickGiveaways,
    onReady,
    onGuildJoined,
    onMemberAdd: welcome.onMemberAdd,
    onMemberRemove: welcome.onMemberRemove,
    onReaction: reactionRoles.onReaction,
    onInteraction,
    onVoiceState: tempChannels.onVoiceState,
    reload,
    onConfigFileEvent,
    watchConfig,
    createClient: (env) => gateway.createClient(lib, env),
    attach,
    stop,
  };
}

module.exports = { createRuntime };
