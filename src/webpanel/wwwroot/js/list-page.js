// The server list: every server of the account the caller may see, read again every 4 s.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import { formatUptime } from './format.js';
import { Poller } from './poller.js';
import { sortServers } from './servers.js';
import { gameTile, statusBadge, toast } from './ui.js';

export class ListPage {
  // options.isOwner: the caller owns this PC and may create servers; options.onNew(): open the
  // create dialog.
  constructor(root, options = {}) {
    this.kind = 'list';
    this.root = root;
    this.isOwner = !!options.isOwner;
    this.onNew = options.onNew || (() => {});
    this.closed = false;
    this.loaded = false;
    this.servers = [];
    this.poll = new Poller(() => this.load(), 4000);
  }

  mount() {
    this.count = h('span', { className: 'count' });
    this.notice = h('div', { className: 'inline-notice', hidden: true, attrs: { role: 'status' } });
    this.grid = h('div', { className: 'server-grid', attrs: { 'aria-busy': 'true' } }, this.skeleton());
    fill(this.root,
      h(
        'div',
        { className: 'page list-page' },
        h(
          'div',
          { className: 'page-head' },
          h('div', {}, h('h1', {}, 'Servers ', this.count), h('p', { className: 'sub', text: 'Game servers of your account on this PC.' })),
          this.isOwner ? this.newButton('new-server') : null,
        ),
        this.notice,
        this.grid,
      ),
    );
    this.poll.start();
  }

  destroy() {
    this.closed = true;
    this.poll.stop();
  }

  skeleton() {
    return [1, 2, 3].map(() => h('div', { className: 'server-card skeleton' }, h('div', { className: 'sk-line w60' }), h('div', { className: 'sk-line w40' })));
  }

  async load() {
    const r = await request('/api/servers');
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.servers)) {
      // No answer at all means Kestrova itself is not running on this PC.
      const text = r.failed
        ? 'Kestrova on this PC is not answering. The states below are unknown until it answers again.'
        : `${errorText(r, 'The server list is unavailable.')} The states below may be out of date.`;
      if (!this.loaded) {
        this.grid.removeAttribute('aria-busy');
        fill(this.grid, this.emptyState('alert', r.failed ? 'Kestrova on this PC is not answering.' : errorText(r, 'Unavailable'), 'state-error'));
      } else {
        fill(this.notice, icon('alert'), h('span', { text }));
        this.notice.hidden = false;
        this.render(this.servers, { stale: true });
      }
      return;
    }
    this.loaded = true;
    this.notice.hidden = true;
    this.servers = sortServers(r.body.servers);
    this.render(this.servers);
  }

  newButton(id) {
    return h('button', { type: 'button', className: 'btn btn-primary', id, attrs: { 'aria-haspopup': 'dialog' }, onClick: () => this.onNew() }, icon('server'), 'New server');
  }

  emptyState(iconName, text, extra = '') {
    return h('div', { className: `empty-state ${extra}` }, icon(iconName, 'icon big'), h('p', { text }));
  }

  // stale: the last list the panel gave, shown while it does not answer; running states and
  // uptimes are then unknown.
  render(servers, { stale = false } = {}) {
    this.grid.removeAttribute('aria-busy');
    this.count.textContent = servers.length ? String(servers.length) : '';
    if (servers.length === 0) {
      const empty = this.emptyState('server', 'No servers found on your account.');
      // An owner without servers gets the way to the first one in place of the list.
      if (this.isOwner) empty.append(this.newButton('new-server-empty'));
      fill(this.grid, empty);
      return;
    }
    const focused = document.activeElement && this.grid.contains(document.activeElement) ? document.activeElement.dataset.key : null;
    fill(this.grid, servers.map((s) => this.card(s, stale)));
    if (focused) this.grid.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus();
  }

  card(s, stale = false) {
    const running = !stale && !!s.running;
    const meta = [s.version, s.serverType].filter((x) => typeof x === 'string' && x.trim() !== '');
    const facts = h(
      'div',
      { className: 'facts' },
      meta.length ? h('span', { className: 'fact', text: meta.join(' · ') }) : null,
      Number(s.port) > 0 ? h('span', { className: 'fact' }, 'Port ', h('b', { text: String(s.port) })) : null,
      running && Number.isFinite(s.uptimeSeconds) ? h('span', { className: 'fact' }, 'Up ', h('b', { text: formatUptime(s.uptimeSeconds) })) : null,
    );
    const head = h(
      'div',
      { className: 'card-head' },
      gameTile(s),
      h('div', { className: 'card-title' }, h('h2', { text: s.name || `Server ${s.id}` }), h('p', { className: 'game', text: s.game || s.gameSlug || 'Game server' })),
      statusBadge(stale ? null : running),
    );
    if (!s.onAnotherDevice) {
      return h(
        'a',
        {
          className: `server-card${running ? ' is-running' : ''}`,
          href: `/server/${s.id}/console`,
          dataset: { nav: '', key: String(s.id) },
          attrs: { 'aria-label': `${s.name || `Server ${s.id}`}, ${stale ? 'state unknown' : running ? 'online' : 'offline'}` },
        },
        head,
        facts,
      );
    }
    const where = s.deviceName ? `On ${s.deviceName}` : 'On another device';
    const foot = h('div', { className: 'card-foot' }, h('span', { className: 'device-note' }, icon('device'), where));
    if (s.canClaim) {
      foot.append(
        h('button', { className: 'btn btn-small', type: 'button', dataset: { key: `claim-${s.id}` }, onClick: (e) => this.claim(s, e.currentTarget) }, icon('move'), 'Move to this PC'),
      );
    } else {
      foot.append(h('span', { className: 'muted small', text: 'Manage it from the panel of that PC.' }));
    }
    return h('div', { className: 'server-card remote', dataset: { key: String(s.id) } }, head, facts, foot);
  }

  async claim(s, button) {
    const name = s.name || `Server ${s.id}`;
    if (!window.confirm(`Move “${name}” to this PC? Its folder here will be used from now on.`)) return;
    button.disabled = true;
    button.classList.add('busy');
    const r = await request(`/api/server/${s.id}/claim`, { method: 'POST', body: {} });
    if (this.closed) return;
    button.disabled = false;
    button.classList.remove('busy');
    if (!r.ok) {
      toast(errorText(r, "Couldn't move the server to this device."), 'error');
      return;
    }
    toast(`${name} now runs from this PC.`, 'ok');
    this.poll.start();
  }
}
