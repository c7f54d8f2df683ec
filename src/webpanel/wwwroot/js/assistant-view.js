// The assistant drawer of a server: a chat with the account's AI model about this server. The
// reply streams in as one JSON event per line (text, tool, approval, quota, error, done); an
// approval card waits for the owner's answer before anything changes. Everything the model or
// the server wrote is shown as text, never as markup.
import { errorText, request } from './api.js';
import { h, icon } from './dom.js';

const STYLESHEET = '/assistant-view.css';
export const MAX_IMAGES = 3;
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;
const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/webp'];

function ensureStyles() {
  if (typeof document === 'undefined' || document.querySelector(`link[href="${STYLESHEET}"]`)) return;
  document.head.append(h('link', { rel: 'stylesheet', href: STYLESHEET }));
}

// Splits streamed text into complete event objects and the unfinished rest; lines that do not
// decode to an object with a type are skipped.
export function takeEvents(buffer) {
  const events = [];
  let rest = buffer;
  for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
    const line = rest.slice(0, nl).trim();
    rest = rest.slice(nl + 1);
    if (line === '') continue;
    try {
      const ev = JSON.parse(line);
      if (ev && typeof ev === 'object' && typeof ev.type === 'string') events.push(ev);
    } catch {
      // a broken line is dropped
    }
  }
  return { events, rest };
}

// The reason a picked set of images cannot be sent, or '' (the panel's own limits).
export function imageProblem(files) {
  if (files.length > MAX_IMAGES) return 'A maximum of 3 images is allowed.';
  for (const f of files) {
    if (!IMAGE_TYPES.includes(f.type)) return 'Only JPEG, PNG, and WebP images are supported.';
    if (!(f.size > 0) || f.size > MAX_IMAGE_BYTES) return 'Each image must be valid and no larger than 5 MB.';
  }
  return '';
}

// A line diff of two texts: [{kind: ' ' | '-' | '+', text}], the common head and tail kept once.
export function lineDiff(before, after) {
  const a = String(before ?? '').split('\n');
  const b = String(after ?? '').split('\n');
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const out = [];
  for (let i = 0; i < head; i++) out.push({ kind: ' ', text: a[i] });
  for (let i = head; i < a.length - tail; i++) out.push({ kind: '-', text: a[i] });
  for (let i = head; i < b.length - tail; i++) out.push({ kind: '+', text: b[i] });
  for (let i = a.length - tail; i < a.length; i++) out.push({ kind: ' ', text: a[i] });
  return out;
}

