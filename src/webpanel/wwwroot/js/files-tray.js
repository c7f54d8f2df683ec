// The file manager's work in progress, shown above the list: uploads with a bar per file and one
// for them all, and the longer operations (archive, extract, copy, move, delete, downloads of a
// selection) with their outcome. A failure stays until it is dismissed, beside the work that
// failed.
import { clear, h, icon } from './dom.js';
import { formatBytes } from './format.js';
import { totalProgress } from './files-logic.js';

const DONE_FADE_MS = 4000;

function bar(percent) {
  const known = Number.isFinite(percent);
  const fill = h('div', { className: 'fm-bar-fill' });
  if (known) fill.style.width = `${Math.max(0, Math.min(100, percent))}%`;
  const attrs = { role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 };
  if (known) attrs['aria-valuenow'] = Math.round(percent);
  return h('div', { className: `fm-bar${known ? '' : ' fm-bar-busy'}`, attrs }, fill);
}

export class FilesTray {
  constructor(root, { onUploadsDone = () => {} } = {}) {
    this.el = h('div', { className: 'fm-tray', hidden: true, attrs: { 'aria-live': 'polite' } });
    root.append(this.el);
    this.uploads = []; // UploadJob
    this.ops = []; // {id, label, percent, state, error, cancel}
    this.onUploadsDone = onUploadsDone;
    this.seq = 0;
    this.frame = 0;
    this.timers = new Set();
  }

  destroy() {
    for (const job of this.uploads) job.cancel();
    for (const op of this.ops) op.cancel?.();
    for (const t of this.timers) clearTimeout(t);
    if (this.frame) cancelAnimationFrame(this.frame);
  }

  // --- uploads ---

  // Runs the jobs one after another (the panel holds few uploads of a session at once).
  async runUploads(jobs) {
    this.uploads.push(...jobs);
    this.redraw();
    if (this.running) return;
    this.running = true;
    for (;;) {
      const next = this.uploads.find((j) => j.state === 'waiting');
      if (!next) break;
      await next.run(() => this.redraw());
    }
    this.running = false;
    const finished = this.uploads.filter((j) => j.state === 'done').length;
    this.onUploadsDone(finished);
    // Finished uploads go after a while; failed ones stay until dismissed.
    this.later(() => {
      if (this.running) return;
      this.uploads = this.uploads.filter((j) => j.state === 'failed');
      this.redraw();
    }, DONE_FADE_MS);
    this.redraw();
  }

  cancelUploads() {
    for (const job of this.uploads) job.cancel();
    this.redraw();
  }

  // --- operations ---

  // A longer operation; returns its handle {progress(percent), done(text), fail(text)}.
  // cancel: a function that stops it, or null when it cannot be stopped.
  startOp(label, cancel = null) {
    const op = { id: ++this.seq, label, percent: null, state: 'running', error: '', note: '', cancel };
    this.ops.push(op);
    this.redraw();
    return {
      progress: (percent) => {
        op.percent = percent;
        this.redraw();
      },
      done: (note = '') => {
        op.state = 'done';
        op.note = note;
        op.cancel = null;
        this.redraw();
        this.later(() => this.dismiss(op), DONE_FADE_MS);
      },
      fail: (error) => {
        op.state = 'failed';
        op.error = error;
        op.cancel = null;
        this.redraw();
      },
      cancelled: () => this.dismiss(op),
    };
  }

  dismiss(op) {
    this.ops = this.ops.filter((o) => o !== op);
    this.redraw();
  }

  later(fn, ms) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  // --- drawing, once per frame ---

  redraw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw() {
    clear(this.el);
    const parts = [];
    if (this.uploads.length) parts.push(this.uploadsBox());
    for (const op of this.ops) parts.push(this.opRow(op));
    this.el.hidden = parts.length === 0;
    this.el.append(...parts);
  }

