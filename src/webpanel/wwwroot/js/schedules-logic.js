// The Schedules section's rules without the page: what a stored schedule says in words, how the
// form's fields become a request body and how a stored schedule fills the form again. A backup
// is a command schedule whose command is "@backup:local" or "@backup:cloud".

export const WEEKDAYS = [
  { n: 1, label: 'Mon' }, { n: 2, label: 'Tue' }, { n: 3, label: 'Wed' }, { n: 4, label: 'Thu' },
  { n: 5, label: 'Fri' }, { n: 6, label: 'Sat' }, { n: 7, label: 'Sun' },
];

export const ACTIONS = [
  { value: 'start', label: 'Start' },
  { value: 'stop', label: 'Stop' },
  { value: 'restart', label: 'Restart' },
  { value: 'command', label: 'Console command' },
  { value: 'backup', label: 'Backup' },
];

export const POLICIES = [
  { value: 'none', label: 'Always run' },
  { value: 'skip_if_players', label: 'Skip if players are online' },
  { value: 'wait_for_empty', label: 'Wait until no players are online' },
];

const BACKUP_MARKER = /^\s*@backup:\s*(\S*)\s*$/i;

// {cloud} when the command is a backup marker, else null.
export function backupTarget(command) {
  const m = BACKUP_MARKER.exec(String(command ?? ''));
  if (!m) return null;
  return { cloud: m[1].toLowerCase() === 'cloud' };
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// "Every day at 03:00", "Mon, Wed at 10:00", "Every 15 minutes", "Once at 2026-04-01 10:00".
export function describeTiming(s) {
  const type = String(s.type ?? '').trim().toLowerCase();
  if (type === 'once') return `Once at ${String(s.runAt ?? '').replace('T', ' ')}`;
  if (type === 'daily') return `Every day at ${s.timeOfDay}`;
  if (type === 'weekly') {
    const days = String(s.daysOfWeek ?? '').split(',').map((d) => Number(d.trim()));
    const names = WEEKDAYS.filter((d) => days.includes(d.n)).map((d) => d.label);
    return `${names.join(', ') || 'No day'} at ${s.timeOfDay}`;
  }
  if (type === 'interval') return `Every ${plural(Number(s.intervalMinutes) || 0, 'minute', 'minutes')}`;
  return type || 'Unknown timing';
}

// What the schedule does, in words.
export function describeAction(s) {
  const action = String(s.action ?? '').trim().toLowerCase();
  if (action === 'command') {
    const backup = backupTarget(s.command);
    if (backup) {
      const what = { database: `database ${s.backupDatabase}`, both: `files and database ${s.backupDatabase}` }[s.backupScope] || 'files';
      return `Back up ${what} ${backup.cloud ? 'to the cloud' : 'on this PC'}`;
    }
    return `Run “${String(s.command ?? '').trim()}”`;
  }
  const a = ACTIONS.find((x) => x.value === action);
  return a ? `${a.label} the server` : action;
}

export function describePolicy(policy) {
  const p = POLICIES.find((x) => x.value === policy);
  return p && p.value !== 'none' ? p.label : '';
}

// The form's values for a stored schedule (or the defaults of a new one).
export function formFromSchedule(s) {
  if (!s) {
    return {
      name: '', action: 'restart', command: '', backupCloud: false, backupScope: 'files', backupDatabase: '',
      type: 'daily', runAt: '', timeOfDay: '04:00', days: [], intervalMinutes: 60, playerPolicy: 'none', enabled: true,
    };
  }
  const action = String(s.action ?? '').toLowerCase();
  const backup = action === 'command' ? backupTarget(s.command) : null;
  return {
    name: s.name ?? '',
    action: backup ? 'backup' : action,
    command: backup ? '' : (s.command ?? ''),
    backupCloud: !!(backup && backup.cloud),
    backupScope: s.backupScope || 'files',
    backupDatabase: s.backupDatabase ?? '',
    type: String(s.type ?? 'daily').toLowerCase(),
    runAt: String(s.runAt ?? '').replace(' ', 'T').slice(0, 16),
    timeOfDay: s.timeOfDay || '04:00',
    days: String(s.daysOfWeek ?? '').split(',').map((d) => Number(d.trim())).filter((d) => d >= 1 && d <= 7),
    intervalMinutes: Number(s.intervalMinutes) || 60,
    playerPolicy: s.playerPolicy || 'none',
    enabled: s.enabled !== false,
  };
}

// The request body of a create or edit from the form's values; only the fields of the chosen
// timing are sent.
export function bodyFromForm(f) {
  const body = {
    name: f.name,
    action: f.action === 'backup' ? 'command' : f.action,
    type: f.type,
    command: f.action === 'backup' ? `@backup:${f.backupCloud ? 'cloud' : 'local'}` : (f.action === 'command' ? f.command : ''),
    playerPolicy: f.playerPolicy,
    enabled: !!f.enabled,
  };
  if (f.action === 'backup') {
    body.backupScope = f.backupScope;
    if (f.backupScope !== 'files') body.backupDatabase = f.backupDatabase;
  }
  if (f.type === 'once') body.runAt = f.runAt;
  if (f.type === 'daily' || f.type === 'weekly') body.timeOfDay = f.timeOfDay;
  if (f.type === 'weekly') body.daysOfWeek = [...f.days].sort((a, b) => a - b).join(',');
  if (f.type === 'interval') body.intervalMinutes = Math.trunc(Number(f.intervalMinutes) || 0);
  return body;
}

// The seven permissions of a share, in the order the Users section shows them.
export const SHARE_PERMISSIONS = [
  { key: 'power', label: 'Power' },
  { key: 'command', label: 'Console' },
  { key: 'files', label: 'Files' },
  { key: 'schedules', label: 'Schedules' },
  { key: 'plugins', label: 'Plugins' },
  { key: 'database', label: 'Database' },
  { key: 'backups', label: 'Backups' },
];
