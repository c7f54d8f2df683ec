// The accounts a server is shared with and what each may do: invite by e-mail, change a
// share's permissions, remove it. Only the owner sees this section.
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import { SHARE_PERMISSIONS } from './schedules-logic.js';

const FILES_NOTE = 'Files lets this user change what the server runs: its start script, plugins and configuration. Give it only to people you trust with this PC.';
import { toast } from './ui.js';

function permissionBoxes(values, name) {
  return SHARE_PERMISSIONS.map((p) => h('input', {
    type: 'checkbox', checked: values[p.key] === true, dataset: { perm: p.key }, attrs: { 'aria-label': `${p.label}${name ? `: ${name}` : ''}` },
  }));
}

function chosen(boxes) {
  const out = {};
  for (const b of boxes) out[b.dataset.perm] = b.checked;
  return out;
}

export class UsersSection {
  constructor(root, detail) {
    this.id = detail.id;
    this.closed = false;
    this.listEl = h('div', { className: 'us-list' });
    this.page = h('div', { className: 'section-page us-page' },
      h('h2', { text: 'Users' }),
      h('p', { className: 'muted', text: 'People you share this server with, and what each of them may do.' }),
      this.listEl, this.form());
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  api(path, options) {
    return request(`/api/server/${this.id}/users${path}`, options);
  }

  async load() {
    const r = await this.api('');
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.users)) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Failed to load users.') }));
      return;
    }
    if (r.body.users.length === 0) {
      fill(this.listEl, h('p', { className: 'muted us-empty', text: 'This server is not shared with anyone.' }));
      return;
    }
    fill(this.listEl, r.body.users.map((u) => this.row(u)));
  }

  row(u) {
    const boxes = permissionBoxes(u, u.email);
    const message = h('div', { className: 'form-error us-message', attrs: { role: 'alert' }, hidden: true });
    const fail = (text) => {
      message.textContent = text;
      message.hidden = false;
    };
    const save = h('button', { className: 'btn btn-small us-save', type: 'button', text: 'Save' });
    save.addEventListener('click', async () => {
      message.hidden = true;
      save.disabled = true;
      const r = await this.api('/update', { method: 'POST', body: { shareId: u.shareId, ...chosen(boxes) } });
      save.disabled = false;
      if (this.closed) return;
      if (!r.ok) return fail(errorText(r, 'Update failed.'));
      toast(`Permissions of ${u.email} saved.`);
    });
    let confirming = false;
    const remove = h('button', { className: 'btn btn-small us-remove', type: 'button', text: 'Remove' });
    remove.addEventListener('click', async () => {
      if (!confirming) {
        confirming = true;
        remove.textContent = 'Confirm remove';
        return;
      }
      remove.disabled = true;
      const r = await this.api('/remove', { method: 'POST', body: { shareId: u.shareId } });
      if (this.closed) return;
      if (!r.ok) {
        remove.disabled = false;
        return fail(errorText(r, 'Remove failed.'));
      }
      toast(`${u.email} no longer has access.`);
      this.load();
    });
    return h('div', { className: 'us-row', dataset: { share: String(u.shareId) } },
      h('strong', { className: 'us-email', text: u.email }),
      h('div', { className: 'us-perms' }, SHARE_PERMISSIONS.map((p, i) => h('label', {}, boxes[i], p.label))),
      h('div', { className: 'us-buttons' }, save, remove), message);
  }

  form() {
    const email = h('input', { type: 'email', name: 'email', attrs: { 'aria-label': 'E-mail address', placeholder: 'friend@example.com' } });
    const boxes = permissionBoxes({ power: true, command: true });
    const error = h('div', { className: 'form-error', attrs: { role: 'alert' }, hidden: true });
    const add = h('button', { className: 'btn btn-primary', type: 'submit', text: 'Share' });
    const form = h('form', { className: 'us-form', attrs: { 'aria-label': 'Share this server' } },
      h('h3', { text: 'Share this server' }), email,
      h('div', { className: 'us-perms' }, SHARE_PERMISSIONS.map((p, i) => h('label', {}, boxes[i], p.label))),
      h('p', { className: 'us-note', text: FILES_NOTE }),
      error, add);
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.hidden = true;
      if (!email.value.trim()) {
        error.textContent = 'Email is required.';
        error.hidden = false;
        return;
      }
      add.disabled = true;
      const r = await this.api('/add', { method: 'POST', body: { email: email.value.trim(), ...chosen(boxes) } });
      add.disabled = false;
      if (this.closed) return;
      if (!r.ok) {
        error.textContent = errorText(r, "Couldn't share.");
        error.hidden = false;
        return;
      }
      toast(`Shared with ${email.value.trim()}.`);
      email.value = '';
      this.load();
    });
    return form;
  }
}
