// The bot's presence, its "About Me" text and its avatar, as the configuration's branding asks.
'use strict';

const { cut, objectOr, textOf } = require('./util');

const DEFAULT_AVATAR_URL = 'https://kestrova.com/assets/kestrova-logo-512.png';

// `conn`: { client, ready } of the gateway connection; `store`: see state.js; `tasks`: see
// tasks.js; `log`: see log.js.
function createBranding({ lib, config, store, conn, tasks, log }) {
  const { state, saveState } = store;
  const { say, fail } = log;

  function applyPresence() {
    if (!conn.ready || !config.trusted) return;
    try {
      const status = objectOr(config.branding().status);
      const types = lib.ActivityType || {};
      const byName = {
        playing: types.Playing ?? 0,
        streaming: types.Streaming ?? 1,
        listening: types.Listening ?? 2,
        watching: types.Watching ?? 3,
        competing: types.Competing ?? 5,
      };
      let activity;
      if (status.text) {
        const known = Object.prototype.hasOwnProperty.call(byName, status.type);
        activity = { name: cut(status.text, 128), type: known ? byName[status.type] : byName.playing };
        if (status.type === 'streaming' && status.url) activity.url = textOf(status.url);
      } else {
        activity = { name: 'Kestrova', type: byName.playing };
      }
      conn.client.user.setPresence({ activities: [activity], status: 'online' });
    } catch (err) {
      fail('presence failed:', err);
    }
  }

  function ensureAbout() {
    return tasks.serial('about', async () => {
      if (!conn.ready || !config.trusted) return;
      const app = conn.client.application;
      if (!app || typeof app.edit !== 'function') return;
      const wanted = cut(textOf(config.branding().aboutMe), 400);
      if (wanted === state.appliedAbout) return;
      try {
        await app.edit({ description: wanted });
        state.appliedAbout = wanted;
        saveState();
        say('Bot About Me updated.');
      } catch (err) {
        fail('About Me update failed:', err);
      }
    });
  }

  function ensureAvatar() {
    return tasks.serial('avatar', async () => {
      if (!conn.ready || !config.trusted) return;
      const wanted = textOf(config.branding().avatarUrl).trim() || DEFAULT_AVATAR_URL;
      if (wanted === state.appliedAvatar) return;
      try {
        await conn.client.user.setAvatar(wanted);
        state.appliedAvatar = wanted;
        saveState();
        say('Bot avatar updated.');
      } catch (err) {
        fail('Avatar update failed:', err);
      }
    });
  }

  return { applyPresence, ensureAbout, ensureAvatar };
}

module.exports = { createBranding, DEFAULT_AVATAR_URL };
