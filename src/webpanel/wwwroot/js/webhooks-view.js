// A server's Discord webhooks: the list with switches, a test message and removal, and a form
// that adds one. The account service keeps them; the panel only passes them through.
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { toast } from './ui.js';

export const WEBHOOK_EVENTS = [
  { key: 'server.online', label: 'Server online', title: '{server} is online', description: 'The server has started.', color: '#22c55e' },
  { key: 'server.offline', label: 'Server offline', title: '{server} is offline', description: 'The server has stopped.', color: '#64748b' },
  { key: 'server.crash', label: 'Server crashed', title: '{server} crashed', description: 'The server stopped unexpectedly.', color: '#ef4444' },
  { key: 'schedule.fired', label: 'Schedule ran', title: '{schedule} ran', description: '{action} on {server}: {result}', color: '#6366f1' },
];

// The message layout a new webhook starts with, one entry per event.
export function defaultEventConfig() {
  const out = {};
  for (const e of WEBHOOK_EVENTS) out[e.key] = { title: e.title, description: e.description, color: e.color };
  return out;
}

export class WebhooksSection {
  constructor(root, detail, tabs = null) {
    this.id = detail.id;
    this.closed = false;
    this.listEl = h('div', { className: 'wh-list' });
    this.formEl = this.form();
    this.page = h('div', { className: 'section-page wh-page' }, tabs,
      h('h2', { text: 'Discord webhooks' }), this.listEl, this.formEl);
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  api(path = '', options) {
    return request(`/api/server/${this.id}/webhooks${path}`, options);
  }

  async load() {
    const r = await this.api();
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.webhooks)) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load webhooks. Please retry.') }));
      return;
    }
    this.hooks = r.body.webhooks;
    if (this.hooks.length === 0) {
      fill(this.listEl, h('p', { className: 'muted wh-empty', text: 'No webhooks yet.' }));
      return;
    }
    fill(this.listEl, this.hooks.map((w) => this.row(w)));
  }

  row(w) {
    const events = Array.isArray(w.events) ? w.events : [];
    const labels = events.map((k) => WEBHOOK_EVENTS.find((e) => e.key === k)?.label || k);
    const toggle = h('input', { type: 'checkbox', checked: w.enabled === true, attrs: { 'aria-label': `Enabled: ${w.name}` } });
    toggle.addEventListener('change', () => this.save({ ...w, enabled: toggle.checked }, toggle));
    let confirming = false;
    const del = h('button', { className: 'btn btn-small wh-delete', type: 'button', text: 'Delete' });
    del.addEventListener('click', async () => {
      if (!confirming) {
        confirming = true;
        del.textContent = 'Confirm delete';
        return;
      }
      del.disabled = true;
      const r = await this.api(`/${encodeURIComponent(w.id)}/delete`, { method: 'POST' });
      if (this.closed) return;
      if (!r.ok) {
        del.disabled = false;
        toast(errorText(r, 'Delete failed.'), 'error');
        return;
      }
      toast('Webhook deleted.');
      this.load();
    });
    const test = h('button', { className: 'btn btn-small', type: 'button', text: 'Send test' });
    test.addEventListener('click', async () => {
      test.disabled = true;
      const r = await this.api(`/${encodeURIComponent(w.id)}/test`, { method: 'POST' });
      test.disabled = false;
      if (this.closed) return;
      toast(r.ok ? 'Test message sent.' : errorText(r, 'Could not send webhook test. Please retry.'), r.ok ? 'info' : 'error');
    });
    return h('div', { className: 'wh-row', dataset: { webhook: String(w.id) } },
      h('div', { className: 'wh-main' },
        h('strong', { className: 'wh-name', text: w.name }),
        h('span', { className: 'muted wh-events', text: labels.length ? labels.join(', ') : 'No events' })),
      h('label', { className: 'wh-enabled' }, toggle, 'Enabled'),
      test, del);
  }

  async save(hook, control) {
    if (control) control.disabled = true;
    const r = await this.api('', { method: 'POST', body: hook });
    if (control) control.disabled = false;
    if (this.closed) return false;
    if (!r.ok) {
      toast(errorText(r, 'Could not save the webhook.'), 'error');
      this.load();
      return false;
    }
    return true;
  }

  form() {
    const name = h('input', { type: 'text', name: 'name', maxLength: 100, attrs: { 'aria-label': 'Webhook name', placeholder: 'Name' } });
    const url = h('input', { type: 'url', name: 'url', attrs: { 'aria-label': 'Webhook URL', placeholder: 'https://discord.com/api/webhooks/…' } });
    const boxes = WEBHOOK_EVENTS.map((e) => h('input', { type: 'checkbox', checked: e.key !== 'schedule.fired', dataset: { event: e.key } }));
    const enabled = h('input', { type: 'checkbox', checked: true, attrs: { 'aria-label': 'Enabled' } });
    const error = h('div', { className: 'form-error', attrs: { role: 'alert' }, hidden: true });
    const add = h('button', { className: 'btn btn-primary', type: 'submit', text: 'Add webhook' });
    const form = h('form', { className: 'wh-form' },
      h('h3', { text: 'Add a webhook' }), name, url,
      h('div', { className: 'wh-event-choices' },
        WEBHOOK_EVENTS.map((e, i) => h('label', {}, boxes[i], e.label))),
      h('label', {}, enabled, 'Enabled'), error, add);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.hidden = true;
      if (!name.value.trim() || !url.value.trim()) {
        error.textContent = 'Name and URL are required.';
        error.hidden = false;
        return;
      }
      const hook = {
        name: name.value,
        url: url.value.trim(),
        events: boxes.filter((b) => b.checked).map((b) => b.dataset.event),
        eventConfig: defaultEventConfig(),
        enabled: enabled.checked,
      };
      add.disabled = true;
      const r = await this.api('', { method: 'POST', body: hook });
      add.disabled = false;
      if (this.closed) return;
      if (!r.ok) {
        error.textContent = errorText(r, 'Could not save the webhook.');
        error.hidden = false;
        return;
      }
      name.value = '';
      url.value = '';
      toast('Webhook added.');
      this.load();
    });
    return form;
  }
}
