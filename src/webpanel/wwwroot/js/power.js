// The power buttons. Start and stop post their action; restart is done by the page: it posts
// "stop" and, once the server is seen stopped, "start". A button spins until the server
// reaches the state it asked for. A start is given 30 seconds; a stop is given as long as the
// program itself waits for the game before it ends the process, and a little more.
//
// The owner feeds every status reading in through observe(); readings that arrive while a
// request is in flight are ignored, the next reading after the reply decides.
export const START_LIMIT_MS = 30000;

// How long the program lets a game stop on its own before it ends the process: the server's
// reply for the server says (60 seconds when it does not).
export function stopGraceMs(detail) {
  const ms = Number(detail?.stopGraceMs);
  return ms > 0 ? ms : 60000;
}

// The wait for a stop: the grace period, the forced end after it and two status polls.
export function stopLimitMs(detail) {
  return stopGraceMs(detail) + 15000;
}

export class PowerController {
  constructor(hooks) {
    this.post = hooks.post; // (action) => Promise<{ok, status, body}>
    this.onChange = hooks.onChange || (() => {}); // (pending | null)
    this.onError = hooks.onError || (() => {}); // (reply)
    this.onSend = hooks.onSend || (() => {}); // (action) just before it is posted
    this.onStarted = hooks.onStarted || (() => {}); // a start request succeeded
    this.onSuccess = hooks.onSuccess || (() => {}); // any request succeeded
    this.onGiveUp = hooks.onGiveUp || (() => {}); // ({action, phase, ms}) the state never came
    this.setTimeout = hooks.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this.clearTimeout = hooks.clearTimeout || ((t) => clearTimeout(t));
    this.startLimitMs = hooks.startLimitMs ?? START_LIMIT_MS;
    this.stopLimitMs = hooks.stopLimitMs ?? stopLimitMs(null);
    this.pending = null; // {action, phase, want, inFlight}
    this.timer = null;
    this.closed = false;
  }

  isPending() {
    return this.pending !== null;
  }

  // action: "start", "stop" or "restart". Ignored while another action is pending.
  run(action) {
    if (this.closed || this.pending) return false;
    if (action === 'restart') {
      this.pending = { action, phase: 'stop', want: false, inFlight: false };
    } else if (action === 'start' || action === 'stop') {
      this.pending = { action, phase: action, want: action === 'start', inFlight: false };
    } else {
      return false;
    }
    this.onChange(this.view());
    this.send(this.pending);
    return true;
  }

  // A reading of the server's running state.
  observe(running) {
    const p = this.pending;
    if (!p || p.inFlight || !!running !== p.want) return;
    if (p.action === 'restart' && p.phase === 'stop') {
      p.phase = 'start';
      p.want = true;
      this.onChange(this.view());
      this.send(p);
      return;
    }
    this.finish();
  }

  // The page left the server: forget the pending action.
  close() {
    this.closed = true;
    this.finish(false);
  }

  view() {
    return this.pending ? { action: this.pending.action, phase: this.pending.phase } : null;
  }

  async send(p) {
    this.stopTimer();
    p.inFlight = true;
    this.onSend(p.phase);
    const reply = await this.post(p.phase);
    if (this.pending !== p) return;
    p.inFlight = false;
    if (!reply || !reply.ok) {
      this.finish();
      this.onError(reply);
      return;
    }
    if (p.phase === 'start') this.onStarted();
    this.onSuccess();
    const ms = p.phase === 'stop' ? this.stopLimitMs : this.startLimitMs;
    this.timer = this.setTimeout(() => {
      this.timer = null;
      if (this.pending !== p) return;
      const gaveUp = { action: p.action, phase: p.phase, ms };
      this.finish();
      this.onGiveUp(gaveUp);
    }, ms);
  }

  stopTimer() {
    if (this.timer !== null) this.clearTimeout(this.timer);
    this.timer = null;
  }

  finish(notify = true) {
    this.stopTimer();
    const had = this.pending !== null;
    this.pending = null;
    if (had && notify) this.onChange(null);
  }
}

// The sentence for an action whose state never came.
export function giveUpText({ action, phase, ms }) {
  const secs = Math.round(ms / 1000);
  if (phase === 'stop') {
    return action === 'restart'
      ? `The server has not stopped after ${secs} seconds, so it was not started again.`
      : `The server has not stopped after ${secs} seconds.`;
  }
  return `The server has not started after ${secs} seconds. Its console may say why.`;
}
