// One server: the workspace with its navigation, status, power controls and sections.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import { formatUptime } from './format.js';
import { Poller } from './poller.js';
import { CommandHistory } from './history.js';
import { PowerController, giveUpText, stopLimitMs } from './power.js';
import { navigationFor, navItemOf, pickSection } from './sections.js';
import { serverPath } from './paths.js';
import { RunningBelief } from './status.js';
import { ActivityPreview, ActivitySection } from './activity-view.js';
import { BackupsSection } from './backups-view.js';
import { AssistantDrawer } from './assistant-view.js';
import { ConsoleSection } from './console-section.js';
import { ConfigSection } from './config-view.js';
import { DatabaseSection } from './db-view.js';
import { openDiscordSection } from './discord-view.js';
import { FilesSection } from './files-view.js';
import { HostServicesSection, TunnelActivitySection } from './integrations-view.js';
import { TebexSection } from './tebex-view.js';
import { PalworldSection } from './palworld-view.js';
import { PluginsSection } from './plugins-view.js';
import { SettingsSection } from './settings-view.js';
import { TunnelSection } from './tunnel-view.js';
import { WebhooksSection } from './webhooks-view.js';
import { SchedulesSection } from './schedules-view.js';
import { UsersSection } from './users-view.js';
import { copyText, gameTile, statusBadge, toast } from './ui.js';
import { scrollCue } from './scroll-cue.js';

const STATUS_EVERY_MS = 2500;
const PLAYERS_EVERY_MS = 15000;
const REREAD_AFTER_MS = 1200;

// What the other sections will hold once their parts of the panel exist.

// Several views shown as one section.
class Sections {
  constructor(views) {
    this.views = views;
  }

  destroy() {
    for (const v of this.views) v.destroy();
  }

  pendingChanges() {
    return this.views.some((v) => v.pendingChanges?.());
  }
}

