// Order of the server list: running servers first, then newest first by creation time, then
// highest id first; entries that live on another device go after all the others.

// `createdAt` as a time value; a blank between date and time counts as the separator.
// Unreadable or missing times give -Infinity, so they sort as the oldest.
export function createdAtValue(text) {
  if (typeof text !== 'string' || text.trim() === '') return -Infinity;
  const iso = text.trim().replace(/^(\d{4}-\d{2}-\d{2}) +(?=\d)/, '$1T');
  const t = Date.parse(iso);
  return Number.isNaN(t) ? -Infinity : t;
}

function compareLocal(a, b) {
  const ra = a.running ? 1 : 0;
  const rb = b.running ? 1 : 0;
  if (ra !== rb) return rb - ra;
  const ta = createdAtValue(a.createdAt);
  const tb = createdAtValue(b.createdAt);
  if (ta !== tb) return tb > ta ? 1 : -1;
  return (Number(b.id) || 0) - (Number(a.id) || 0);
}

export function sortServers(list) {
  const sorted = [...(Array.isArray(list) ? list : [])].sort(compareLocal);
  return [...sorted.filter((s) => !s.onAnotherDevice), ...sorted.filter((s) => s.onAnotherDevice)];
}
