// The create dialog's rules that need no page: what the form sends and in which order, the
// checks before sending, the progress stream and the texts shown while a server installs.

// The create request's keys, in the order the panel receives them.
export const CREATE_KEYS = [
  'gameId',
  'slug',
  'name',
  'port',
  'loader',
  'version',
  'crossplay',
  'webFramework',
  'cfxKey',
  'txAdmin',
  'enhanced',
  'botToken',
  'path',
  'pathExplicit',
  'importExisting',
  'artifactPath',
  'modpackSource',
  'modpackId',
  'modpackSlug',
  'modpackName',
];

export const NAME_MAX = 60;
export const BOT_TOKEN_MIN = 20;

export const slugOf = (game) => String((game && game.slug) || '').toLowerCase();
// What a game is comes from the server's game card, never from its slug.
export const isBot = (game) => !!(game && game.isBot);
export const isFx = (game) => !!(game && game.isFx);
export const isWeb = (game) => !!(game && game.isWeb);
export const isMinecraft = (game) => !!(game && game.isMinecraft);
export const hasFxEdition = (game) => !!(game && game.fxEdition);

// A game without a port of its own asks for one; a bot has none.
export function asksForPort(game) {
  return !isBot(game) && !(Number(game && game.defaultPort) > 0);
}

export const CROSSPLAY_LOADERS = ['paper', 'purpur'];

// The port field keeps digits only, five at most.
export function portFieldText(text) {
  return String(text ?? '').replace(/\D+/g, '').slice(0, 5);
}

