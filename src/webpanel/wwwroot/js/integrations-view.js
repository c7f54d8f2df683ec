// The owner's Integrations tab beyond the server's own tunnel: the host's services published
// through the tunnelling account (the web panel itself and the host's MySQL server) and the
// tunnel activity log of this server.
import { errorText, request } from './api.js';
import { fill, h, icon } from './dom.js';
import { confirmAction } from './modal.js';
import { Poller } from './poller.js';
import { copyText, toast } from './ui.js';

const STARTING_EVERY_MS = 3000;
const IDLE_EVERY_MS = 15000;
const ACTIVITY_EVERY_MS = 10000;

export const SERVICE_TEXTS = {
  webpanel: { name: 'Web panel', about: 'Reach this panel from anywhere through a public HTTPS address.' },
  mysql_server: { name: 'MySQL', about: "Reach this PC's MySQL server from outside, for example from a game server hosted elsewhere." },
};
export const MYSQL_WARNING =
  'Anyone who finds this address can try to sign in to your database. Use strong passwords for every MySQL user and never leave an account without one.';
export const RECREATE_TEXT =
  'Changing the local port recreates this service tunnel and may change its public address.';

// What one service row shows -> {text, busy, address}.
export function serviceState(row) {
  switch (row && row.status) {
    case 'active':
      return { text: 'On. Public address:', busy: false, address: String(row.address || '') };
    case 'starting':
      return { text: 'Setting up the tunnel…', busy: true, address: '' };
    case 'unavailable':
      return { text: 'Switched on, but the tunnel is not serving. Switch it off and on again to retry.', busy: false, address: '' };
    default:
      return { text: 'Off.', busy: false, address: '' };
  }
}

