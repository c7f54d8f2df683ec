// Addresses of the application: "/" is the server list, "/server/<id>[/<section>]" one
// server. The panel answers every such path with index.html, so history navigation works.

export function parsePath(pathname) {
  const m = /^\/server\/(\d+)(?:\/(.*?))?\/*$/.exec(String(pathname || '/'));
  if (!m) return { view: 'list' };
  const id = Number(m[1]);
  if (!Number.isSafeInteger(id) || id < 1) return { view: 'list' };
  let section = m[2] || '';
  try {
    section = decodeURIComponent(section);
  } catch {
    section = '';
  }
  return { view: 'server', id, section };
}

export function serverPath(id, section) {
  return section ? `/server/${id}/${section}` : `/server/${id}`;
}
