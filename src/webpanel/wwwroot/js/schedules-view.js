// A server's schedules: the list with each one's timing, next and last run, a switch, run now,
// edit and delete, and the form that creates or edits one. The account service keeps them;
// this PC's schedule runner carries them out.
import { errorText, request } from './api.js';
import { fill, h } from './dom.js';
import {
  ACTIONS, POLICIES, WEEKDAYS, bodyFromForm, describeAction, describePolicy, describeTiming, formFromSchedule,
} from './schedules-logic.js';
import { toast } from './ui.js';

function option(value, label, selected) {
  const o = h('option', { value, text: label });
  if (selected) o.selected = true;
  return o;
}

function field(label, control, extra = {}) {
  return h('label', { className: 'sc-field', ...extra }, h('span', { text: label }), control);
}

export class SchedulesSection {
  constructor(root, detail) {
    this.id = detail.id;
    this.closed = false;
    this.results = new Map();  // schedule id -> the text of its last run from this page
    this.listEl = h('div', { className: 'sc-list' });
    this.formSlot = h('div', { className: 'sc-form-slot' });
    const add = h('button', { className: 'btn btn-primary sc-new', type: 'button', text: 'New schedule' });
    add.addEventListener('click', () => this.openForm(null));
    this.page = h('div', { className: 'section-page sc-page' },
      h('div', { className: 'sc-head' }, h('h2', { text: 'Schedules' }), add),
      this.formSlot, this.listEl);
    root.append(this.page);
    this.load();
  }

  destroy() {
    this.closed = true;
  }

  api(path = '', options) {
    return request(`/api/server/${this.id}/schedules${path}`, options);
  }

  async load() {
    const r = await this.api();
    if (this.closed) return;
    if (!r.ok || !r.body || !Array.isArray(r.body.schedules)) {
      fill(this.listEl, h('div', { className: 'form-error', attrs: { role: 'alert' }, text: errorText(r, 'Could not load schedules. Please retry.') }));
      return;
    }
    this.schedules = r.body.schedules;
    if (this.schedules.length === 0) {
      fill(this.listEl, h('p', { className: 'muted sc-empty', text: 'No schedules yet.' }));
      return;
    }
    fill(this.listEl, this.schedules.map((s) => this.row(s)));
  }

  row(s) {
    const message = h('div', { className: 'sc-message', attrs: { role: 'status' } });
    const say = (text, bad) => {
      message.textContent = text;
      message.classList.toggle('form-error', !!bad);
    };
    const known = this.results.get(s.id);
    if (known) say(known.text, known.bad);

    const toggle = h('input', { type: 'checkbox', checked: s.enabled === true, attrs: { 'aria-label': `Enabled: ${s.name}` } });
    toggle.addEventListener('change', async () => {
      toggle.disabled = true;
      const r = await this.api(`/${encodeURIComponent(s.id)}/toggle`, { method: 'POST', body: { enabled: toggle.checked } });
      toggle.disabled = false;
      if (this.closed) return;
      if (!r.ok) {
        toggle.checked = !toggle.checked;
        say(errorText(r, 'Update failed.'), true);
        return;
      }
      s.enabled = toggle.checked;
    });

    const run = h('button', { className: 'btn btn-small sc-run', type: 'button', text: 'Run now' });
    run.addEventListener('click', async () => {
      run.disabled = true;
      say('Running…');
      const r = await this.api(`/${encodeURIComponent(s.id)}/run`, { method: 'POST' });
      run.disabled = false;
      if (this.closed) return;
      const text = (r.body && typeof r.body.result === 'string' && r.body.result) || errorText(r, 'The run failed.');
      this.results.set(s.id, { text, bad: !r.ok });
      say(text, !r.ok);
    });

    const edit = h('button', { className: 'btn btn-small sc-edit', type: 'button', text: 'Edit' });
    edit.addEventListener('click', () => this.openForm(s));

    let confirming = false;
    const del = h('button', { className: 'btn btn-small sc-delete', type: 'button', text: 'Delete' });
    del.addEventListener('click', async () => {
      if (!confirming) {
        confirming = true;
        del.textContent = 'Confirm delete';
        return;
      }
      del.disabled = true;
      const r = await this.api(`/${encodeURIComponent(s.id)}/delete`, { method: 'POST' });
      if (this.closed) return;
      if (!r.ok) {
        del.disabled = false;
        say(errorText(r, 'Delete failed.'), true);
        return;
      }
      toast('Schedule deleted.');
      this.load();
    });

    const policy = describePolicy(s.playerPolicy);
    return h('div', { className: 'sc-row', dataset: { schedule: String(s.id) } },
      h('div', { className: 'sc-main' },
        h('strong', { className: 'sc-name', text: s.name }),
        h('span', { className: 'sc-what', text: describeAction(s) }),
        h('span', { className: 'muted sc-when', text: describeTiming(s) + (policy ? ` · ${policy}` : '') }),
        h('span', { className: 'muted sc-runs' },
          h('span', { className: 'sc-next', text: `Next run: ${s.nextRun || '—'}` }), ' · ',
          h('span', { className: 'sc-last', text: `Last run: ${s.lastRun || 'never'}` })),
        message),
      h('label', { className: 'sc-enabled' }, toggle, 'Enabled'),
      run, edit, del);
  }

