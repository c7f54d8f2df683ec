// The server's Tebex store on the Integrations tab: linking the store key, the console revenue
// switch and the revenue figures with the latest sales.
import { errorText, request } from './api.js';
import { fill, h, icon } from './dom.js';
import { toast } from './ui.js';

export const SUM_HELP =
  'Sums add every payment the store reports as it is: refunds and chargebacks count like sales, and payments in other currencies are added without conversion.';

// A sum for the view: two decimals and the store's symbol.
export function money(value, symbol) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '';
  return `${symbol || ''}${n.toFixed(2)}`;
}

export class TebexSection {
  constructor(root, detail) {
    this.root = root;
    this.id = detail.id;
    this.closed = false;
    this.card = h('div', { className: 'tunnel-card tebex-card', id: 'tebex' });
    root.append(h('div', { className: 'section-page tunnel-page' }, this.card));
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  head() {
    return h('div', { className: 'tunnel-head' }, h('div', { className: 'tunnel-title' }, icon('activity'), h('h2', { text: 'Tebex store' })));
  }

  async load() {
    fill(this.card, this.head(), h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
    const r = await request(`/api/server/${this.id}/tebex`);
    if (this.closed) return;
    if (!r.ok || !r.body) {
      fill(this.card, this.head(), h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load the Tebex settings.') }));
      return;
    }
    this.state = r.body;
    if (!r.body.connected) return this.renderSetup();
    this.renderLinked();
  }

  renderSetup() {
    const key = h('input', { className: 'tunnel-input', type: 'password', id: 'tebex-secret', autocomplete: 'off', placeholder: 'Store secret key', attrs: { 'aria-label': 'Tebex secret key' } });
    const error = h('div', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
    const form = h(
      'form',
      {
        className: 'tunnel-add',
        onSubmit: async (e) => {
          e.preventDefault();
          error.hidden = true;
          const r = await request(`/api/server/${this.id}/tebex`, { method: 'POST', body: { secret: key.value, clear: false } });
          if (this.closed) return;
          if (!r.ok) {
            error.hidden = false;
            error.textContent = errorText(r, 'Could not save Tebex settings.');
            return;
          }
          this.load();
        },
      },
      key,
      h('button', { className: 'btn btn-primary', type: 'submit', id: 'tebex-save', text: 'Link store' }),
    );
    fill(this.card, this.head(), h('p', { className: 'muted', text: 'Link your Tebex web store with its secret key (Tebex: Integrations → Game servers) to see revenue and sales here. The key stays on this PC.' }), form, error);
  }

  async renderLinked() {
    const s = this.state;
    const show = h('input', {
      className: 'gs-switch',
      type: 'checkbox',
      id: 'tebex-show-revenue',
      checked: !!s.showRevenue,
      attrs: { role: 'switch', 'aria-label': 'Show revenue in the console' },
      onChange: async () => {
        const r = await request(`/api/server/${this.id}/tebex/preferences`, { method: 'POST', body: { showRevenue: show.checked } });
        if (!r.ok) toast(errorText(r, 'Could not save Tebex settings.'), 'error');
      },
    });
    const unlink = h('button', {
      className: 'btn btn-small',
      type: 'button',
      id: 'tebex-unlink',
      text: 'Unlink',
      onClick: async () => {
        const r = await request(`/api/server/${this.id}/tebex`, { method: 'POST', body: { clear: true } });
        if (!r.ok) toast(errorText(r, 'Could not save Tebex settings.'), 'error');
        this.load();
      },
    });
    const figures = h('div', { className: 'tebex-figures', id: 'tebex-figures' }, h('span', { className: 'spinner small', attrs: { 'aria-label': 'Loading' } }));
    const store = s.valid ? `${s.name} (${s.domain}) · ${s.serverName}` : 'The store key could not be checked with Tebex right now.';
    fill(
      this.card,
      this.head(),
      h('p', { className: 'muted', id: 'tebex-store', text: store }),
      h('label', { className: 'tunnel-head' }, h('span', { text: 'Show revenue in the console' }), show),
      figures,
      h('p', { className: 'muted', text: SUM_HELP }),
      unlink,
    );
    const r = await request(`/api/server/${this.id}/tebex/sales`);
    if (this.closed) return;
    if (!r.ok || !r.body || !r.body.available) {
      fill(figures, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load Tebex sales. Please retry.') }));
      return;
    }
    const b = r.body;
    const sym = b.currencySymbol || b.currency;
    const sums = [
      ['Last 7 days', b.summary.days7],
      ['Last 30 days', b.summary.days30],
      ['Last 365 days', b.summary.days365],
      ['All time', b.summary.allTime],
    ];
    fill(
      figures,
      b.stale ? h('p', { className: 'form-warning', text: 'Tebex did not answer; these figures are from the last successful read.' }) : null,
      h('dl', { className: 'tebex-sums' }, sums.map(([label, v]) => [h('dt', { text: label }), h('dd', { text: money(v, sym) })])),
      h(
        'ul',
        { className: 'tunnel-log tebex-sales' },
        (b.transactions || []).slice(0, 25).map((t) => h('li', { className: 'tunnel-log-line' }, h('span', { className: 'muted', text: t.date }), h('span', { text: `${t.customer} · ${t.package} · ${money(t.amount, '')} ${t.currency} · ${t.status}` }))),
      ),
    );
  }
}