export class ServerPage {
  // options.assistantShown: the user's "Show AI Assistant" as known when the page opens.
  constructor(root, id, navigate, options = {}) {
    this.kind = 'server';
    this.assistantShown = !!options.assistantShown;
    this.root = root;
    this.id = id;
    this.navigate = navigate;
    this.closed = false;
    this.detail = null;
    this.nav = [];
    this.section = null;
    this.sectionView = null;
    this.requested = '';
    this.players = null;
    this.revealAddress = false;
    this.uptimeBase = null;
    this.timers = new Set();
    this.startMark = 0;
    this.belief = new RunningBelief(false);
    this.history = new CommandHistory();
    // The panel did not answer the last status poll; the state shown is unknown.
    this.unreachable = false;
    // Since the last good answer the panel went away: "outage" when a poll got no answer,
    // "drop" when only the console's socket closed; else false.
    this.lost = false;
    this.reopening = false;
    this.power = new PowerController({
      post: (action) => request(`/api/server/${this.id}/power`, { method: 'POST', body: { action } }),
      onChange: () => this.renderHead(),
      onError: (reply) => toast(errorText(reply, 'Action failed'), 'error'),
      onGiveUp: (what) => toast(giveUpText(what), 'error'),
      onSend: (phase) => {
        if (phase === 'start') this.startMark = this.sectionView?.mark?.() ?? 0;
      },
      onStarted: () => this.sectionView?.clearBefore?.(this.startMark),
      onSuccess: () => this.later(REREAD_AFTER_MS, () => this.reread()),
    });
    this.statusPoll = new Poller(() => this.pollStatus(), STATUS_EVERY_MS);
    this.playersPoll = new Poller(() => this.pollPlayers(), PLAYERS_EVERY_MS);
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.closed) fn();
    }, ms);
    this.timers.add(t);
  }

  async open(section) {
    this.requested = section;
    fill(this.root,
      h('div', { className: 'page loading-page', attrs: { role: 'status' } }, h('div', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }), h('p', { className: 'muted', text: 'Opening server…' })));
    const opened = await request(`/api/server/${this.id}/open`, { method: 'POST' });
    if (this.closed) return;
    if (!opened.ok) {
      toast(errorText(opened, 'Could not start a session for this server.'), 'error');
      this.navigate('/', { replace: true });
      return;
    }
    const r = await request(`/api/server/${this.id}`);
    if (this.closed) return;
    if (!r.ok || !r.body || typeof r.body !== 'object') {
      toast(errorText(r, 'Could not load this server.'), 'error');
      this.navigate('/', { replace: true });
      return;
    }
    this.detail = r.body;
    this.power.stopLimitMs = stopLimitMs(this.detail);
    this.belief.set(r.body.running);
    this.setUptime(r.body.uptimeSeconds);
    this.nav = navigationFor(this.detail);
    document.title = `${this.detail.name || `Server ${this.id}`} · Kestrova`;
    this.build();
    this.statusPoll.start({ immediate: false });
    this.playersPoll.start();
    this.uptimeTicker = setInterval(() => this.renderUptime(), 1000);
    this.show(this.requested);
  }

  destroy() {
    this.closed = true;
    this.statusPoll.stop();
    this.playersPoll.stop();
    this.power.close();
    this.assistant?.destroy();
    clearInterval(this.uptimeTicker);
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.leaveSection();
  }

  // --- layout ---

  build() {
    const d = this.detail;
    this.navEl = h('nav', { className: 'side-nav', attrs: { 'aria-label': 'Server sections' } }, this.nav.map((item) => this.navEntry(item)));
    this.badgeSlot = h('span', { className: 'badge-slot', attrs: { 'aria-live': 'polite' } });
    this.lostNotice = h('div', { className: 'inline-notice ws-notice', hidden: true, attrs: { role: 'status' } }, icon('alert'), h('span', { text: 'Kestrova on this PC is not answering. The state of this server is unknown until it answers again.' }));
    this.uptimeEl = h('span', { className: 'chip chip-uptime', hidden: true });
    this.playersEl = h('span', { className: 'chip chip-players', hidden: true });
    this.addressRow = h('div', { className: 'address-row' });
    this.powerEl = h('div', { className: 'power', attrs: { role: 'group', 'aria-label': 'Power' } });
    this.buttons = {
      start: this.powerButton('start', 'play', 'Start', 'btn-start'),
      stop: this.powerButton('stop', 'stop', 'Stop', 'btn-stop'),
      restart: this.powerButton('restart', 'restart', 'Restart', 'btn-restart'),
    };
    this.powerEl.append(this.buttons.start, this.buttons.restart, this.buttons.stop);
    this.powerEl.hidden = !(d.perms && d.perms.power);
    this.assistant?.destroy();
    this.assistant = null;
    this.aiButton = null;
    this.actionsEl = h('div', { className: 'ws-actions' }, this.powerEl);
    const meta = [d.game || d.gameSlug, d.gameVersion, d.serverType].filter((x) => typeof x === 'string' && x.trim() !== '');
    this.body = h('section', { className: 'ws-body' });
    fill(this.root,
      h(
        'div',
        { className: 'workspace' },
        h(
          'aside',
          { className: 'side' },
          h('a', { className: 'back-link', href: '/', dataset: { nav: '' } }, icon('back'), h('span', { text: 'All servers' })),
          this.navEl,
        ),
        h(
          'div',
          { className: 'ws-main' },
          this.lostNotice,
          h(
            'header',
            { className: 'ws-head' },
            h(
              'div',
              { className: 'ws-id' },
              gameTile(d, 'lg'),
              h(
                'div',
                { className: 'ws-title' },
                h('div', { className: 'title-line' }, (this.titleEl = h('h1', { text: d.name || `Server ${d.id}` })), this.badgeSlot),
                h('div', { className: 'meta-line' }, h('span', { className: 'muted', text: meta.join(' · ') }), this.uptimeEl, this.playersEl),
                this.addressRow,
              ),
            ),
            this.actionsEl,
          ),
          this.body,
        ),
      ),
    );
    this.workspaceEl = this.root.querySelector('.workspace');
    scrollCue(this.root.querySelector('.side'));
    this.placeAssistant();
    this.renderHead();
  }

  // The drawer and its button follow the user's "Show AI Assistant"; the assistant acts on
  // files, power and plugins, so it is the owner's alone.
  setAssistantShown(on) {
    this.assistantShown = !!on;
    if (this.workspaceEl) this.placeAssistant();
  }

  placeAssistant() {
    const d = this.detail;
    const wanted = this.assistantShown && !!(d && d.perms && d.perms.owner);
    if (!wanted) {
      this.assistant?.destroy();
      this.assistant?.el.remove();
      this.aiButton?.remove();
      this.assistant = null;
      this.aiButton = null;
      return;
    }
    if (this.assistant) return;
    this.assistant = new AssistantDrawer(d, { editorContext: () => this.sectionView?.aiEditorContext?.() ?? null });
    this.aiButton = h('button', { className: 'btn ai-open', id: 'ai-open', type: 'button' }, icon('message'), h('span', { text: 'Assistant' }));
    this.aiButton.addEventListener('click', () => this.assistant.toggle());
    this.actionsEl.append(this.aiButton);
    this.workspaceEl.append(this.assistant.el);
  }

  navEntry(item) {
    if (item.items) {
      return h(
        'div',
        { className: 'nav-group' },
        h('div', { className: 'nav-group-label' }, icon(item.icon), h('span', { text: item.label })),
        item.items.map((sub) => this.navLink(sub, true)),
      );
    }
    return this.navLink(item, false);
  }

  navLink(item, nested) {
    return h(
      'a',
      { className: `nav-link${nested ? ' nested' : ''}`, href: serverPath(this.id, item.id), dataset: { nav: '', section: item.id } },
      icon(item.icon),
      h('span', { text: item.label }),
    );
  }

  powerButton(action, iconName, label, extra) {
    return h(
      'button',
      { className: `btn ${extra}`, type: 'button', dataset: { action }, onClick: () => this.power.run(action) },
      h('span', { className: 'btn-icon' }, icon(iconName)),
      h('span', { text: label }),
    );
  }

  // --- sections ---

  show(requested) {
    this.requested = requested;
    if (!this.detail) return;
    const section = pickSection(this.nav, requested);
    const path = serverPath(this.id, section);
    if (location.pathname !== path) history.replaceState(null, '', path);
    for (const a of this.navEl.querySelectorAll('.nav-link')) {
      const item = navItemOf(this.nav, section);
      const on = a.dataset.section === section || (item && a.dataset.section === item.id);
      a.classList.toggle('active', on);
      if (on) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    this.revealActive();
    if (section === this.section) return;
    this.leaveSection();
    this.section = section;
    clear(this.body);
    if (section === 'console') {
      this.sectionView = new ConsoleSection(this.body, this.detail, {
        history: this.history,
        onDrop: () => {
          this.lost ||= 'drop';
        },
      });
    } else if (section === 'config') {
      this.sectionView = new ConfigSection(this.body, this.detail);
    } else if (section === 'database') {
      this.sectionView = new DatabaseSection(this.body, this.detail);
    } else if (section === 'schedules') {
      this.sectionView = new SchedulesSection(this.body, this.detail);
    } else if (section === 'users') {
      this.sectionView = new UsersSection(this.body, this.detail);
    } else if (section === 'backups') {
      this.sectionView = new BackupsSection(this.body, this.detail);
    } else if (section === 'palworld') {
      this.sectionView = new PalworldSection(this.body, this.detail);
    } else if (section === 'files') {
      this.sectionView = new FilesSection(this.body, this.detail);
    } else if (section === 'plugins') {
      this.sectionView = new PluginsSection(this.body, this.detail);
    } else if (section === 'settings/logs') {
      this.sectionView = new ActivitySection(this.body, this.detail, { tabs: this.tabsFor(section) });
    } else if (section === 'settings/integrations') {
      // The tunnel switch and the webhooks share the tab; the tab strip goes once, on top.
      this.sectionView = new Sections([
        new TunnelSection(this.body, this.detail, { tabs: this.tabsFor(section) }),
        new TunnelActivitySection(this.body, this.detail),
        new HostServicesSection(this.body),
        new TebexSection(this.body, this.detail),
        new WebhooksSection(this.body, this.detail),
      ]);
    } else if (section === 'settings/server') {
      const settings = new SettingsSection(this.body, this.detail, {
        tabs: this.tabsFor(section),
        name: this.detail.name,
        openConsole: () => this.navigate(serverPath(this.id, 'console')),
        onDeleted: () => this.navigate('/', { replace: true }),
        onEdited: (saved) => this.renamed(saved),
      });
      this.sectionView = new Sections([settings, new ActivityPreview(settings.section, this.detail)]);
    } else {
      // Every other section the navigation offers is one of the bot's.
      this.sectionView = openDiscordSection(section, this.body, this.detail);
    }
  }

  // Unsaved work in the section shown (an edited file), which leaving would lose.
  pendingChanges() {
    return !!this.sectionView?.pendingChanges?.();
  }

  // The settings saved a new name: the header and the tab title say it at once.
  renamed(saved) {
    if (!saved || typeof saved.name !== 'string' || !saved.name.trim()) return;
    this.detail.name = saved.name;
    if (this.titleEl) this.titleEl.textContent = saved.name;
    document.title = `${saved.name} · Kestrova`;
  }

  // Where the navigation is a strip that scrolls sideways (narrow screens), the active
  // section is brought into view.
  revealActive() {
    const strip = this.navEl?.parentElement;
    const active = this.navEl?.querySelector('.nav-link.active');
    if (!strip || !active || strip.scrollWidth <= strip.clientWidth) return;
    const s = strip.getBoundingClientRect();
    const a = active.getBoundingClientRect();
    const left = strip.scrollLeft + (a.left - s.left) - (s.width - a.width) / 2;
    strip.scrollTo({ left: Math.max(0, left), behavior: 'smooth' });
  }

  // Leaving a section closes its console socket and stops its metrics poll.
  leaveSection() {
    if (this.sectionView) this.sectionView.destroy();
    this.sectionView = null;
    this.section = null;
  }

  // The tab strip of a navigation item with tabs (the settings), or null.
  tabsFor(section) {
    const item = navItemOf(this.nav, section);
    if (!item || !item.tabs) return null;
    return h(
      'div',
      { className: 'tabs', attrs: { role: 'tablist' } },
      item.tabs.map((t) =>
        h('a', {
          className: `tab${t.id === section ? ' active' : ''}`,
          href: serverPath(this.id, t.id),
          dataset: { nav: '' },
          attrs: { role: 'tab', 'aria-selected': String(t.id === section) },
          text: t.label,
        }),
      ),
    );
  }

  // --- status ---

  async pollStatus() {
    const r = await request(`/api/server/${this.id}`);
    if (this.closed) return;
    if (r.failed) {
      this.setUnreachable(true);
      return;
    }
    this.takeDetail(r, false);
  }

  // No answer at all: Kestrova is not running (or restarting). The last state is stale.
  setUnreachable(on) {
    if (on) this.lost = 'outage';
    if (this.unreachable === on) return;
    this.unreachable = on;
    if (this.lostNotice) this.lostNotice.hidden = !on;
    this.renderHead();
    if (!on) this.sectionView?.reconnectNow?.();
  }

  // The read 1.2 s after a power request: its running state is taken at once.
  async reread() {
    const r = await request(`/api/server/${this.id}`);
    if (this.closed) return;
    this.takeDetail(r, true);
  }

  takeDetail(r, atOnce) {
    if (!r.ok || !r.body || typeof r.body !== 'object') return;
    const body = r.body;
    const wasUnreachable = this.unreachable;
    this.setUnreachable(false);
    if (body.session === false) {
      this.recoverSession();
      return;
    }
    this.lost = false;
    // After a gap the first answer is the only current one there is.
    const now = atOnce || wasUnreachable;
    const running = now ? this.belief.set(body.running) : this.belief.report(body.running, { pending: this.power.isPending() });
    for (const key of ['address', 'addressIsTunnel', 'publicIp', 'localIp', 'port', 'hidePublicIp']) {
      if (key in body) this.detail[key] = body[key];
    }
    this.detail.running = running;
    this.setUptime(body.uptimeSeconds);
    this.renderHead();
    this.power.observe(running);
  }

  // The panel has no session for this server any more. After Kestrova restarted (or for the
  // owner, who may always open one) a new session is opened and the console reconnects; a
  // shared user whose session the owner closed goes back to the list.
  async recoverSession() {
    const afterRestart = this.lost;
    if (!afterRestart && !(this.detail.perms && this.detail.perms.owner)) {
      toast('This session was closed by the owner.', 'error');
      this.navigate('/');
      return;
    }
    if (this.reopening) return;
    this.reopening = true;
    const opened = await request(`/api/server/${this.id}/open`, { method: 'POST' });
    this.reopening = false;
    if (this.closed) return;
    if (!opened.ok) {
      toast(errorText(opened, 'Could not start a session for this server.'), 'error');
      this.navigate('/');
      return;
    }
    this.lost = false;
    if (afterRestart === 'outage') toast('Kestrova restarted on this PC. The page is connected again.', 'info');
    this.sectionView?.reopen?.();
    this.reread();
  }

  async pollPlayers() {
    const r = await request(`/api/server/${this.id}/players`);
    if (this.closed) return;
    if (r.ok && r.body && typeof r.body === 'object') this.players = r.body;
    this.renderPlayers();
  }

  setUptime(seconds) {
    this.uptimeBase = Number.isFinite(seconds) && seconds >= 0 ? { seconds, at: Date.now() } : null;
  }

  renderHead() {
    if (!this.badgeSlot) return;
    const pending = this.power.view();
    const busy = pending ? { start: 'Starting…', stop: 'Stopping…' }[pending.phase] : null;
    fill(this.badgeSlot, statusBadge(this.unreachable ? null : this.belief.value, busy));
    this.renderUptime();
    this.renderPlayers();
    this.renderAddresses();
    this.renderPower();
  }

  renderUptime() {
    if (!this.uptimeEl) return;
    const show = !this.unreachable && this.belief.value && this.uptimeBase !== null;
    this.uptimeEl.hidden = !show;
    if (!show) return;
    const secs = this.uptimeBase.seconds + (Date.now() - this.uptimeBase.at) / 1000;
    fill(this.uptimeEl, icon('clock'), `Up ${formatUptime(secs)}`);
  }

  renderPlayers() {
    if (!this.playersEl) return;
    const p = this.players;
    const show = !this.unreachable && this.belief.value && p && p.supported === true && p.reachable === true;
    this.playersEl.hidden = !show;
    if (!show) return;
    const online = Number(p.online) || 0;
    const max = Number(p.max) || 0;
    fill(this.playersEl, icon('player'), max > 0 ? `${online}/${max} players` : `${online} ${online === 1 ? 'player' : 'players'}`);
  }

  renderAddresses() {
    const d = this.detail;
    clear(this.addressRow);
    if (typeof d.address === 'string' && d.address !== '') {
      const masked = d.hidePublicIp === true && !d.addressIsTunnel && !this.revealAddress;
      this.addressRow.append(this.addressChip(d.addressIsTunnel ? 'tunnel' : 'globe', d.addressIsTunnel ? 'Tunnel address' : 'Public address', d.address, masked));
    }
    if (typeof d.localIp === 'string' && d.localIp !== '') {
      this.addressRow.append(this.addressChip('home', 'Local network address', d.localIp, false));
    }
  }

  addressChip(iconName, label, value, masked) {
    const chip = h('span', { className: 'addr-chip', attrs: { title: label } }, icon(iconName), h('code', { text: masked ? '••••••••••' : value }));
    if (masked) {
      chip.append(
        h('button', { className: 'icon-btn', type: 'button', attrs: { 'aria-label': 'Show address' }, onClick: () => { this.revealAddress = true; this.renderAddresses(); } }, icon('eye')),
      );
    } else {
      chip.append(
        h('button', {
          className: 'icon-btn',
          type: 'button',
          attrs: { 'aria-label': `Copy ${label.toLowerCase()}` },
          onClick: async () => toast((await copyText(value)) ? 'Address copied.' : 'Could not copy the address.', 'info'),
        }, icon('copy')),
      );
    }
    return chip;
  }

  renderPower() {
    if (!this.buttons) return;
    const pending = this.power.view();
    const running = this.belief.value;
    for (const [action, btn] of Object.entries(this.buttons)) {
      const spinning = pending !== null && pending.action === action;
      btn.classList.toggle('busy', spinning);
      btn.setAttribute('aria-busy', String(spinning));
      btn.disabled = pending !== null || this.unreachable || (action === 'start' ? running : !running);
    }
  }
}
