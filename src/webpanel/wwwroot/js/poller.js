// Runs `tick` and schedules the next run `intervalMs` after the previous one has finished, so
// there is never more than one request of a poll in flight. A tick that throws does not end
// the poll. Timers may be injected for tests.
export class Poller {
  constructor(tick, intervalMs, timers = {}) {
    this.tick = tick;
    this.intervalMs = intervalMs;
    this.setTimeout = timers.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this.clearTimeout = timers.clearTimeout || ((t) => clearTimeout(t));
    this.timer = null;
    this.generation = 0;
    this.active = false;
  }

  start({ immediate = true } = {}) {
    this.stop();
    this.active = true;
    const gen = this.generation;
    const run = async () => {
      this.timer = null;
      if (!this.active || gen !== this.generation) return;
      try {
        await this.tick();
      } catch {
        // The next turn tries again.
      }
      if (this.active && gen === this.generation) this.timer = this.setTimeout(run, this.intervalMs);
    };
    if (immediate) run();
    else this.timer = this.setTimeout(run, this.intervalMs);
  }

  stop() {
    this.active = false;
    this.generation++;
    if (this.timer !== null) this.clearTimeout(this.timer);
    this.timer = null;
  }
}
