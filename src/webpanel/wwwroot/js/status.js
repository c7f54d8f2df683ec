// The running state the page believes. A single poll may catch a server between two states
// (or a stale answer), so a change is believed only when two polls in a row report it;
// while a power action is pending, one report is enough.
export class RunningBelief {
  constructor(initial = false) {
    this.value = !!initial;
    this.candidate = null;
  }

  // One poll's report; gives the believed state.
  report(running, { pending = false } = {}) {
    const r = !!running;
    if (r === this.value) {
      this.candidate = null;
    } else if (pending || this.candidate === r) {
      this.value = r;
      this.candidate = null;
    } else {
      this.candidate = r;
    }
    return this.value;
  }

  // A state taken at once, without waiting for a second report.
  set(running) {
    this.value = !!running;
    this.candidate = null;
    return this.value;
  }
}
