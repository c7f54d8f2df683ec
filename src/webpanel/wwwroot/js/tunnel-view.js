// The server's Port Forward tunnel on the Integrations tab: the switch with the tunnel's state
// and public address, and the tunnel's extra public ports.
import { errorText, request } from './api.js';
import { clear, fill, h, icon } from './dom.js';
import { Poller } from './poller.js';
import { copyText, toast } from './ui.js';

// While the tunnel comes up the state is read as often as the panel checks the service.
export const COMING_EVERY_MS = 3000;
export const IDLE_EVERY_MS = 15000;
// The panel writes its waiting line after a minute and gives up after five.
export const WAITING_AFTER_MS = 60000;
export const GIVE_UP_AFTER_MS = 300000;

export const TEXTS = {
  notLinked: "FarWire isn't connected. Connect it first.",
  linkHint: 'Link your Port Forward account under the general settings (Integrations), then come back here.',
  off: 'Off. Players reach this server only on your own network or through ports you forwarded yourself.',
  coming: 'Setting up the tunnel…',
  waiting: 'The tunnel is still being set up, please wait.',
  timedOut: 'Timed out waiting for the tunnel to become active. The server console says why.',
  on: 'On. Players join with this address:',
  unreadable: 'Could not load Port Forward status. Please retry.',
};

// What the switch shows, from the last integrations reply and the local facts:
// `reply` is {ok, body} of GET /integrations (null before the first answer), `comingSince`
// the time the switch was turned on here (or the first pending answer), `now` the clock.
// -> {kind: 'loading'|'unlinked'|'off'|'coming'|'on'|'error', text, address, checked, enabled}
export function tunnelState(reply, comingSince, now) {
  if (!reply) return { kind: 'loading', text: '', address: '', checked: false, enabled: false };
  if (!reply.ok || !reply.body || typeof reply.body !== 'object') {
    return { kind: 'error', text: errorText(reply, TEXTS.unreadable), address: '', checked: false, enabled: false };
  }
  const b = reply.body;
  if (b.farwireConnected !== true) {
    return { kind: 'unlinked', text: TEXTS.notLinked, address: '', checked: false, enabled: false };
  }
  const address = typeof b.address === 'string' ? b.address.trim() : '';
  if (b.farwireEnabled === true && address !== '') {
    return { kind: 'on', text: TEXTS.on, address, checked: true, enabled: true };
  }
  if (b.farwirePending === true || comingSince !== null) {
    const waited = comingSince === null ? 0 : now - comingSince;
    let text = TEXTS.coming;
    if (waited >= GIVE_UP_AFTER_MS) text = TEXTS.timedOut;
    else if (waited >= WAITING_AFTER_MS) text = TEXTS.waiting;
    return { kind: 'coming', text, address: '', checked: true, enabled: waited >= GIVE_UP_AFTER_MS };
  }
  return { kind: 'off', text: TEXTS.off, address: '', checked: false, enabled: true };
}

// The public address of an extra port: the tunnel's host with the port's own public port.
// The last notice of a Bedrock server's NetherNet single-port mode (a restart it waits for), as
// the server console wrote it; '' when there is none.
export function bedrockNotice(reply) {
  const b = reply && reply.ok && reply.body ? reply.body : {};
  return typeof b.bedrockNotice === 'string' ? b.bedrockNotice.trim() : '';
}

export function extraPortAddress(tunnelAddress, remotePort) {
  const a = String(tunnelAddress || '').trim();
  const port = Number(remotePort);
  if (a === '' || !Number.isInteger(port) || port <= 0) return '';
  let host = a;
  const m = /^(\[[^\]]*\]|[^:]+):\d+$/.exec(a);
  if (m) host = m[1];
  else if (a.includes(':') && !a.startsWith('[')) host = `[${a}]`;
  return `${host}:${port}`;
}