// Characters no folder name may hold on the product's home system.
export function cleanFolderName(text) {
  return String(text ?? '').replace(/[\\/:*?"<>|]/g, '').trim();
}

// `base` joined with `leaf` by the separator that `base` already uses.
export function joinPath(base, leaf) {
  const b = String(base || '');
  if (b === '') return leaf;
  const sep = b.includes('\\') && !b.includes('/') ? '\\' : '/';
  return b.endsWith('/') || b.endsWith('\\') ? b + leaf : b + sep + leaf;
}

// The folder shown before the panel suggests one: the default parent, then slug-server.
export function defaultFolder(catalog, game) {
  const base = isFx(game) ? catalog?.fxDefaultBase : catalog?.defaultBase;
  return joinPath(typeof base === 'string' ? base : '', `${slugOf(game)}-server`);
}

// The note under a port field shown because the game's own port is taken.
export function portNote(suggestion) {
  if (!suggestion || !suggestion.takenBy) return '';
  return `Port ${suggestion.requested} is used by “${suggestion.takenBy}” on this PC, so ${suggestion.port} is suggested.`;
}

// The parent folder of a path, for starting the folder browser near the current choice.
export function parentFolder(path) {
  const p = String(path || '').replace(/[\\/]+$/, '');
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (i < 0) return '';
  if (i === 0) return p.slice(0, 1);
  return p.slice(0, i);
}

// Checks the form and builds the create request. form: {name, port, portShown (the port field
// is shown for a game with a port of its own, when another server of this PC has it), cfxKey, txAdmin, enhanced,
// botToken, botName, webFramework, loader, version, crossplay, modpack, path, pathExplicit,
// preview, artifactPath}. Returns {error} with the sentence to show, or {body}.
// The bot's own checks that need the network (linked account, token identity) come first, in
// the dialog; `botName` is the name Discord gave the token.
export function prepareCreate(game, form, { defaultFramework = 'php' } = {}) {
  const f = form || {};
  const bot = isBot(game);
  const fx = isFx(game);
  const preview = fx && f.preview && f.preview.ok ? f.preview : null;
  let port = 0;
  let path = '';
  if (bot) {
    if (!String(f.botToken || '').trim()) return { error: 'Enter your bot token.' };
  } else {
    path = String(f.path || '').trim();
    if (!path) return { error: 'Choose an install folder.' };
    if (preview && Number(preview.port) > 0) port = Number(preview.port);
    else if ((asksForPort(game) || f.portShown) && String(f.port ?? '').trim() !== '') port = Number(f.port);
    else port = Number(game.defaultPort) || 0;
    if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: 'Enter a valid port (1-65535).' };
  }
  let name = String(f.name || '').trim();
  if (!name) name = bot ? String(f.botName || '').trim() || 'Discord Bot' : String(game.name || '');
  name = [...name].slice(0, NAME_MAX).join('');
  const mc = isMinecraft(game);
  const pack = mc && f.modpack ? f.modpack : null;
  let loader = 'vanilla';
  let version = null;
  if (mc && !pack) {
    loader = String(f.loader || 'vanilla');
    version = String(f.version || '');
    if (!version) return { error: 'Pick a version.' };
  }
  const body = {
    gameId: Number(game.id),
    slug: String(game.slug),
    name,
    port,
    loader,
    version,
    crossplay: mc && !pack && CROSSPLAY_LOADERS.includes(loader) && !!f.crossplay,
    webFramework: isWeb(game) ? String(f.webFramework || defaultFramework) : 'php',
    cfxKey: fx && !preview ? String(f.cfxKey || '').trim() : '',
    txAdmin: fx && (preview ? !!preview.profile : !!f.txAdmin),
    enhanced: hasFxEdition(game) && (preview ? !!preview.enhanced : !!f.enhanced),
    botToken: bot ? String(f.botToken).trim() : '',
    path,
    pathExplicit: !bot && (!!preview || !!f.pathExplicit),
    importExisting: !!preview,
    artifactPath: preview ? String(f.artifactPath || preview.artifactPath || '') : '',
    modpackSource: pack ? String(pack.source || '') : '',
    modpackId: pack ? String(pack.externalId ?? '') : '',
    modpackSlug: pack ? String(pack.slug || '') : '',
    modpackName: pack ? String(pack.name || '') : '',
  };
  return { body: Object.fromEntries(CREATE_KEYS.map((k) => [k, body[k]])) };
}

// What is installed, in one line: the pack, the loader and version, or the game.
export function installSummary(game, form, loaders = []) {
  if (isMinecraft(game) && form?.modpack) return String(form.modpack.name || 'Modpack');
  if (isMinecraft(game)) {
    const tag = String(form?.loader || 'vanilla');
    const card = (Array.isArray(loaders) ? loaders : []).find((l) => l && l.tag === tag);
    const brand = card?.name || tag.charAt(0).toUpperCase() + tag.slice(1);
    return form?.version ? `${brand} · ${form.version}` : brand;
  }
  if (game?.isSteam && form?.version) return String(form.version);
  return String(game?.name || '');
}

const PREFIX_PHASES = [
  ['downloading modpack', 'Downloading the modpack…'],
  ['extracting modpack', 'Extracting the modpack…'],
  ['installing the mod loader', 'Installing the mod loader…'],
  ['setting up the modpack', 'Setting up the modpack…'],
  ['checking the mod loader', 'Checking the mod loader…'],
  ['removing client only mods', 'Removing client only mods…'],
  ['installing modpack files', 'Installing the modpack files…'],
  ['modpack files ready', 'Modpack files ready…'],
];

const WORD_PHASES = [
  [['forge', 'fabric', 'loader'], 'Installing the mod loader…'],
  [['download', 'fetch', 'git', 'clone'], 'Downloading…'],
  [['unzip', 'extract', 'unpack'], 'Extracting…'],
  [['updat'], 'Updating…'],
  [['verif', 'validat'], 'Verifying…'],
  [['eula', 'server.properties', 'config', 'start script'], 'Configuring the server…'],
  [['finish', 'complet', 'ready'], 'Finishing up…'],
];

// The phase shown for one progress message: the first rule that matches wins.
export function phaseText(msg) {
  const text = String(msg ?? '');
  const m = text.toLowerCase();
  if (m.startsWith('downloading mods')) return text;
  for (const [prefix, shown] of PREFIX_PHASES) if (m.startsWith(prefix)) return shown;
  if (m.includes('java') && (m.includes('download') || m.includes('install'))) return 'Preparing Java…';
  for (const [words, shown] of WORD_PHASES) if (words.some((w) => m.includes(w))) return shown;
  return 'Installing…';
}

// Time since the install began, shown from 5 s on as minutes and two-digit seconds ("" before).
export function elapsedText(ms) {
  const s = Math.floor(Number(ms) / 1000);
  if (!(s >= 5)) return '';
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A modpack's download count: 950, 1.2K, 3.4M.
export function formatDownloads(n) {
  const v = Math.max(0, Math.floor(Number(n) || 0));
  if (v >= 999950) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1000) return `${(v / 1e3).toFixed(1)}K`;
  return String(v);
}

// The progress stream, fed as text arrives: complete lines are read as JSON (empty lines and
// lines that are not JSON are skipped), the bar never goes back, the last "done" line counts.
export class ProgressStream {
  constructor() {
    this.rest = '';
    this.pct = 0;
    this.phase = '';
    this.done = null;
  }

  // Takes a piece of the reply; returns true when the bar or the phase changed.
  push(text) {
    this.rest += text;
    let changed = false;
    let nl;
    while ((nl = this.rest.indexOf('\n')) >= 0) {
      const line = this.rest.slice(0, nl);
      this.rest = this.rest.slice(nl + 1);
      changed = this.take(line) || changed;
    }
    return changed;
  }

  // The end of the reply: a last line without its newline still counts.
  end() {
    const line = this.rest;
    this.rest = '';
    return this.take(line);
  }

  take(line) {
    const text = line.trim();
    if (!text) return false;
    let item;
    try {
      item = JSON.parse(text);
    } catch {
      return false;
    }
    if (!item || typeof item !== 'object') return false;
    if (item.type === 'done') {
      this.done = item;
      return false;
    }
    if (item.type !== 'progress') return false;
    const pct = Number(item.pct);
    if (Number.isFinite(pct)) this.pct = Math.max(this.pct, Math.min(100, pct));
    if (typeof item.msg === 'string' && item.msg.trim()) this.phase = phaseText(item.msg);
    return true;
  }
}

// Wraps an asynchronous lookup so that only the newest call's answer is used: older answers
// resolve to {stale: true}.
export function newestOnly(lookup) {
  let latest = 0;
  return async (...args) => {
    const mine = ++latest;
    const value = await lookup(...args);
    return mine === latest ? { stale: false, value } : { stale: true };
  };
}
