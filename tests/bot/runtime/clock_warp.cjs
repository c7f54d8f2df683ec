// Loaded with --require into the bot of the end-to-end test. SIGUSR2 moves the clock two minutes
// on and the giveaway tick runs every 200 ms, so a one-minute giveaway ends within the test.
'use strict';

const realNow = Date.now;
let offset = 0;
Date.now = () => realNow() + offset;
process.on('SIGUSR2', () => {
  offset += 120000;
});

const realSetInterval = global.setInterval;
global.setInterval = (fn, ms, ...args) => realSetInterval(fn, ms === 15000 ? 200 : ms, ...args);