// A local port as typed: a whole number from 1 to 65535, else null.
export function parseLocalPort(text) {
  const t = String(text ?? '').trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export class TunnelSection {
  constructor(root, detail, { now = () => Date.now(), tabs = null } = {}) {
    this.root = root;
    this.tabs = tabs;
    this.id = detail.id;
    this.now = now;
    this.closed = false;
    this.reply = null;
    this.comingSince = null;
    this.busy = false;
    this.portsShown = false;
    this.poll = new Poller(() => this.refresh(), COMING_EVERY_MS);
    this.build();
    this.poll.start();
  }

  destroy() {
    this.closed = true;
    this.poll.stop();
  }

  build() {
    this.switchEl = h('input', {
      className: 'gs-switch',
      type: 'checkbox',
      id: 'tunnel-switch',
      disabled: true,
      attrs: { role: 'switch', 'aria-label': 'Port Forward' },
      onChange: () => this.toggle(this.switchEl.checked),
    });
    this.stateEl = h('div', { className: 'tunnel-state', attrs: { role: 'status', 'aria-live': 'polite' } });
    this.errorEl = h('div', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
    this.noticeEl = h('p', { className: 'tunnel-notice', hidden: true, attrs: { role: 'note' } });
    this.portsCard = h('div', { className: 'tunnel-card tunnel-ports', hidden: true });
    this.root.append(
      h(
        'div',
        { className: 'section-page tunnel-page' },
        this.tabs,
        h(
          'div',
          { className: 'tunnel-card' },
          h(
            'div',
            { className: 'tunnel-head' },
            h('div', { className: 'tunnel-title' }, icon('tunnel'), h('h2', { text: 'Port Forward' })),
            this.switchEl,
          ),
          h('p', { className: 'muted', text: 'A Farwire tunnel gives this server a public address, so players can join without opening ports on your router.' }),
          this.stateEl,
          this.noticeEl,
          this.errorEl,
        ),
        this.portsCard,
      ),
    );
    this.render();
  }

  async refresh() {
    const r = await request(`/api/server/${this.id}/integrations`);
    if (this.closed) return;
    // A poll that got no answer keeps what is shown.
    if (r.failed && this.reply) return;
    this.reply = r;
    const b = r.ok && r.body ? r.body : {};
    if (b.farwireEnabled === true || b.farwireConnected !== true) this.comingSince = null;
    else if (b.farwirePending === true && this.comingSince === null) this.comingSince = this.now();
    else if (b.farwirePending !== true && !this.busy) this.comingSince = null;
    this.render();
  }

  state() {
    return tunnelState(this.reply, this.comingSince, this.now());
  }

  render() {
    const s = this.state();
    this.poll.intervalMs = s.kind === 'coming' ? COMING_EVERY_MS : IDLE_EVERY_MS;
    this.switchEl.checked = s.checked;
    this.switchEl.disabled = this.busy || !s.enabled;
    this.stateEl.dataset.state = s.kind;
    if (s.kind === 'loading') {
      fill(this.stateEl, h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
    } else if (s.kind === 'unlinked') {
      fill(this.stateEl, h('p', { className: 'tunnel-text', text: s.text }), h('p', { className: 'muted', text: TEXTS.linkHint }));
    } else if (s.kind === 'coming') {
      fill(this.stateEl, h('p', { className: 'tunnel-text tunnel-coming' }, h('span', { className: 'spinner small', attrs: { 'aria-hidden': 'true' } }), h('span', { text: s.text })));
    } else if (s.kind === 'on') {
      fill(
        this.stateEl,
        h('p', { className: 'tunnel-text', text: s.text }),
        h(
          'div',
          { className: 'addr-chip tunnel-address' },
          icon('tunnel'),
          h('code', { text: s.address }),
          h('button', {
            className: 'icon-btn',
            type: 'button',
            attrs: { 'aria-label': 'Copy tunnel address' },
            onClick: async () => toast((await copyText(s.address)) ? 'Address copied.' : 'Could not copy the address.', 'info'),
          }, icon('copy')),
        ),
      );
    } else {
      fill(this.stateEl, h('p', { className: `tunnel-text${s.kind === 'error' ? ' tunnel-bad' : ''}`, text: s.text }));
    }
    const notice = bedrockNotice(this.reply);
    this.noticeEl.hidden = !notice;
    this.noticeEl.textContent = notice;
    const showPorts = s.kind === 'on';
    this.portsCard.hidden = !showPorts;
    if (showPorts && !this.portsShown) this.loadPorts();
    this.portsShown = showPorts;
    this.address = s.address;
  }

  showError(text) {
    this.errorEl.hidden = !text;
    this.errorEl.textContent = text || '';
  }

  async toggle(on) {
    if (this.busy) return;
    this.busy = true;
    this.showError('');
    if (on) this.comingSince = this.now();
    this.render();
    const r = await request(`/api/server/${this.id}/farwire`, { method: 'POST', body: { enabled: on } });
    if (this.closed) return;
    this.busy = false;
    if (!r.ok) {
      this.comingSince = null;
      this.showError(errorText(r, 'Action failed'));
    } else if (!on) {
      this.comingSince = null;
    }
    await this.refresh();
  }

  // --- extra ports ---

  async loadPorts() {
    fill(this.portsCard, this.portsHead(null), h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
    const r = await request(`/api/server/${this.id}/farwire/extra-ports`);
    if (this.closed || this.portsCard.hidden) return;
    this.renderPorts(r);
  }

  portsHead(reply) {
    const b = reply && reply.ok && reply.body ? reply.body : null;
    const count = b && Number.isInteger(b.count) ? b.count : null;
    const limit = b && Number.isInteger(b.limit) && b.limit > 0 ? b.limit : null;
    return h(
      'div',
      { className: 'tunnel-head' },
      h('div', { className: 'tunnel-title' }, icon('network'), h('h2', { text: 'Extra ports' })),
      count !== null && limit !== null ? h('span', { className: 'chip tunnel-count', text: `${count} of ${limit}` }) : null,
    );
  }

  renderPorts(r) {
    clear(this.portsCard);
    this.portsCard.append(
      this.portsHead(r),
      h('p', { className: 'muted', text: 'More ports of this server on the same public address, for example a query or voice port.' }),
    );
    if (!r.ok || !r.body || !Array.isArray(r.body.ports)) {
      this.portsCard.append(h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Failed to load extra ports.') }));
      return;
    }
    const ports = r.body.ports;
    if (ports.length === 0) {
      this.portsCard.append(h('p', { className: 'muted tunnel-empty', text: 'No extra ports yet.' }));
    } else {
      this.portsCard.append(
        h(
          'ul',
          { className: 'tunnel-port-list' },
          ports.map((p) => this.portRow(p)),
        ),
      );
    }
    this.portsCard.append(this.addForm());
  }

  portRow(p) {
    const address = extraPortAddress(this.address, p.remotePort);
    const remove = h('button', {
      className: 'btn btn-small tunnel-remove',
      type: 'button',
      attrs: { 'aria-label': `Remove ${p.labelDisplay || 'port'}` },
      text: 'Remove',
      onClick: () => this.removePort(p, remove),
    });
    return h(
      'li',
      { className: 'tunnel-port', dataset: { port: String(p.id ?? '') } },
      h('span', { className: 'tunnel-port-label', text: p.labelDisplay || `Port ${p.remotePort}` }),
      h('code', { className: 'tunnel-port-address', text: address || String(p.remotePort ?? '') }),
      h('span', { className: 'muted tunnel-port-local', text: `local ${p.localPort}` }),
      h('span', { className: 'chip tunnel-port-protocol', text: p.protocolDisplay || 'TCP' }),
      remove,
    );
  }

  addForm() {
    const port = h('input', { className: 'tunnel-input tunnel-input-port', type: 'number', id: 'tunnel-port-local', min: '1', max: '65535', placeholder: 'Local port', attrs: { 'aria-label': 'Local port' } });
    const protocol = h(
      'select',
      { className: 'tunnel-input', id: 'tunnel-port-protocol', attrs: { 'aria-label': 'Protocol' } },
      h('option', { value: 'tcp', text: 'TCP' }),
      h('option', { value: 'udp', text: 'UDP' }),
      h('option', { value: 'both', text: 'TCP and UDP' }),
    );
    const label = h('input', { className: 'tunnel-input', type: 'text', id: 'tunnel-port-label', maxLength: 64, placeholder: 'Label (optional)', attrs: { 'aria-label': 'Label' } });
    const error = h('div', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
    const submit = h('button', { className: 'btn btn-primary', type: 'submit', id: 'tunnel-port-add', text: 'Add port' });
    const form = h(
      'form',
      {
        className: 'tunnel-add',
        // The page says what is wrong with the port in its own words.
        noValidate: true,
        onSubmit: async (e) => {
          e.preventDefault();
          const n = parseLocalPort(port.value);
          if (n === null) {
            error.hidden = false;
            error.textContent = 'Local port must be a whole number from 1 to 65535.';
            return;
          }
          submit.disabled = true;
          const r = await request(`/api/server/${this.id}/farwire/extra-ports`, {
            method: 'POST',
            body: { localPort: n, protocol: protocol.value, label: label.value.trim() },
          });
          if (this.closed) return;
          submit.disabled = false;
          if (!r.ok) {
            error.hidden = false;
            error.textContent = errorText(r, 'Failed to add extra port.');
            return;
          }
          this.loadPorts();
        },
      },
      port,
      protocol,
      label,
      submit,
    );
    return h('div', {}, form, error);
  }

  async removePort(p, button) {
    button.disabled = true;
    const r = await request(`/api/server/${this.id}/farwire/extra-ports/${encodeURIComponent(p.id)}/delete`, { method: 'POST' });
    if (this.closed) return;
    if (!r.ok) {
      button.disabled = false;
      toast(errorText(r, 'Failed to remove extra port.'), 'error');
      return;
    }
    this.loadPorts();
  }
}
