// Which sections of a server the caller sees, in the order of the navigation.

export const DISCORD_SECTIONS = [
  { id: 'discord/welcome', label: 'Welcome & Goodbye', icon: 'wave' },
  { id: 'discord/messages', label: 'Messages', icon: 'message' },
  { id: 'discord/reactionroles', label: 'Reaction Roles', icon: 'smile' },
  { id: 'discord/commands', label: 'Slash Commands', icon: 'slash' },
  { id: 'discord/tickets', label: 'Ticket Support', icon: 'ticket' },
  { id: 'discord/tempchannels', label: 'Temp Channels', icon: 'hourglass' },
  { id: 'discord/giveaways', label: 'Giveaways', icon: 'gift' },
];

export const SETTINGS_TABS = [
  { id: 'settings/server', label: 'Server' },
  { id: 'settings/integrations', label: 'Integrations' },
];

// The server's reply says what the game is and offers; the page never compares slugs.
export function isDiscordBot(detail) {
  return !!detail && !!detail.isDiscordBot;
}

export function isPalworld(detail) {
  return !!detail && !!detail.palworldTools;
}

// A plain Minecraft server has no database to manage.
export function isVanillaMinecraft(detail) {
  if (!detail || !detail.isMinecraftJava) return false;
  const type = String(detail.serverType ?? '').toLowerCase();
  return type === '' || type === 'vanilla';
}

// The navigation: a list of items {id, label, icon} and groups {group, label, icon, items};
// the settings item carries its tabs.
export function navigationFor(detail) {
  const p = (detail && detail.perms) || {};
  const bot = isDiscordBot(detail);
  const nav = [{ id: 'console', label: 'Console', icon: 'terminal' }];
  if (p.owner && detail.config === true && !bot) nav.push({ id: 'config', label: 'Config', icon: 'sliders' });
  if (p.files && !bot) nav.push({ id: 'files', label: 'Files', icon: 'folder' });
  if (p.plugins && !bot) nav.push({ id: 'plugins', label: 'Plugins', icon: 'puzzle' });
  if (p.schedules) nav.push({ id: 'schedules', label: 'Schedules', icon: 'clock' });
  if (p.database && !bot && !isVanillaMinecraft(detail)) {
    nav.push({ id: 'database', label: 'Database', icon: 'database' });
  }
  if (p.users) nav.push({ id: 'users', label: 'Users', icon: 'users' });
  if (p.backups) nav.push({ id: 'backups', label: 'Backups', icon: 'archive' });
  if (p.owner && isPalworld(detail)) nav.push({ id: 'palworld', label: 'Worlds', icon: 'globe' });
  if (bot) nav.push({ group: 'discord', label: 'Discord', icon: 'discord', items: DISCORD_SECTIONS });
  if (p.owner) {
    nav.push({ id: 'settings/logs', label: 'Activity', icon: 'activity' });
    nav.push({ id: 'settings/server', label: 'Settings', icon: 'settings', tabs: SETTINGS_TABS });
  }
  return nav;
}

// Every section id the navigation offers, tabs and group members included.
export function offeredSections(nav) {
  const ids = new Set();
  for (const item of nav) {
    if (item.items) item.items.forEach((i) => ids.add(i.id));
    else ids.add(item.id);
    if (item.tabs) item.tabs.forEach((t) => ids.add(t.id));
  }
  return ids;
}

// The section to show for a requested id: the request when the caller is offered it (a group
// or the settings item by its short name means its first page), else the console.
export function pickSection(nav, requested) {
  const ids = offeredSections(nav);
  let want = String(requested || '');
  if (want === 'discord') want = DISCORD_SECTIONS[0].id;
  if (want === 'settings') want = 'settings/server';
  return ids.has(want) ? want : 'console';
}

// The navigation item a section belongs to (the settings item for its tabs).
export function navItemOf(nav, section) {
  for (const item of nav) {
    if (item.items) {
      const hit = item.items.find((i) => i.id === section);
      if (hit) return hit;
    } else if (item.id === section || (item.tabs && item.tabs.some((t) => t.id === section))) {
      return item;
    }
  }
  return null;
}