  openForm(schedule) {
    const f = formFromSchedule(schedule);
    const name = h('input', { type: 'text', name: 'name', value: f.name, maxLength: 100 });
    const action = h('select', { name: 'action' }, ACTIONS.map((a) => option(a.value, a.label, a.value === f.action)));
    const command = h('input', { type: 'text', name: 'command', value: f.command, attrs: { placeholder: 'say The server restarts soon' } });
    const target = h('select', { name: 'backupTarget' },
      option('local', 'On this PC', !f.backupCloud), option('cloud', 'Cloud storage', f.backupCloud));
    const scope = h('select', { name: 'backupScope' },
      option('files', 'Server files', f.backupScope === 'files'),
      option('database', 'Database', f.backupScope === 'database'),
      option('both', 'Files and database', f.backupScope === 'both'));
    const database = h('input', { type: 'text', name: 'backupDatabase', value: f.backupDatabase });
    const type = h('select', { name: 'type' },
      option('once', 'Once', f.type === 'once'), option('daily', 'Every day', f.type === 'daily'),
      option('weekly', 'Every week', f.type === 'weekly'), option('interval', 'Every few minutes', f.type === 'interval'));
    const runAt = h('input', { type: 'datetime-local', name: 'runAt', value: f.runAt });
    const timeOfDay = h('input', { type: 'time', name: 'timeOfDay', value: f.timeOfDay });
    const dayBoxes = WEEKDAYS.map((d) => h('input', { type: 'checkbox', checked: f.days.includes(d.n), dataset: { day: String(d.n) } }));
    const interval = h('input', { type: 'number', name: 'intervalMinutes', min: 2, step: 1, value: String(f.intervalMinutes) });
    const policy = h('select', { name: 'playerPolicy' }, POLICIES.map((p) => option(p.value, p.label, p.value === f.playerPolicy)));
    const enabled = h('input', { type: 'checkbox', name: 'enabled', checked: f.enabled });
    const error = h('div', { className: 'form-error', attrs: { role: 'alert' }, hidden: true });
    const save = h('button', { className: 'btn btn-primary', type: 'submit', text: schedule ? 'Save schedule' : 'Create schedule' });
    const cancel = h('button', { className: 'btn', type: 'button', text: 'Cancel' });

    const commandField = field('Command', command);
    const backupFields = h('div', { className: 'sc-group' }, field('Keep the backup', target), field('What', scope));
    const databaseField = field('Database', database);
    const onceField = field('Date and time', runAt);
    const timeField = field('Time of day', timeOfDay);
    const daysField = h('fieldset', { className: 'sc-days' }, h('legend', { text: 'Days' }),
      WEEKDAYS.map((d, i) => h('label', {}, dayBoxes[i], d.label)));
    const intervalField = field('Minutes between runs', interval);
    const sync = () => {
      commandField.hidden = action.value !== 'command';
      backupFields.hidden = action.value !== 'backup';
      databaseField.hidden = action.value !== 'backup' || scope.value === 'files';
      onceField.hidden = type.value !== 'once';
      timeField.hidden = type.value !== 'daily' && type.value !== 'weekly';
      daysField.hidden = type.value !== 'weekly';
      intervalField.hidden = type.value !== 'interval';
    };
    for (const el of [action, scope, type]) el.addEventListener('change', sync);
    sync();

    const form = h('form', { className: 'sc-form', attrs: { 'aria-label': schedule ? 'Edit schedule' : 'New schedule' } },
      h('h3', { text: schedule ? `Edit “${schedule.name}”` : 'New schedule' }),
      field('Name', name), field('Action', action), commandField, backupFields, databaseField,
      field('When', type), onceField, timeField, daysField, intervalField,
      field('Players online', policy), h('label', { className: 'sc-check' }, enabled, 'Enabled'),
      error, h('div', { className: 'sc-buttons' }, save, cancel));
    cancel.addEventListener('click', () => fill(this.formSlot));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.hidden = true;
      const body = bodyFromForm({
        name: name.value, action: action.value, command: command.value, backupCloud: target.value === 'cloud',
        backupScope: scope.value, backupDatabase: database.value, type: type.value, runAt: runAt.value,
        timeOfDay: timeOfDay.value, days: dayBoxes.filter((b) => b.checked).map((b) => Number(b.dataset.day)),
        intervalMinutes: interval.value, playerPolicy: policy.value, enabled: enabled.checked,
      });
      save.disabled = true;
      const r = schedule
        ? await this.api(`/${encodeURIComponent(schedule.id)}`, { method: 'PUT', body })
        : await this.api('', { method: 'POST', body });
      save.disabled = false;
      if (this.closed) return;
      if (!r.ok) {
        error.textContent = errorText(r, schedule ? 'Update failed.' : "Couldn't create schedule.");
        error.hidden = false;
        return;
      }
      fill(this.formSlot);
      toast(schedule ? 'Schedule saved.' : 'Schedule created.');
      this.load();
    });
    fill(this.formSlot, form);
    name.focus();
  }
}
