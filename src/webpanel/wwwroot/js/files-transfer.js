// Moving bytes between the browser and a server's files: uploads with progress (loose files one
// request each, a folder as one zip archive made here), downloads of files, folders and
// selections, and reading what was dropped on the page.
import { buildZip } from './zip-writer.js';

// A POST of `body` with upload progress, as fetch cannot report it. Resolves to
// {ok, status, body, failed, cancelled}; onProgress(loaded) as bytes go out. `signal` aborts it.
export function sendWithProgress(url, body, { onProgress = () => {}, signal = null } = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', abort);
      resolve(value);
    };
    const abort = () => {
      xhr.abort();
      done({ ok: false, status: 0, body: null, failed: false, cancelled: true });
    };
    if (signal?.aborted) return abort();
    signal?.addEventListener('abort', abort);
    xhr.open('POST', url);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.addEventListener('progress', (e) => onProgress(e.loaded));
    xhr.addEventListener('load', () => {
      let parsed = null;
      try {
        parsed = JSON.parse(xhr.responseText);
      } catch {
        parsed = null;
      }
      done({ ok: xhr.status >= 200 && xhr.status < 300, status: xhr.status, body: parsed, failed: false, cancelled: false });
    });
    xhr.addEventListener('error', () => done({ ok: false, status: 0, body: null, failed: true, cancelled: false }));
    xhr.addEventListener('abort', () => done({ ok: false, status: 0, body: null, failed: false, cancelled: true }));
    xhr.send(body);
  });
}

// What was dropped: [{kind: "file", file, rel}] for loose files and [{kind: "folder", name,
// entries: [{name, file?}]}] for folders, read through the entries API where the browser has it.
export async function readDrop(dataTransfer) {
  const out = [];
  const items = [...(dataTransfer.items || [])].filter((i) => i.kind === 'file');
  const entries = items.map((i) => (typeof i.webkitGetAsEntry === 'function' ? i.webkitGetAsEntry() : null));
  if (entries.length === 0 || entries.some((e) => e === null)) {
    for (const file of dataTransfer.files || []) out.push({ kind: 'file', file, rel: file.name });
    return out;
  }
  for (const entry of entries) {
    if (entry.isFile) {
      out.push({ kind: 'file', file: await entryFile(entry), rel: entry.name });
    } else if (entry.isDirectory) {
      const list = [];
      await walkFolder(entry, `${entry.name}/`, list);
      out.push({ kind: 'folder', name: entry.name, entries: list });
    }
  }
  return out;
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

async function walkFolder(dir, prefix, list) {
  list.push({ name: prefix });
  const reader = dir.createReader();
  // readEntries gives the entries in batches until an empty one.
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const e of batch) {
      if (e.isFile) list.push({ name: prefix + e.name, file: await entryFile(e) });
      else if (e.isDirectory) await walkFolder(e, `${prefix}${e.name}/`, list);
    }
  }
}

// The files of a folder picked with the folder button (webkitRelativePath "top/sub/a.txt"),
// grouped by their top folder, in the form readDrop gives.
export function pickedFolders(files) {
  const byTop = new Map();
  for (const file of files) {
    const rel = file.webkitRelativePath || file.name;
    const top = rel.split('/')[0];
    if (!byTop.has(top)) byTop.set(top, { kind: 'folder', name: top, entries: [{ name: `${top}/` }] });
    const folder = byTop.get(top);
    // Sub-folders get entries of their own so that empty-looking paths still exist.
    const parts = rel.split('/');
    for (let i = 1; i < parts.length - 1; i++) {
      const dir = `${parts.slice(0, i + 1).join('/')}/`;
      if (!folder.entries.some((e) => e.name === dir)) folder.entries.push({ name: dir });
    }
    folder.entries.push({ name: rel, file });
  }
  return [...byTop.values()];
}

