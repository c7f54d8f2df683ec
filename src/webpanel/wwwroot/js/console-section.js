// The console section: the live console over the WebSocket, the command field with the
// game's command palette, and the host metrics graphs.
import { request } from './api.js';
import { reconnectDelayMs } from './backoff.js';
import { clear, fill, h, icon, svg } from './dom.js';
import { ConsoleView } from './console-view.js';
import { CommandHistory } from './history.js';
import { formatRate } from './format.js';
import { Series, isMetrics, visibleGraphs } from './metrics.js';
import { completion, paletteCommands, paletteFor, suggest, usage } from './palette.js';
import { Poller } from './poller.js';
import { readSetting, toast, writeSetting } from './ui.js';

const MODE_KEY = 'console_view_mode';
const METRICS_EVERY_MS = 2000;
// A connection that lasted this long starts the reconnect delays from the beginning again.
const STEADY_MS = 5000;
// After a reconnect the server sends its buffered lines at once, and they replace the lines
// shown. When none come by then it has none (Kestrova itself restarted): the lines shown stay,
// since they tell what happened before, and later lines follow them.
const BACKLOG_WAIT_MS = 1500;

// The panel's close code for a console whose user lost access to the server.
const ACCESS_REMOVED_CLOSE = 4403;

const STATE_TEXT = {
  connecting: 'Connecting…',
  live: 'Live',
  reconnecting: 'Reconnecting…',
  closed: 'Disconnected',
  removed: 'Access removed',
  error: 'Connection error',
};

const GRAPHS = {
  cpu: { label: 'CPU', icon: 'cpu', fixed: 100 },
  ram: { label: 'Memory', icon: 'memory', fixed: 100 },
  net: { label: 'Network', icon: 'network', fixed: 0 },
  disk: { label: 'Disk', icon: 'disk', fixed: 0 },
};