export function quotaText(q) {
  if (!q) return '';
  const used = Number(q.used) || 0;
  const limit = Number(q.limit) || 0;
  const fmt = (n) => n.toLocaleString('en-US');
  return limit > 0 ? `${fmt(used)} of ${fmt(limit)} tokens this week` : `${fmt(used)} tokens used this week`;
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

export class AssistantDrawer {
  // opts.editorContext() gives the file editor's context while one is open, else null.
  constructor(detail, opts = {}) {
    ensureStyles();
    this.id = detail.id;
    this.editorContext = opts.editorContext || (() => null);
    this.closed = false;
    this.busy = false;
    this.quotaEl = h('span', { className: 'muted ai-quota', id: 'ai-quota' });
    this.modeEl = h('select', { id: 'ai-mode', attrs: { 'aria-label': 'Approval mode' } },
      h('option', { value: 'ask', text: 'Ask before changes' }),
      h('option', { value: 'auto', text: 'Auto (commands and installs still ask)' }));
    this.chatsEl = h('select', { id: 'ai-chats', attrs: { 'aria-label': 'Saved chats' } });
    this.log = h('div', { className: 'ai-log', id: 'ai-log', attrs: { 'aria-live': 'polite' } });
    this.input = h('textarea', { id: 'ai-input', rows: 3, attrs: { placeholder: 'Ask about this server…', 'aria-label': 'Message' } });
    this.files = h('input', { type: 'file', id: 'ai-images', multiple: true, attrs: { accept: IMAGE_TYPES.join(',') } });
    this.errorEl = h('div', { className: 'form-error', id: 'ai-error', hidden: true, attrs: { role: 'alert' } });
    this.sendBtn = h('button', { className: 'btn btn-primary', id: 'ai-send', type: 'button' }, icon('send'), h('span', { text: 'Send' }));
    this.sendBtn.addEventListener('click', () => this.send());
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        this.send();
      }
    });
    const newBtn = h('button', { className: 'btn', id: 'ai-new', type: 'button', text: 'New chat' });
    newBtn.addEventListener('click', () => this.reset());
    this.chatsEl.addEventListener('change', () => this.load(Number(this.chatsEl.value)));
    const closeBtn = h('button', { className: 'btn ai-close', id: 'ai-close', type: 'button', text: 'Close', attrs: { 'aria-label': 'Close the assistant' } });
    closeBtn.addEventListener('click', () => this.toggle());
    this.el = h('aside', { className: 'ai-drawer', id: 'ai-drawer', hidden: true, attrs: { 'aria-label': 'AI assistant' } },
      h('div', { className: 'ai-head' }, h('h2', { text: 'Assistant' }), this.quotaEl, closeBtn),
      h('div', { className: 'ai-controls' }, this.modeEl, this.chatsEl, newBtn),
      this.log,
      h('div', { className: 'ai-compose' }, this.input, this.files, this.errorEl, this.sendBtn));
  }

  toggle() {
    this.el.hidden = !this.el.hidden;
    if (!this.el.hidden) {
      this.refreshQuota();
      this.refreshChats();
      this.input.focus();
    }
  }

  destroy() {
    this.closed = true;
    this.abort?.abort();
  }

  api(path) {
    return `/api/server/${encodeURIComponent(this.id)}/ai/${path}`;
  }

  async refreshQuota() {
    const r = await request(this.api('quota'));
    if (this.closed || !r.ok || !r.body) return;
    this.quotaEl.textContent = r.body.ok ? quotaText(r.body) : '';
  }

  async refreshChats() {
    const r = await request(this.api('chats'));
    if (this.closed || !r.ok || !r.body) return;
    const chats = Array.isArray(r.body.chats) ? r.body.chats : [];
    this.chatsEl.replaceChildren(h('option', { value: '0', text: chats.length ? 'Saved chats…' : 'No saved chats' }),
      ...chats.map((c) => h('option', { value: String(c.id), text: String(c.title || `Chat ${c.id}`) })));
  }

  showError(text) {
    this.errorEl.textContent = text;
    this.errorEl.hidden = !text;
  }

  async reset() {
    if (this.busy) return;
    const r = await request(this.api('reset'), { method: 'POST' });
    if (!r.ok) return this.showError(errorText(r, 'Could not start a new chat.'));
    this.log.replaceChildren();
    this.showError('');
  }

  async load(chatId) {
    if (!(chatId > 0) || this.busy) return;
    const r = await request(this.api('load'), { method: 'POST', body: { chatId } });
    if (this.closed) return;
    if (!r.ok || !r.body) return this.showError(errorText(r, 'This chat could not be loaded.'));
    this.log.replaceChildren();
    for (const item of r.body.items || []) this.render(item);
    this.showError('');
  }

  bubble(kind, text) {
    const el = h('div', { className: `ai-msg ai-${kind}`, text });
    this.log.append(el);
    this.log.scrollTop = this.log.scrollHeight;
    return el;
  }

  // One event of the stream, or one item of a loaded chat.
  render(ev) {
    switch (ev.type) {
      case 'user':
        return this.bubble('user', String(ev.text ?? ''));
      case 'text':
        return this.bubble('text', String(ev.text ?? ''));
      case 'tool':
        // The tool line of an approval reports that its gate ended, however it ended.
        if (this.openCard && this.openCard.tool === String(ev.name ?? '')) this.closeCard();
        return this.bubble(`tool ai-tool-${ev.status}`, `${ev.name}: ${ev.summary} (${ev.status})`);
      case 'error':
        return this.bubble('error', String(ev.error ?? ''));
      case 'quota':
        this.quotaEl.textContent = quotaText(ev);
        return null;
      case 'approval':
        return this.approvalCard(ev);
      default:
        return null;
    }
  }

  // The open approval card can no longer be answered: its buttons go, a note says why unless
  // the answer given is shown.
  closeCard() {
    const open = this.openCard;
    this.openCard = null;
    if (!open) return;
    open.approve.disabled = open.reject.disabled = true;
    if (!open.status.textContent) open.status.textContent = 'No longer waiting for an answer.';
  }

  approvalCard(ev) {
    this.closeCard();
    const diff = h('pre', { className: 'ai-diff' }, lineDiff(ev.before, ev.after).map((l) => h('span', { className: l.kind === '+' ? 'ai-add' : l.kind === '-' ? 'ai-del' : 'ai-same', text: `${l.kind} ${l.text}\n` })));
    const status = h('span', { className: 'muted ai-answer' });
    const approve = h('button', { className: 'btn btn-primary ai-approve', type: 'button', text: 'Approve' });
    const reject = h('button', { className: 'btn ai-reject', type: 'button', text: 'Reject' });
    const answer = async (approved) => {
      approve.disabled = reject.disabled = true;
      const body = { id: ev.id, approved };
      const editor = this.editorContext();
      if (editor) body.editorContext = editor;
      const r = await request(this.api('approve'), { method: 'POST', body });
      status.textContent = r.ok ? (approved ? 'Approved' : 'Rejected') : errorText(r, 'The answer did not arrive.');
    };
    approve.addEventListener('click', () => answer(true));
    reject.addEventListener('click', () => answer(false));
    const card = h('div', { className: 'ai-approval', dataset: { tool: String(ev.tool ?? '') } },
      h('strong', { text: String(ev.title ?? '') }),
      ev.path ? h('div', { className: 'muted ai-path', text: String(ev.path) }) : null,
      ev.before || ev.after ? diff : null,
      h('div', { className: 'ai-actions' }, approve, reject, status));
    this.openCard = { tool: String(ev.tool ?? ''), approve, reject, status };
    this.log.append(card);
    this.log.scrollTop = this.log.scrollHeight;
    return card;
  }

  async send() {
    if (this.busy) return;
    const message = this.input.value;
    const picked = Array.from(this.files.files || []);
    const problem = imageProblem(picked);
    if (problem) return this.showError(problem);
    if (message.trim() === '' && picked.length === 0) return;
    this.showError('');
    let images = [];
    try {
      images = await Promise.all(picked.map(async (f) => ({ mime_type: f.type, data_base64: await readAsBase64(f) })));
    } catch {
      return this.showError('Each image must be valid and no larger than 5 MB.');
    }
    this.busy = true;
    this.sendBtn.disabled = true;
    this.input.value = '';
    this.files.value = '';
    this.bubble('user', message);
    this.abort = new AbortController();
    try {
      const res = await fetch(this.api('chat'), {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ message, mode: this.modeEl.value, images, ...(this.editorContext() ? { editorContext: this.editorContext() } : {}) }),
        signal: this.abort.signal,
      });
      if (!res.ok) {
        let text = 'The assistant could not answer.';
        try {
          const body = await res.json();
          if (body && typeof body.error === 'string') text = body.error;
        } catch {
          // no JSON reply
        }
        this.bubble('error', text);
        return;
      }
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        const taken = takeEvents(buffer);
        buffer = taken.rest;
        for (const ev of taken.events) this.render(ev);
      }
    } catch {
      if (!this.closed) this.bubble('error', 'The connection to the assistant was lost.');
    } finally {
      // A stream that ended leaves no gate open.
      this.closeCard();
      this.busy = false;
      this.sendBtn.disabled = false;
      if (!this.closed) this.refreshChats();
    }
  }
}
