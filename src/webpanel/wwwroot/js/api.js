// The one way the application talks to the panel: same-origin requests with the browser's
// cookies, JSON in and out. It never throws for an HTTP status or a network failure; callers
// look at `ok` and show the reply's `error` sentence.

function isJSONType(type) {
  const base = String(type || '').split(';')[0].trim().toLowerCase();
  return base === 'application/json' || base.endsWith('+json');
}

// request(path, {method, body, headers, timeoutMs, signal, keepalive}) -> {ok, status, body,
// failed, cancelled}. `failed` is true when no reply arrived at all (network error or time-out);
// `cancelled` when `signal` stopped it. `keepalive` lets the request outlive the page.
export async function request(path, options = {}) {
  const { method = 'GET', body, headers = {}, timeoutMs = 0, signal = null, keepalive = false, fetchImpl = globalThis.fetch } = options;
  const init = { method, credentials: 'same-origin', headers: { ...headers } };
  if (keepalive) init.keepalive = true;
  if (body !== undefined) {
    if (typeof FormData !== 'undefined' && body instanceof FormData) {
      init.body = body;
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  }
  let timer = null;
  if (timeoutMs > 0 || signal) {
    const ctl = new AbortController();
    init.signal = ctl.signal;
    if (timeoutMs > 0) timer = setTimeout(() => ctl.abort(), timeoutMs);
    if (signal) {
      if (signal.aborted) ctl.abort();
      else signal.addEventListener('abort', () => ctl.abort(), { once: true });
    }
  }
  try {
    const res = await fetchImpl(path, init);
    let data = null;
    if (isJSONType(res.headers.get('Content-Type'))) {
      try {
        data = await res.json();
      } catch {
        data = null;
      }
    }
    return { ok: res.ok, status: res.status, body: data, failed: false, cancelled: false };
  } catch {
    if (signal?.aborted) return { ok: false, status: 0, body: null, failed: false, cancelled: true };
    return { ok: false, status: 0, body: null, failed: true, cancelled: false };
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

// The reply's own sentence, else the fallback.
export function errorText(reply, fallback) {
  const e = reply && reply.body && reply.body.error;
  return typeof e === 'string' && e.trim() !== '' ? e : fallback;
}