export function consoleSocketURL(loc, id) {
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${loc.host}/api/server/${id}/console/ws`;
}

// hooks: history (a CommandHistory that outlives the section), onDrop() when the socket
// closes without the page asking for it.
export class ConsoleSection {
  constructor(root, detail, hooks = {}) {
    this.detail = detail;
    this.history = hooks.history || new CommandHistory();
    this.onDrop = hooks.onDrop || (() => {});
    this.closed = false;
    this.ws = null;
    this.state = 'connecting';
    this.attempt = 0;
    this.retryTimer = null;
    this.backlogTimer = null;
    this.replaceOnNext = false;
    this.onOnline = () => this.reconnectNow();
    window.addEventListener('online', this.onOnline);
    this.commands = [];
    this.suggestions = [];
    this.selected = -1;
    this.series = { cpu: new Series(), ram: new Series(), net: new Series(), disk: new Series() };
    this.mode = readSetting(MODE_KEY, ['modern', 'classic'], 'modern');
    this.build(root);
    this.connect();
    this.focusCommand();
    this.metricsPoll = new Poller(() => this.pollMetrics(), METRICS_EVERY_MS);
    this.metricsPoll.start();
    this.loadPalette();
  }

  build(root) {
    const canCommand = !!(this.detail.perms && this.detail.perms.command);
    this.connEl = h('span', { className: 'conn conn-connecting', attrs: { role: 'status' } }, h('i', { className: 'dot' }), h('span', { text: 'Connecting…' }));
    this.modeButtons = ['modern', 'classic'].map((m) =>
      h('button', {
        className: `seg${m === this.mode ? ' active' : ''}`,
        type: 'button',
        text: m === 'modern' ? 'Modern' : 'Classic',
        attrs: { 'aria-pressed': String(m === this.mode) },
        onClick: () => this.setMode(m),
      }),
    );
    this.metricsEl = h('div', { className: 'metrics', hidden: true });
    this.output = h('div', { className: 'console-out', attrs: { role: 'log', 'aria-live': 'off', tabindex: '0', 'aria-label': 'Console output' } });
    this.bannerText = h('span', { text: 'Server is disconnected.' });
    this.banner = h('div', { className: 'console-banner', hidden: true }, icon('alert'), this.bannerText);
    this.moreBtn = h('button', { className: 'more-lines', type: 'button', hidden: true, onClick: () => this.view.scrollToEnd() }, icon('arrowDown'), 'New output');
    this.frame = h('div', { className: `console console-${this.mode}` }, this.output, this.banner, this.moreBtn);
    this.view = new ConsoleView(this.output, this.mode);
    this.view.onMore = (show) => {
      this.moreBtn.hidden = !show;
    };

    this.input = h('input', {
      className: 'cmd-input',
      type: 'text',
      autocomplete: 'off',
      spellcheck: false,
      disabled: !canCommand,
      attrs: { 'aria-label': 'Console command', autocapitalize: 'off', 'aria-autocomplete': 'list', 'aria-controls': 'cmd-suggest' },
    });
    this.hint = h('span', { className: 'cmd-hint', attrs: { 'aria-hidden': 'true' }, text: canCommand ? 'Type a command…' : 'You can read this console but not send commands.' });
    this.suggestEl = h('ul', { className: 'suggest', id: 'cmd-suggest', hidden: true, attrs: { role: 'listbox' } });
    this.usageEl = h('div', { className: 'cmd-usage', hidden: true });
    this.canCommand = canCommand;
    this.sendBtn = h('button', { className: 'btn btn-primary send', type: 'submit', disabled: true, attrs: { 'aria-label': 'Send command' } }, icon('send'), h('span', { className: 'send-label', text: 'Send' }));
    const form = h(
      'form',
      { className: 'cmd', onSubmit: (e) => { e.preventDefault(); this.send(); } },
      h('span', { className: 'prompt', text: '>' }),
      h('div', { className: 'cmd-field' }, this.input, this.hint, this.suggestEl, this.usageEl),
      this.sendBtn,
    );
    this.input.addEventListener('input', () => {
      this.history.reset();
      this.refreshSuggestions();
    });
    this.input.addEventListener('keydown', (e) => this.onKey(e));
    this.input.addEventListener('blur', () => setTimeout(() => this.hideSuggestions(), 120));

    fill(root,
      h(
        'div',
        { className: 'console-card' },
        h(
          'div',
          { className: 'console-toolbar' },
          h('div', { className: 'toolbar-left' }, icon('terminal'), h('h2', { text: 'Console' }), this.connEl),
          h('div', { className: 'segmented', attrs: { role: 'group', 'aria-label': 'Console display' } }, this.modeButtons),
        ),
        this.metricsEl,
        this.frame,
        form,
      ),
    );
  }

  // --- socket ---

  connect() {
    this.view.clear();
    this.openSocket(false);
  }

  // After a reconnect the server replays its buffered lines; they replace what is shown, so no
  // line appears twice.
  openSocket(again) {
    this.retryTimer = null;
    if (this.closed) return;
    let ws;
    try {
      ws = new WebSocket(consoleSocketURL(window.location, this.detail.id));
    } catch {
      this.setState('error');
      this.retryLater();
      return;
    }
    this.ws = ws;
    let openedAt = 0;
    ws.addEventListener('open', () => {
      if (this.ws !== ws) return;
      openedAt = Date.now();
      this.setState('live');
      if (!again) return;
      this.replaceOnNext = true;
      clearTimeout(this.backlogTimer);
      this.backlogTimer = setTimeout(() => {
        if (this.ws !== ws) return;
        this.replaceOnNext = false;
      }, BACKLOG_WAIT_MS);
    });
    ws.addEventListener('message', (e) => {
      if (this.ws !== ws || typeof e.data !== 'string') return;
      if (this.replaceOnNext) {
        this.replaceOnNext = false;
        clearTimeout(this.backlogTimer);
        this.view.clear();
      }
      this.view.append(e.data);
    });
    ws.addEventListener('error', () => {
      if (this.ws === ws) this.setState('error');
    });
    ws.addEventListener('close', (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.replaceOnNext = false;
      clearTimeout(this.backlogTimer);
      // The owner removed this user's access: nothing to reconnect to.
      if (e.code === ACCESS_REMOVED_CLOSE) {
        this.setState('removed');
        this.bannerText.textContent = 'Your access to this server was removed.';
        return;
      }
      if (openedAt && Date.now() - openedAt >= STEADY_MS) this.attempt = 0;
      this.retryLater();
      this.onDrop();
    });
  }

  retryLater() {
    if (this.closed) return;
    this.setState('reconnecting');
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.openSocket(true), reconnectDelayMs(this.attempt++));
  }

  // The network is back, or the page knows the panel is: no need to wait for the next turn.
  reconnectNow() {
    if (this.closed || this.state !== 'reconnecting' || this.ws) return;
    clearTimeout(this.retryTimer);
    this.openSocket(true);
  }

  // A new connection even when the current one looks fine (its server session was replaced).
  reopen() {
    if (this.closed) return;
    const old = this.ws;
    this.ws = null;
    if (old) old.close();
    clearTimeout(this.retryTimer);
    this.attempt = 0;
    this.openSocket(true);
  }

  setState(state) {
    this.state = state;
    this.connEl.className = `conn conn-${state}`;
    this.connEl.lastChild.textContent = STATE_TEXT[state];
    this.banner.hidden = state === 'live' || state === 'connecting';
    this.frame.classList.toggle('offline', !this.banner.hidden);
    this.sendBtn.disabled = !this.canCommand || state !== 'live';
  }

  // Typing can start at once, except on touch screens, where focus would raise the keyboard
  // over the console.
  focusCommand() {
    if (!this.canCommand) return;
    if (window.matchMedia && !window.matchMedia('(pointer: fine)').matches) return;
    this.input.focus({ preventScroll: true });
  }

  // A place in the output; clearBefore drops the lines that came before it.
  mark() {
    return this.view.total;
  }

  clearBefore(mark) {
    this.view.clearBefore(mark);
  }

  // Only over a live socket; otherwise the text stays in the field to be sent later.
  send() {
    const text = this.input.value.trim();
    if (text === '' || !this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    // A stopped server reads no input: the command stays in the field for after the start.
    if (this.detail.running === false) {
      toast('The server is not running. Start it to send commands.', 'error');
      return;
    }
    this.ws.send(text);
    this.history.add(text);
    this.input.value = '';
    this.refreshSuggestions();
    this.view.scrollToEnd();
  }

  setCommand(text) {
    this.input.value = text;
    this.input.setSelectionRange(text.length, text.length);
    this.hint.hidden = text !== '';
    this.hideSuggestions();
    this.usageEl.hidden = true;
  }

  setMode(mode) {
    this.mode = mode;
    writeSetting(MODE_KEY, mode);
    this.frame.className = `console console-${mode}${this.banner.hidden ? '' : ' offline'}`;
    for (const b of this.modeButtons) {
      const on = b.textContent.toLowerCase() === mode;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', String(on));
    }
    this.view.setMode(mode);
  }

  // --- command palette ---

  async loadPalette() {
    const name = paletteFor(this.detail);
    if (!name) return;
    const r = await request(`/commands/${name}.json`);
    if (this.closed || !r.ok) return;
    this.commands = paletteCommands(r.body);
  }

  refreshSuggestions() {
    this.hint.hidden = this.input.value !== '';
    this.suggestions = suggest(this.commands, this.input.value);
    this.selected = -1;
    const typingArgs = /\S\s/.test(this.input.value);
    clear(this.suggestEl);
    this.usageEl.hidden = true;
    if (this.suggestions.length === 0) {
      this.suggestEl.hidden = true;
      return;
    }
    if (typingArgs) {
      const cmd = this.suggestions[0];
      this.suggestEl.hidden = true;
      fill(this.usageEl, h('code', { text: usage(cmd) }), cmd.desc ? h('span', { className: 'muted', text: cmd.desc }) : null);
      this.usageEl.hidden = false;
      return;
    }
    this.suggestions.forEach((cmd, i) => {
      this.suggestEl.append(
        h(
          'li',
          {
            className: `suggestion${cmd.danger ? ' danger' : ''}`,
            attrs: { role: 'option', 'aria-selected': 'false' },
            dataset: { index: String(i) },
            onMousedown: (e) => {
              e.preventDefault();
              this.pick(i);
            },
          },
          h('code', { text: usage(cmd) }),
          cmd.desc ? h('span', { className: 'desc', text: cmd.desc }) : null,
        ),
      );
    });
    this.suggestEl.hidden = false;
  }

  hideSuggestions() {
    this.suggestEl.hidden = true;
    this.selected = -1;
  }

  pick(i) {
    const cmd = this.suggestions[i];
    if (!cmd) return;
    this.input.value = completion(this.input.value, cmd);
    this.input.focus();
    this.refreshSuggestions();
  }

  onKey(e) {
    if (this.suggestEl.hidden || this.suggestions.length === 0) {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      const text = e.key === 'ArrowUp' ? this.history.up(this.input.value) : this.history.down();
      if (text === null) return;
      e.preventDefault();
      this.setCommand(text);
      return;
    }
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = this.suggestions.length;
      this.selected = e.key === 'ArrowDown' ? (this.selected + 1) % n : (this.selected - 1 + n) % n;
      [...this.suggestEl.children].forEach((li, i) => {
        li.classList.toggle('selected', i === this.selected);
        li.setAttribute('aria-selected', String(i === this.selected));
      });
    } else if (e.key === 'Tab' || (e.key === 'Enter' && this.selected >= 0)) {
      e.preventDefault();
      this.pick(this.selected >= 0 ? this.selected : 0);
    } else if (e.key === 'Escape') {
      this.hideSuggestions();
    }
  }

  // --- host metrics ---

  async pollMetrics() {
    const r = await request('/api/metrics');
    if (this.closed) return;
    if (!r.ok || !isMetrics(r.body)) {
      this.metricsEl.hidden = true;
      return;
    }
    const m = r.body;
    this.series.cpu.push(m.cpu);
    this.series.ram.push(m.ramPercent);
    this.series.net.push(m.net);
    this.series.disk.push(m.disk);
    this.drawMetrics(m);
  }

  drawMetrics(m) {
    const shown = visibleGraphs(m);
    this.metricsEl.hidden = shown.length === 0;
    fill(this.metricsEl,
      shown.map((key) => {
        const g = GRAPHS[key];
        const s = this.series[key];
        let value;
        let sub = '';
        if (key === 'cpu') value = `${Math.round(s.last())}%`;
        else if (key === 'ram') {
          value = `${Math.round(s.last())}%`;
          if (Number(m.ramTotalGb) > 0) sub = `${m.ramUsedGb} / ${m.ramTotalGb} GB`;
        } else {
          value = formatRate(s.last());
          sub = `peak ${formatRate(s.scale())}`;
        }
        return h(
          'div',
          { className: `metric metric-${key}` },
          h('div', { className: 'metric-head' }, icon(g.icon), h('span', { className: 'metric-label', text: g.label }), h('b', { text: value })),
          this.graph(s, g.fixed),
          h('div', { className: 'metric-sub', text: sub }),
        );
      }),
    );
  }

  graph(series, fixed) {
    const w = 120;
    const hgt = 32;
    const pts = series.points(w, hgt, fixed);
    const line = pts.map(([x, y]) => `${x},${y}`).join(' ');
    const area = pts.length ? `${pts[0][0]},${hgt} ${line} ${pts[pts.length - 1][0]},${hgt}` : '';
    return svg(
      'svg',
      { class: 'spark', viewBox: `0 0 ${w} ${hgt}`, preserveAspectRatio: 'none', 'aria-hidden': 'true' },
      area ? svg('polygon', { points: area, class: 'spark-area' }) : null,
      line ? svg('polyline', { points: line, class: 'spark-line', fill: 'none' }) : null,
    );
  }

  destroy() {
    this.closed = true;
    window.removeEventListener('online', this.onOnline);
    clearTimeout(this.retryTimer);
    clearTimeout(this.backlogTimer);
    this.metricsPoll.stop();
    this.view.destroy();
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
  }
}
