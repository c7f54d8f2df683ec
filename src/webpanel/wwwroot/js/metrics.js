// Host metrics of the console page: a short history per graph, and which graphs to show.

export const GRAPH_POINTS = 40;

export class Series {
  constructor(capacity = GRAPH_POINTS) {
    this.capacity = capacity;
    this.values = [];
  }

  push(value) {
    const v = Number(value);
    this.values.push(Number.isFinite(v) && v > 0 ? v : 0);
    if (this.values.length > this.capacity) this.values.splice(0, this.values.length - this.capacity);
  }

  last() {
    return this.values.length ? this.values[this.values.length - 1] : 0;
  }

  // Rates are drawn against the highest value still in the graph; percentages against 100.
  scale(fixedMax = 0) {
    if (fixedMax > 0) return fixedMax;
    const max = Math.max(0, ...this.values);
    return max > 0 ? max : 1;
  }

  // Points of a polyline in a box of `width` x `height`, oldest at the left edge and newest
  // at the right; a single reading is a flat line.
  points(width, height, fixedMax = 0) {
    const max = this.scale(fixedMax);
    const values = this.values.length === 1 ? [this.values[0], this.values[0]] : this.values;
    const step = width / Math.max(1, values.length - 1);
    return values.map((v, i) => {
      const y = height - (Math.min(v, max) / max) * height;
      return [Math.round(i * step * 10) / 10, Math.round(y * 10) / 10];
    });
  }
}

// A reply that really is a metrics snapshot (the route may be missing on an older panel).
export function isMetrics(body) {
  return !!body && typeof body === 'object' && typeof body.cpu === 'number';
}

// The graphs to draw: available on this PC and not turned off by the caller.
export function visibleGraphs(body) {
  if (!isMetrics(body)) return [];
  const stats = body.stats && typeof body.stats === 'object' ? body.stats : {};
  const wanted = (key) => stats[key] !== false;
  const out = [];
  if (body.cpuAvailable !== false && wanted('cpu')) out.push('cpu');
  if (body.ramAvailable !== false && wanted('ram')) out.push('ram');
  if (body.netAvailable === true && wanted('network')) out.push('net');
  if (body.diskAvailable === true && wanted('disk')) out.push('disk');
  return out;
}