// One upload job: a loose file or a folder. Tracks {state, loaded, size, error}; state is
// "waiting", "preparing" (a folder's archive), "sending", "done", "failed" or "cancelled".
export class UploadJob {
  constructor(item, folder, serverId) {
    this.item = item;
    this.folder = folder;
    this.serverId = serverId;
    this.name = item.kind === 'file' ? item.rel : `${item.name}/`;
    this.size = item.kind === 'file' ? item.file.size : item.entries.reduce((n, e) => n + (e.file ? e.file.size : 0), 0);
    this.loaded = 0;
    this.prepared = 0;
    this.state = 'waiting';
    this.error = '';
    this.controller = new AbortController();
  }

  cancel() {
    if (this.state === 'done' || this.state === 'failed' || this.state === 'cancelled') return;
    this.controller.abort();
    this.state = 'cancelled';
  }

  // Runs the upload; onChange() after every step worth drawing.
  async run(onChange) {
    if (this.state === 'cancelled') return;
    const q = new URLSearchParams({ path: this.folder });
    let url;
    let body;
    const signal = this.controller.signal;
    if (this.item.kind === 'file') {
      q.set('rel', this.item.rel);
      url = `/api/server/${this.serverId}/files/upload?${q}`;
      body = this.item.file;
    } else {
      this.state = 'preparing';
      onChange();
      try {
        body = await buildZip(this.item.entries, {
          signal,
          onProgress: (read) => {
            this.prepared = read;
            onChange();
          },
        });
      } catch (e) {
        if (this.state === 'cancelled') return;
        this.fail(e instanceof Error ? e.message : 'Could not read the folder.');
        onChange();
        return;
      }
      if (this.state === 'cancelled') return;
      url = `/api/server/${this.serverId}/files/upload-zip?${q}`;
      // The archive's own bytes are what travels; its progress is scaled to the files' size.
      this.wire = body.size;
    }
    this.state = 'sending';
    onChange();
    const r = await sendWithProgress(url, body, {
      signal,
      onProgress: (sent) => {
        this.loaded = this.wire ? Math.floor((sent / this.wire) * this.size) : sent;
        onChange();
      },
    });
    if (this.state === 'cancelled' || r.cancelled) {
      this.state = 'cancelled';
      onChange();
      return;
    }
    if (!r.ok) {
      const e = r.body && typeof r.body.error === 'string' && r.body.error.trim() ? r.body.error : r.failed ? 'The upload was interrupted.' : `Upload failed (${r.status}).`;
      this.fail(e);
      onChange();
      return;
    }
    this.loaded = this.size;
    this.state = 'done';
    onChange();
  }

  fail(text) {
    this.state = 'failed';
    this.error = text;
  }
}

// Starts a download of an address the panel serves as an attachment.
export function downloadURL(url) {
  const a = document.createElement('a');
  a.href = url;
  a.download = '';
  a.rel = 'noopener';
  document.body.append(a);
  a.click();
  a.remove();
}

export function fileDownloadURL(serverId, path, dir) {
  const route = dir ? 'download-folder' : 'download';
  return `/api/server/${serverId}/files/${route}?${new URLSearchParams({ path })}`;
}

// A selection as one zip: the panel builds it, the page saves what comes back. Resolves to
// {ok, error}.
export async function downloadSelection(serverId, paths, signal) {
  let res;
  try {
    res = await fetch(`/api/server/${serverId}/files/download-batch`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ paths }),
      signal,
    });
  } catch {
    return { ok: false, error: signal?.aborted ? '' : 'The download was interrupted.' };
  }
  if (!res.ok) {
    let error = `Download failed (${res.status}).`;
    try {
      const j = await res.json();
      if (j && typeof j.error === 'string' && j.error.trim()) error = j.error;
    } catch {
      // The status says enough.
    }
    return { ok: false, error };
  }
  let blob;
  try {
    blob = await res.blob();
  } catch {
    return { ok: false, error: signal?.aborted ? '' : 'The download was interrupted.' };
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'selected-items.zip';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return { ok: true, error: '' };
}
