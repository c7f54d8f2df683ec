// The console output: keeps the last 1500 lines and shows the last 250 of them ("modern") or
// all ("classic"). Lines are drawn from parsed runs as text nodes and spans; addresses become
// links whose href is a checked http(s) URL.
import { cutLinks, lineKind, parseAnsi, xtermColour } from './ansi.js';

export const KEEP_LINES = 1500;
export const MODERN_LINES = 250;

export function visibleCount(mode) {
  return mode === 'classic' ? KEEP_LINES : MODERN_LINES;
}

function colourOf(colour, prefix, span) {
  if (!colour) return;
  if (colour.rgb) {
    span.style[prefix === 'fg' ? 'color' : 'backgroundColor'] = `rgb(${colour.rgb.join(', ')})`;
  } else if (colour.index < 16) {
    span.classList.add(`${prefix}-${colour.index}`);
  } else {
    span.style[prefix === 'fg' ? 'color' : 'backgroundColor'] = xtermColour(colour.index);
  }
}

function styledSpan(style) {
  const span = document.createElement('span');
  let fg = style.fg;
  let bg = style.bg;
  if (style.inverse) {
    if (!fg && !bg) span.classList.add('ansi-inverse');
    [fg, bg] = [bg, fg];
    if (!fg && bg) span.classList.add('ansi-inverse-fg');
    if (fg && !bg) span.classList.add('ansi-inverse-bg');
  }
  colourOf(fg, 'fg', span);
  colourOf(bg, 'bg', span);
  if (style.bold) span.classList.add('ansi-bold');
  if (style.dim) span.classList.add('ansi-dim');
  if (style.italic) span.classList.add('ansi-italic');
  if (style.underline) span.classList.add('ansi-underline');
  if (style.strike) span.classList.add('ansi-strike');
  return span;
}

function plainStyle(style) {
  return !style.fg && !style.bg && !style.bold && !style.dim && !style.italic && !style.underline &&
    !style.inverse && !style.strike;
}

// One console line as an element.
export function renderLine(raw) {
  const runs = parseAnsi(raw);
  const line = document.createElement('div');
  line.className = 'line';
  const plain = runs.map((r) => r.text).join('');
  const kind = lineKind(plain);
  if (kind) line.classList.add(`line-${kind}`);
  for (const run of runs) {
    const target = plainStyle(run.style) ? line : line.appendChild(styledSpan(run.style));
    for (const piece of cutLinks(run.text)) {
      if (piece.href) {
        const a = document.createElement('a');
        a.href = piece.href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        a.textContent = piece.text;
        target.appendChild(a);
      } else {
        target.appendChild(document.createTextNode(piece.text));
      }
    }
  }
  if (plain === '') line.appendChild(document.createTextNode('\u200b'));
  return line;
}

export class ConsoleView {
  constructor(output, mode = 'modern') {
    this.output = output;
    this.mode = mode;
    this.lines = []; // {seq, raw}
    this.total = 0; // lines received so far; the next line's seq
    this.queue = [];
    this.frame = 0;
    this.onMore = null;
    output.addEventListener('scroll', () => {
      if (this.atBottom() && this.onMore) this.onMore(false);
    });
  }

  atBottom() {
    const o = this.output;
    return o.scrollHeight - o.scrollTop - o.clientHeight < 40;
  }

  scrollToEnd() {
    this.output.scrollTop = this.output.scrollHeight;
    if (this.onMore) this.onMore(false);
  }

  setMode(mode) {
    this.mode = mode;
    this.redraw();
  }

  clear() {
    this.lines = [];
    this.queue = [];
    this.redraw();
  }

  // Drops the lines received before `mark` (a value of `total`), keeping newer ones.
  clearBefore(mark) {
    this.lines = this.lines.filter((l) => l.seq >= mark);
    this.redraw();
  }

  append(raw) {
    this.lines.push({ seq: this.total++, raw });
    if (this.lines.length > KEEP_LINES) this.lines.splice(0, this.lines.length - KEEP_LINES);
    this.queue.push(raw);
    // Lines arrive in bursts; draw them once per frame.
    if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.frame = 0;
    if (this.queue.length === 0) return;
    const stick = this.atBottom();
    const limit = visibleCount(this.mode);
    const fresh = this.queue.slice(-limit);
    this.queue = [];
    const frag = document.createDocumentFragment();
    for (const raw of fresh) frag.appendChild(renderLine(raw));
    this.output.appendChild(frag);
    const extra = this.output.childElementCount - limit;
    for (let i = 0; i < extra; i++) this.output.firstElementChild.remove();
    if (stick) this.output.scrollTop = this.output.scrollHeight;
    else if (this.onMore) this.onMore(true);
  }

  redraw() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.queue = [];
    while (this.output.firstChild) this.output.removeChild(this.output.firstChild);
    const frag = document.createDocumentFragment();
    for (const l of this.lines.slice(-visibleCount(this.mode))) frag.appendChild(renderLine(l.raw));
    this.output.appendChild(frag);
    this.output.scrollTop = this.output.scrollHeight;
  }

  destroy() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
  }
}
