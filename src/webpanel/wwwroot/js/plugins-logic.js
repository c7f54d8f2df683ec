// The pure rules of the plugins section: joining the installed list with the update rows, the
// search's paging, and a forum post's HTML reduced to a few harmless elements.

// One row per add-on: the registered ones in the account's order, each with its update row when
// the check has one, then the jars found only on disk.
export function joinRows(installed, updates) {
  const list = Array.isArray(installed) ? installed : [];
  const rows = Array.isArray(updates) ? updates : [];
  const byReg = new Map();
  for (const u of rows) if (u && u.registrationId > 0) byReg.set(u.registrationId, u);
  const out = list.map((p) => ({ plugin: p, update: byReg.get(p.id) || null }));
  for (const u of rows) if (u && !(u.registrationId > 0)) out.push({ plugin: null, update: u });
  return out;
}

// What a row says about its updates.
export function updateState(update) {
  if (!update) return { text: '', kind: 'none' };
  if (update.hasUpdate) return { text: `Update available: ${update.latestVersion || 'newer release'}`, kind: 'update' };
  if (update.note) return { text: update.note, kind: 'note' };
  if (update.matched) return { text: 'Up to date', kind: 'current' };
  return { text: '', kind: 'none' };
}

// The keys "Update all" applies, in list order.
export function pendingKeys(updates) {
  return (Array.isArray(updates) ? updates : []).filter((u) => u && u.hasUpdate && u.key).map((u) => u.key);
}

export const PAGE_SIZE = 20;

export function searchPath(serverId, { q = '', filter = '', sort = '', offset = 0 } = {}) {
  const params = new URLSearchParams({ q, limit: String(PAGE_SIZE), offset: String(Math.max(0, offset)) });
  if (filter) params.set('filter', filter);
  if (sort) params.set('sort', sort);
  return `/api/server/${encodeURIComponent(serverId)}/plugins/search?${params}`;
}

// Forum games have filters and sorts.
export function hasForumFilters(detail) {
  return !!detail?.forumPlugins;
}

const ALLOWED = new Set(['p', 'br', 'strong', 'b', 'em', 'i', 'u', 'ul', 'ol', 'li', 'code', 'pre', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'a', 'hr', 'span', 'div']);
const DROPPED = new Set(['script', 'style', 'iframe', 'object', 'embed', 'template', 'noscript', 'svg', 'math', 'form', 'textarea', 'select', 'button', 'input']);

// A copy of the post's HTML holding only the allowed elements, no attribute but an https link's
// href (opened elsewhere, without the referrer), built into `doc` from `html`.
export function sanitizedFragment(doc, html) {
  const parsed = new DOMParser().parseFromString(`<body>${String(html ?? '')}</body>`, 'text/html');
  const frag = doc.createDocumentFragment();
  const copy = (from, to) => {
    for (const node of from.childNodes) {
      if (node.nodeType === 3) {
        to.append(doc.createTextNode(node.nodeValue));
        continue;
      }
      if (node.nodeType !== 1) continue;
      const tag = node.tagName.toLowerCase();
      if (DROPPED.has(tag)) continue;
      if (!ALLOWED.has(tag)) {
        copy(node, to);
        continue;
      }
      const el = doc.createElement(tag);
      if (tag === 'a') {
        const href = node.getAttribute('href') || '';
        if (/^https:\/\//i.test(href)) {
          el.setAttribute('href', href);
          el.setAttribute('target', '_blank');
          el.setAttribute('rel', 'noopener noreferrer');
        }
      }
      copy(node, el);
      to.append(el);
    }
  };
  copy(parsed.body, frag);
  return frag;
}
