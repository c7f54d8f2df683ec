// Delays between attempts to reconnect: quick at first, then less often, never more than
// 15 seconds apart; a little jitter keeps many pages from knocking at the same moment.
const STEPS_MS = [500, 1000, 2000, 4000, 8000, 15000];

export function reconnectDelayMs(attempt, random = Math.random) {
  const i = Math.min(Math.max(0, Math.floor(Number(attempt) || 0)), STEPS_MS.length - 1);
  const jitter = 0.8 + 0.4 * random();
  return Math.round(STEPS_MS[i] * jitter);
}
