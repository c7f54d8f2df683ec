// Console lines come from players and game servers: they are turned into runs of plain text
// with a style, never into markup. Colour escape sequences (SGR) become styles; every other
// escape sequence and control character is dropped. Addresses starting with http:// or
// https:// become links.

const ESC = 0x1b;

function freshStyle() {
  return {
    fg: null, // null, {index: 0..255} or {rgb: [r, g, b]}
    bg: null,
    bold: false,
    dim: false,
    italic: false,
    underline: false,
    inverse: false,
    strike: false,
  };
}

function sameStyle(a, b) {
  const colour = (x, y) =>
    x === y ||
    (x && y && x.index === y.index && (x.rgb === y.rgb || (x.rgb && y.rgb && x.rgb.join() === y.rgb.join())));
  return (
    colour(a.fg, b.fg) &&
    colour(a.bg, b.bg) &&
    a.bold === b.bold &&
    a.dim === b.dim &&
    a.italic === b.italic &&
    a.underline === b.underline &&
    a.inverse === b.inverse &&
    a.strike === b.strike
  );
}

function byte(n) {
  const v = Number(n);
  return Number.isInteger(v) && v >= 0 && v <= 255 ? v : null;
}

// An extended colour (38/48): "5;n" or "2;r;g;b" from `params` at `i` (just after 38 or 48).
// Gives the colour (or null) and how many parameters it used.
function extendedColour(params, i) {
  const mode = params[i];
  if (mode === '5') {
    const n = byte(params[i + 1]);
    return { colour: n === null ? null : { index: n }, used: 2 };
  }
  if (mode === '2') {
    const rgb = [byte(params[i + 1]), byte(params[i + 2]), byte(params[i + 3])];
    return { colour: rgb.includes(null) ? null : { rgb }, used: 4 };
  }
  return { colour: null, used: params.length };
}

// "38:2::r:g:b", "38:2:r:g:b" or "38:5:n" in one parameter.
function colonColour(sub) {
  if (sub[1] === '5') {
    const n = byte(sub[2]);
    return n === null ? null : { index: n };
  }
  if (sub[1] === '2') {
    const nums = sub.slice(2);
    const rgb = (nums.length >= 4 ? nums.slice(1, 4) : nums.slice(0, 3)).map(byte);
    return rgb.length === 3 && !rgb.includes(null) ? { rgb } : null;
  }
  return null;
}

function applySGR(style, paramText) {
  const params = paramText === '' ? ['0'] : paramText.split(';');
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    if (p.includes(':')) {
      const sub = p.split(':');
      if (sub[0] === '38') style.fg = colonColour(sub);
      else if (sub[0] === '48') style.bg = colonColour(sub);
      else if (sub[0] === '4') style.underline = sub[1] !== '0';
      continue;
    }
    const code = p === '' ? 0 : Number(p);
    if (!Number.isInteger(code)) continue;
    if (code === 0) Object.assign(style, freshStyle());
    else if (code === 1) style.bold = true;
    else if (code === 2) style.dim = true;
    else if (code === 3) style.italic = true;
    else if (code === 4 || code === 21) style.underline = true;
    else if (code === 7) style.inverse = true;
    else if (code === 9) style.strike = true;
    else if (code === 22) style.bold = style.dim = false;
    else if (code === 23) style.italic = false;
    else if (code === 24) style.underline = false;
    else if (code === 27) style.inverse = false;
    else if (code === 29) style.strike = false;
    else if (code >= 30 && code <= 37) style.fg = { index: code - 30 };
    else if (code === 39) style.fg = null;
    else if (code >= 40 && code <= 47) style.bg = { index: code - 40 };
    else if (code === 49) style.bg = null;
    else if (code >= 90 && code <= 97) style.fg = { index: code - 90 + 8 };
    else if (code >= 100 && code <= 107) style.bg = { index: code - 100 + 8 };
    else if (code === 38 || code === 48) {
      const { colour, used } = extendedColour(params, i + 1);
      if (code === 38) style.fg = colour;
      else style.bg = colour;
      i += used;
    }
  }
}

// Index just past a string sequence (OSC, DCS, SOS, PM, APC) that starts its body at `i`: it
// ends with BEL (OSC only) or ST (ESC \ or 0x9c). An unterminated one runs to the end.
function skipString(s, i, bellEnds) {
  for (; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (bellEnds && c === 0x07) return i + 1;
    if (c === 0x9c) return i + 1;
    if (c === ESC && s[i + 1] === '\\') return i + 2;
  }
  return s.length;
}