// A port typed by the owner: a whole number 1..65535, else null.
export function parsePort(text) {
  const t = String(text ?? '').trim();
  if (!/^[0-9]{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export class HostServicesSection {
  constructor(root) {
    this.root = root;
    this.closed = false;
    this.busy = false;
    this.reply = null;
    this.poll = new Poller(() => this.refresh(), IDLE_EVERY_MS);
    this.card = h('div', { className: 'tunnel-card host-services', id: 'host-services' });
    root.append(h('div', { className: 'section-page tunnel-page' }, this.card));
    this.render();
    this.poll.start();
  }

  destroy() {
    this.closed = true;
    this.poll.stop();
  }

  async refresh() {
    const r = await request('/api/farwire/account');
    if (this.closed) return;
    if (r.failed && this.reply) return;
    this.reply = r;
    this.render();
  }

  render() {
    const r = this.reply;
    const head = h(
      'div',
      { className: 'tunnel-head' },
      h('div', { className: 'tunnel-title' }, icon('network'), h('h2', { text: 'Host services' })),
    );
    if (!r) {
      fill(this.card, head, h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
      return;
    }
    if (!r.ok || !r.body || !Array.isArray(r.body.services)) {
      fill(this.card, head, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load Port Forward account. Please retry.') }));
      return;
    }
    const b = r.body;
    const account = b.connected
      ? h('p', { className: 'muted', id: 'farwire-account', text: `Port Forward account: ${b.email || 'linked'}` })
      : h('p', { className: 'muted', id: 'farwire-account', text: 'Link your Port Forward account under the general settings (Integrations) to publish these services.' });
    const starting = b.services.some((s) => s.status === 'starting');
    this.poll.intervalMs = starting ? STARTING_EVERY_MS : IDLE_EVERY_MS;
    fill(this.card, head, account, h('ul', { className: 'host-service-list' }, b.services.map((s) => this.row(s, b.connected))));
  }

  row(s, linked) {
    const texts = SERVICE_TEXTS[s.type] || { name: s.type, about: '' };
    const state = serviceState(s);
    const sw = h('input', {
      className: 'gs-switch',
      type: 'checkbox',
      id: `service-switch-${s.type}`,
      checked: !!s.enabled,
      disabled: this.busy || !linked || state.busy,
      attrs: { role: 'switch', 'aria-label': texts.name },
      onChange: () => this.toggle(s.type, { enabled: sw.checked }),
    });
    const status = h(
      'p',
      { className: 'tunnel-text', dataset: { state: s.status || '' }, attrs: { role: 'status' } },
      state.busy ? h('span', { className: 'spinner small', attrs: { 'aria-hidden': 'true' } }) : null,
      h('span', { text: state.text }),
    );
    const address = state.address
      ? h(
          'div',
          { className: 'addr-chip service-address-chip' },
          icon('tunnel'),
          h('code', { className: 'service-address', text: state.address }),
          h('button', {
            className: 'icon-btn',
            type: 'button',
            attrs: { 'aria-label': `Copy ${texts.name} address` },
            onClick: async () => toast((await copyText(state.address)) ? 'Address copied.' : 'Could not copy the address.', 'info'),
          }, icon('copy')),
        )
      : null;
    const item = h(
      'li',
      { className: 'host-service', dataset: { service: s.type } },
      h('div', { className: 'tunnel-head' }, h('h3', { text: texts.name }), sw),
      h('p', { className: 'muted', text: texts.about }),
      s.type === 'mysql_server' ? h('p', { className: 'form-warning', text: MYSQL_WARNING }) : null,
      status,
      address,
    );
    if (s.canEditLocalPort) item.append(this.portForm(s, linked));
    return item;
  }

  portForm(s, linked) {
    const input = h('input', { className: 'tunnel-input tunnel-input-port', type: 'number', id: `service-port-${s.type}`, min: '1', max: '65535', value: String(s.localPort ?? ''), attrs: { 'aria-label': 'Local port' } });
    const save = h('button', { className: 'btn btn-small', type: 'submit', text: 'Save port', disabled: !linked });
    return h(
      'form',
      {
        className: 'tunnel-add',
        noValidate: true,
        onSubmit: async (e) => {
          e.preventDefault();
          const port = parsePort(input.value);
          if (port === null) {
            toast('Local port must be a whole number from 1 to 65535.', 'error');
            return;
          }
          const body = { enabled: !!s.enabled, localPort: port };
          if (s.hasTunnel && port !== s.localPort) {
            confirmAction({
              title: 'Change the local port?',
              text: RECREATE_TEXT,
              okText: 'Recreate',
              run: async () => this.toggle(s.type, { ...body, recreate: true }),
            });
            return;
          }
          this.toggle(s.type, body);
        },
      },
      h('label', { className: 'muted', text: 'Local port ', attrs: { for: `service-port-${s.type}` } }),
      input,
      save,
    );
  }

  async toggle(type, body) {
    if (this.busy) return true;
    this.busy = true;
    this.render();
    const r = await request(`/api/farwire/services/${encodeURIComponent(type)}`, { method: 'POST', body });
    if (this.closed) return true;
    this.busy = false;
    if (!r.ok) toast(errorText(r, 'Action failed'), 'error');
    await this.refresh();
    return true;
  }
}

// The log's time as the owner's clock shows it.
function when(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text || '') : d.toLocaleString();
}

export class TunnelActivitySection {
  constructor(root, detail) {
    this.root = root;
    this.id = detail.id;
    this.closed = false;
    this.reply = null;
    this.poll = new Poller(() => this.refresh(), ACTIVITY_EVERY_MS);
    this.card = h('div', { className: 'tunnel-card tunnel-activity', id: 'tunnel-activity' });
    root.append(h('div', { className: 'section-page tunnel-page' }, this.card));
    this.render();
    this.poll.start();
  }

  destroy() {
    this.closed = true;
    this.poll.stop();
  }

  async refresh() {
    const r = await request(`/api/server/${this.id}/farwire/activity`);
    if (this.closed) return;
    if (r.failed && this.reply) return;
    this.reply = r;
    this.render();
  }

  render() {
    const r = this.reply;
    const b = r && r.ok && r.body ? r.body : null;
    const clearBtn = h('button', {
      className: 'btn btn-small',
      type: 'button',
      id: 'tunnel-activity-clear',
      text: 'Clear',
      disabled: !b || !b.active || !Array.isArray(b.logs) || b.logs.length === 0,
      onClick: () => this.clearLogs(clearBtn),
    });
    const head = h(
      'div',
      { className: 'tunnel-head' },
      h('div', { className: 'tunnel-title' }, icon('activity'), h('h2', { text: 'Tunnel activity' })),
      clearBtn,
    );
    if (!r) {
      fill(this.card, head, h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
      return;
    }
    if (!b) {
      fill(this.card, head, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the tunnel activity.') }));
      return;
    }
    if (!b.configured || !b.active) {
      fill(this.card, head, h('p', { className: 'muted tunnel-empty', text: 'This server has no active tunnel, so there is no activity to show.' }));
      return;
    }
    const logs = Array.isArray(b.logs) ? b.logs : [];
    fill(
      this.card,
      head,
      logs.length === 0
        ? h('p', { className: 'muted tunnel-empty', text: 'No tunnel activity yet.' })
        : h(
            'ul',
            { className: 'tunnel-log' },
            logs.map((e) =>
              h(
                'li',
                { className: `tunnel-log-line${e.general ? ' general' : ''}`, dataset: { sequence: String(e.sequence) } },
                h('time', { className: 'muted', text: when(e.createdAt), attrs: { datetime: String(e.createdAt || '') } }),
                h('span', { text: e.text }),
              ),
            ),
          ),
    );
  }

  async clearLogs(button) {
    const tunnelId = this.reply?.body?.currentTunnelId || '';
    button.disabled = true;
    const r = await request(`/api/server/${this.id}/farwire/activity/clear`, { method: 'POST', body: { tunnelId } });
    if (this.closed) return;
    if (!r.ok) toast(errorText(r, 'Could not clear the tunnel activity.'), 'error');
    await this.refresh();
  }
}