  uploadsBox() {
    const t = totalProgress(this.uploads);
    const active = this.uploads.some((j) => j.state === 'waiting' || j.state === 'sending' || j.state === 'preparing');
    const failed = this.uploads.filter((j) => j.state === 'failed').length;
    const done = this.uploads.filter((j) => j.state === 'done').length;
    let title;
    if (active) title = `Uploading ${this.uploads.length} ${this.uploads.length === 1 ? 'item' : 'items'} · ${formatBytes(t.loaded)} of ${formatBytes(t.total)}`;
    else title = `Uploaded ${done} of ${this.uploads.length}${failed ? ` · ${failed} failed` : ''}`;
    const head = h('div', { className: 'fm-op-head' },
      icon('arrowUp'),
      h('span', { className: 'fm-op-label', text: title }),
      h('span', { className: 'fm-op-pct', text: `${t.percent}%` }),
      active
        ? h('button', { type: 'button', className: 'btn btn-small', onClick: () => this.cancelUploads() }, 'Cancel all')
        : h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Dismiss uploads' }, onClick: () => { this.uploads = []; this.redraw(); } }, icon('close')));
    return h('div', { className: 'fm-op fm-uploads' },
      head,
      h('div', { className: 'fm-upload-total' }, bar(t.percent)),
      h('ul', { className: 'fm-upload-list' }, this.uploads.map((job) => this.uploadRow(job))));
  }

  uploadRow(job) {
    let percent = job.size > 0 ? (job.loaded * 100) / job.size : job.state === 'done' ? 100 : 0;
    let status = '';
    if (job.state === 'waiting') status = 'Waiting';
    else if (job.state === 'preparing') {
      status = 'Packing the folder…';
      percent = job.size > 0 ? (job.prepared * 100) / job.size : null;
    } else if (job.state === 'sending') status = `${Math.floor(percent)}%`;
    else if (job.state === 'done') status = 'Done';
    else if (job.state === 'cancelled') status = 'Cancelled';
    else if (job.state === 'failed') status = 'Failed';
    const running = job.state === 'waiting' || job.state === 'sending' || job.state === 'preparing';
    return h('li', { className: `fm-upload fm-${job.state}`, dataset: { name: job.name } },
      h('span', { className: 'fm-upload-name', text: job.name, attrs: { title: job.name } }),
      h('span', { className: 'muted fm-upload-size', text: formatBytes(job.size) }),
      h('span', { className: 'fm-upload-state', text: status }),
      running ? h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': `Cancel ${job.name}` }, onClick: () => { job.cancel(); this.redraw(); } }, icon('close')) : h('span'),
      h('div', { className: 'fm-upload-bar' }, bar(job.state === 'failed' || job.state === 'cancelled' ? 0 : percent)),
      job.error ? h('p', { className: 'form-error fm-upload-error', text: job.error, attrs: { role: 'alert' } }) : null);
  }

  opRow(op) {
    const tail = [];
    if (op.state === 'running' && op.cancel) {
      tail.push(h('button', { type: 'button', className: 'btn btn-small', onClick: () => { op.cancel(); this.dismiss(op); } }, 'Cancel'));
    }
    if (op.state !== 'running') {
      tail.push(h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Dismiss' }, onClick: () => this.dismiss(op) }, icon('close')));
    }
    return h('div', { className: `fm-op fm-op-${op.state}`, dataset: { op: op.label } },
      h('div', { className: 'fm-op-head' },
        op.state === 'running' ? h('span', { className: 'spinner small', attrs: { 'aria-hidden': 'true' } }) : icon(op.state === 'failed' ? 'alert' : 'check'),
        h('span', { className: 'fm-op-label', text: op.label }),
        op.note ? h('span', { className: 'muted fm-op-note', text: op.note }) : null,
        tail),
      op.state === 'running' ? bar(op.percent) : null,
      op.error ? h('p', { className: 'form-error fm-op-error', text: op.error, attrs: { role: 'alert' } }) : null);
  }
}