// Parses one control sequence (CSI) whose parameters start at `i`. Gives where it ends and
// the SGR parameters when it is a colour sequence (else null).
function readCSI(s, i) {
  let j = i;
  while (j < s.length && s.charCodeAt(j) >= 0x30 && s.charCodeAt(j) <= 0x3f) j++;
  const params = s.slice(i, j);
  const interStart = j;
  while (j < s.length && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x2f) j++;
  if (j >= s.length) return { end: s.length, sgr: null };
  const final = s.charCodeAt(j);
  if (final < 0x40 || final > 0x7e) return { end: j, sgr: null }; // malformed: drop what was read
  const isSGR = final === 0x6d && j === interStart && /^[0-9;:]*$/.test(params);
  return { end: j + 1, sgr: isSGR ? params : null };
}

// parseAnsi(line) -> [{text, style}]: runs of text with the style in force.
export function parseAnsi(line) {
  const s = String(line ?? '');
  const runs = [];
  let style = freshStyle();
  let text = '';
  const flush = () => {
    if (text === '') return;
    const last = runs[runs.length - 1];
    if (last && sameStyle(last.style, style)) last.text += text;
    else runs.push({ text, style: { ...style } });
    text = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s.charCodeAt(i);
    if (c === ESC || c === 0x9b || c === 0x9d || c === 0x90 || c === 0x98 || c === 0x9e || c === 0x9f) {
      let kind = c;
      let next = i + 1;
      if (c === ESC) {
        const n = s[i + 1];
        if (n === '[') kind = 0x9b;
        else if (n === ']') kind = 0x9d;
        else if (n === 'P' || n === 'X' || n === '^' || n === '_') kind = 0x90;
        else kind = ESC;
        next = i + 2;
      }
      if (kind === 0x9b) {
        const { end, sgr } = readCSI(s, next);
        if (sgr !== null) {
          flush();
          style = { ...style };
          applySGR(style, sgr);
        }
        i = end;
      } else if (kind === 0x9d) {
        i = skipString(s, next, true);
      } else if (kind === 0x90 || kind === 0x98 || kind === 0x9e || kind === 0x9f) {
        i = skipString(s, next, false);
      } else {
        // ESC, intermediate bytes, one final byte (for example ESC ( B, ESC 7, ESC c).
        let j = i + 1;
        while (j < s.length && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x2f) j++;
        i = j < s.length ? j + 1 : s.length;
      }
      continue;
    }
    if ((c < 0x20 && c !== 0x09) || c === 0x7f || (c >= 0x80 && c <= 0x9f)) {
      i++;
      continue;
    }
    text += s[i];
    i++;
  }
  flush();
  return runs;
}

// The line without any escape sequence or control character.
export function plainText(line) {
  return parseAnsi(line)
    .map((r) => r.text)
    .join('');
}

const TRAILING = '.,;:)]}>';
const LINK = /https?:\/\/\S+/gi;

// The address when it may be a link: http or https with a host.
export function safeHref(candidate) {
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.host === '') return null;
  return url.href;
}

// cutLinks(text) -> [{text, href?}]: the text with its http(s) addresses as separate pieces.
// Closing punctuation at the end of an address stays outside the link.
export function cutLinks(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(LINK)) {
    let url = m[0];
    while (url.length > 0 && TRAILING.includes(url[url.length - 1])) url = url.slice(0, -1);
    const href = safeHref(url);
    if (!href) continue;
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ text: url, href });
    last = m.index + url.length;
  }
  if (last < s.length) out.push({ text: s.slice(last) });
  return out;
}

// Console tags that the program itself adds to a server's console.
export function lineKind(plain) {
  if (plain.startsWith('[kestrova] ')) return 'kestrova';
  if (plain.startsWith('[farwire] ')) return 'farwire';
  if (plain.startsWith('> ')) return 'echo';
  return '';
}

// The xterm colour of a 256-colour index above 15 as "rgb(r, g, b)"; the sixteen basic
// colours are left to the theme.
export function xtermColour(index) {
  if (index < 16 || index > 255) return null;
  if (index >= 232) {
    const v = 8 + (index - 232) * 10;
    return `rgb(${v}, ${v}, ${v})`;
  }
  const n = index - 16;
  const level = (x) => (x === 0 ? 0 : 55 + x * 40);
  return `rgb(${level(Math.floor(n / 36))}, ${level(Math.floor(n / 6) % 6)}, ${level(n % 6)})`;
}
