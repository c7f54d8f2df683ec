// The file manager's rules that need no page: folder paths as the panel names them ("/" is the
// server's folder, "/plugins/x.jar" a file in it), sorting, which names count as system files,
// the selection, line endings and the editor's search.

// --- paths ---

// "/a/b" from "/a" and "b"; names never hold a slash, so none is added twice.
export function joinPath(folder, name) {
  const base = String(folder || '/').replace(/\/+$/, '');
  return `${base}/${name}`;
}

export function parentPath(path) {
  const p = String(path || '/').replace(/\/+$/, '');
  const i = p.lastIndexOf('/');
  return i <= 0 ? '/' : p.slice(0, i);
}

export function baseName(path) {
  const p = String(path || '').replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1);
}

// The breadcrumb of a folder: [{name, path}], the server's folder first.
export function crumbs(path, rootLabel = 'Files') {
  const out = [{ name: rootLabel, path: '/' }];
  let at = '';
  for (const part of String(path || '/').split('/')) {
    if (!part) continue;
    at += `/${part}`;
    out.push({ name: part, path: at });
  }
  return out;
}

// A name the user typed for a new item or a rename: the reason it cannot be one, or "".
export function nameProblem(name) {
  const n = String(name ?? '');
  if (n.trim() === '') return 'Enter a name.';
  if (n === '.' || n === '..') return 'That name is not allowed.';
  if (/[/\\]/.test(n)) return 'A name cannot hold / or \\.';
  if (/[\u0000-\u001f<>:"|?*]/.test(n)) return 'A name cannot hold any of < > : " | ? * or control characters.';
  if (/[ .]$/.test(n)) return 'A name cannot end with a space or a dot.';
  if (new TextEncoder().encode(n).length > 255) return 'That name is too long.';
  return '';
}

// A folder the user typed as a destination: "/world" from the server's folder, "old" or
// "../x" from `base`. The panel's form of it, or null when it climbs out of the server's folder.
export function normalizeFolder(text, base = '/') {
  let t = String(text ?? '').replace(/\\/g, '/');
  if (!t.startsWith('/')) t = `${base}/${t}`;
  const parts = [];
  for (const part of t.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return null;
      parts.pop();
      continue;
    }
    parts.push(part);
  }
  return `/${parts.join('/')}`;
}

// `path` is `folder` or lies below it.
export function isWithin(path, folder) {
  const f = String(folder).replace(/\/+$/, '');
  return path === folder || path === f || String(path).startsWith(`${f}/`);
}

// --- listing ---

// The program's own marker, staging and state files, and the system's folder litter. The panel
// lists everything; with "Hide system files" on the browser leaves these out.
const SYSTEM_NAMES = new Set(['desktop.ini', 'thumbs.db', '.ds_store', '$recycle.bin', 'system volume information']);

export function isSystemName(name) {
  const n = String(name || '').toLowerCase();
  return n === '.kestrova.json' || n.startsWith('.kestrova-') || SYSTEM_NAMES.has(n);
}

export function visibleItems(items, hideSystem) {
  const list = Array.isArray(items) ? items : [];
  return hideSystem ? list.filter((i) => !isSystemName(i.name)) : list;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Folders first, then files, each by the chosen key; ties by name.
export function sortItems(items, key = 'name', dir = 'asc') {
  const sign = dir === 'desc' ? -1 : 1;
  const byName = (a, b) => collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const cmp = (a, b) => {
    if (!!a.dir !== !!b.dir) return a.dir ? -1 : 1;
    let c = 0;
    if (key === 'size') c = (Number(a.size) || 0) - (Number(b.size) || 0);
    else if (key === 'modified') c = String(a.modified || '').localeCompare(String(b.modified || ''));
    if (c === 0) c = byName(a, b);
    return c * sign;
  };
  return [...items].sort(cmp);
}

// The panel's "2025-03-01T14:05:09Z" as a short local date and time.
export function formatModified(text, locale = undefined) {
  const d = new Date(String(text || ''));
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// --- what a file is ---

const BINARY_EXTENSIONS = new Set([
  'zip', 'jar', '7z', 'rar', 'gz', 'tgz', 'xz', 'bz2', 'tar', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico',
  'mp3', 'ogg', 'wav', 'mp4', 'webm', 'exe', 'dll', 'so', 'bin', 'dat', 'mca', 'mcr', 'nbt', 'db', 'sqlite',
  'pdf', 'class', 'pak', 'ttf', 'otf', 'woff', 'woff2', 'sav', 'pyc', 'msi',
]);

export function extensionOf(name) {
  const n = String(name || '');
  const dot = n.lastIndexOf('.');
  return dot > 0 ? n.slice(dot + 1).toLowerCase() : '';
}

export function isZip(name) {
  return extensionOf(name) === 'zip';
}

// Opened in the editor on Enter; other files are downloaded.
export function isEditable(item) {
  return !!item && !item.dir && !BINARY_EXTENSIONS.has(extensionOf(item.name));
}

// Content the read route gave that is not text (NUL bytes, or bytes that were not UTF-8 and
// came back as U+FFFD): saving it would change the file.
export function looksBinary(content) {
  return /[\u0000\ufffd]/.test(String(content ?? ''));
}

// --- line endings ---

// The file's line break: "\r\n" when its first line break is one, else "\n".
export function lineEnding(text) {
  const s = String(text ?? '');
  const i = s.indexOf('\n');
  return i > 0 && s[i - 1] === '\r' ? '\r\n' : '\n';
}

// The editor works with "\n"; the saved text gets the file's own line breaks back.
export function withLineEnding(text, eol) {
  const lf = String(text ?? '').replace(/\r\n?/g, '\n');
  return eol === '\r\n' ? lf.replace(/\n/g, '\r\n') : lf;
}

export function lineCount(text) {
  let n = 1;
  const s = String(text ?? '');
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n++;
  return n;
}

// --- search in the editor ---

// The next match of `needle` from `from` (or the previous one before it), wrapping round;
// case-insensitive unless `matchCase`. Returns {start, end} or null.
export function findMatch(text, needle, from, { backwards = false, matchCase = false } = {}) {
  if (!needle) return null;
  const hay = matchCase ? text : text.toLowerCase();
  const n = matchCase ? needle : needle.toLowerCase();
  let at;
  if (backwards) {
    at = from > 0 ? hay.lastIndexOf(n, from - 1) : -1;
    if (at < 0) at = hay.lastIndexOf(n);
  } else {
    at = hay.indexOf(n, from);
    if (at < 0) at = hay.indexOf(n);
  }
  return at < 0 ? null : { start: at, end: at + needle.length };
}

export function countMatches(text, needle, matchCase = false) {
  if (!needle) return 0;
  const hay = matchCase ? text : text.toLowerCase();
  const n = matchCase ? needle : needle.toLowerCase();
  let count = 0;
  for (let i = hay.indexOf(n); i >= 0; i = hay.indexOf(n, i + n.length)) count++;
  return count;
}

// --- selection ---

// The rows picked in a list of paths: a click picks one, Ctrl/Cmd adds or removes one, Shift
// picks the range from the anchor.
export class Selection {
  constructor() {
    this.picked = new Set();
    this.anchor = null;
    this.focus = null;
  }

  clear() {
    this.picked.clear();
    this.anchor = null;
  }

  has(path) {
    return this.picked.has(path);
  }

  get size() {
    return this.picked.size;
  }

  // Keeps only paths still listed (after a reload).
  retain(order) {
    const listed = new Set(order);
    for (const p of [...this.picked]) if (!listed.has(p)) this.picked.delete(p);
    if (this.anchor !== null && !listed.has(this.anchor)) this.anchor = null;
    if (this.focus !== null && !listed.has(this.focus)) this.focus = null;
  }

  // order: the listed paths in display order.
  click(path, order, { toggle = false, range = false } = {}) {
    this.focus = path;
    if (range && this.anchor !== null && order.includes(this.anchor)) {
      const a = order.indexOf(this.anchor);
      const b = order.indexOf(path);
      const [lo, hi] = a < b ? [a, b] : [b, a];
      if (!toggle) this.picked.clear();
      for (let i = lo; i <= hi; i++) this.picked.add(order[i]);
      return;
    }
    if (toggle) {
      if (this.picked.has(path)) this.picked.delete(path);
      else this.picked.add(path);
    } else {
      this.picked.clear();
      this.picked.add(path);
    }
    this.anchor = path;
  }

  all(order) {
    this.picked = new Set(order);
  }

  // The picked paths in display order.
  inOrder(order) {
    return order.filter((p) => this.picked.has(p));
  }
}

// The row the arrow keys move to: one up or down, or to the ends with Home and End.
export function moveFocus(order, current, key) {
  if (order.length === 0) return null;
  const i = order.indexOf(current);
  if (key === 'Home') return order[0];
  if (key === 'End') return order[order.length - 1];
  if (i < 0) return order[0];
  if (key === 'ArrowUp') return order[Math.max(0, i - 1)];
  if (key === 'ArrowDown') return order[Math.min(order.length - 1, i + 1)];
  return current;
}

// --- transfers ---

// Progress of a batch of transfers: {loaded, total, percent} over every item; an item that
// failed or was cancelled no longer counts towards the total.
export function totalProgress(items) {
  let loaded = 0;
  let total = 0;
  for (const it of items) {
    if (it.state === 'failed' || it.state === 'cancelled') continue;
    total += Number(it.size) || 0;
    loaded += Math.min(Number(it.loaded) || 0, Number(it.size) || 0);
  }
  return { loaded, total, percent: total > 0 ? Math.floor((loaded * 100) / total) : 100 };
}

// The name of the copy of `name` in a folder that holds `taken` (a Set of names): "a (copy).txt",
// then "a (copy 2).txt" and so on.
export function copyName(name, taken) {
  const n = String(name);
  const dot = n.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [n.slice(0, dot), n.slice(dot)] : [n, ''];
  for (let i = 1; ; i++) {
    const candidate = `${stem} (copy${i > 1 ? ` ${i}` : ''})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
