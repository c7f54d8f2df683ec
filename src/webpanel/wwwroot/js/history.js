// The commands sent from a console, recalled with the arrow keys as in a terminal: up goes to
// older commands, down to newer ones and at last back to what was being typed.
export const HISTORY_SIZE = 100;

export class CommandHistory {
  constructor(size = HISTORY_SIZE) {
    this.size = size;
    this.items = []; // oldest first
    this.pos = null; // index being shown, or null while not browsing
    this.draft = '';
  }

  // A command that was sent. A repeat of the last one is kept once.
  add(text) {
    const t = String(text || '').trim();
    this.pos = null;
    this.draft = '';
    if (t === '' || this.items[this.items.length - 1] === t) return;
    this.items.push(t);
    if (this.items.length > this.size) this.items.splice(0, this.items.length - this.size);
  }

  // The older command to show, or null when there is none; `current` is what the field holds.
  up(current) {
    if (this.items.length === 0) return null;
    if (this.pos === null) {
      this.draft = String(current ?? '');
      this.pos = this.items.length;
    }
    if (this.pos === 0) return null;
    this.pos--;
    return this.items[this.pos];
  }

  // The newer command to show, the draft after the newest, or null when not browsing.
  down() {
    if (this.pos === null) return null;
    this.pos++;
    if (this.pos >= this.items.length) {
      this.pos = null;
      return this.draft;
    }
    return this.items[this.pos];
  }

  // The field was edited: the next up starts again from the newest command.
  reset() {
    this.pos = null;
  }
}
