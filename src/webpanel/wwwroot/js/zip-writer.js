// A zip archive made in the browser from dropped folders, for the panel's upload-zip route.
// Entries are stored (no compression): game files are mostly compressed already, and the
// archive is then a Blob of small headers around the File objects themselves, so nothing is
// copied into memory. Each file is read once, in pieces, for its checksum.

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

// crc32(bytes, previous) over a Uint8Array, continuing from `previous`.
export function crc32(bytes, previous = 0) {
  let c = (previous ^ 0xffffffff) >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The limits of a plain (not ZIP64) archive.
export const ZIP_MAX_BYTES = 0xffffffff - 1024 * 1024;
export const ZIP_MAX_ENTRIES = 0xffff;
const READ_PIECE = 4 * 1024 * 1024;

// A file's date and time in the DOS fields of a zip header (local time, two-second steps).
export function dosDateTime(ms) {
  const d = new Date(Number.isFinite(ms) ? ms : Date.now());
  const year = Math.min(Math.max(d.getFullYear(), 1980), 2107);
  const time = (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1);
  const date = ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate();
  return { time, date };
}

async function fileCrc(file, onRead, signal) {
  let crc = 0;
  for (let at = 0; at < file.size; at += READ_PIECE) {
    if (signal?.aborted) throw new DOMException('Cancelled', 'AbortError');
    const piece = new Uint8Array(await file.slice(at, at + READ_PIECE).arrayBuffer());
    crc = crc32(piece, crc);
    onRead(piece.length);
  }
  return crc;
}

function header(size) {
  const buf = new ArrayBuffer(size);
  return { buf, v: new DataView(buf), bytes: new Uint8Array(buf) };
}

// entries: [{name: "folder/sub/a.txt" | "folder/empty/", file?: File}] (a name ending in "/" is a
// folder). onProgress(readBytes, totalBytes) while the checksums are computed. Returns a Blob.
// Throws an Error with a sentence for the user when the archive would be too large.
export async function buildZip(entries, { onProgress = () => {}, signal = null } = {}) {
  const encoder = new TextEncoder();
  const total = entries.reduce((n, e) => n + (e.file ? e.file.size : 0), 0);
  if (entries.length > ZIP_MAX_ENTRIES) throw new Error(`A folder upload holds at most ${ZIP_MAX_ENTRIES} items; upload its parts one by one.`);
  let read = 0;
  const parts = [];
  const central = [];
  let offset = 0;
  for (const e of entries) {
    const name = encoder.encode(e.name);
    const size = e.file ? e.file.size : 0;
    const crc = e.file ? await fileCrc(e.file, (n) => onProgress((read += n), total), signal) : 0;
    const { time, date } = dosDateTime(e.file ? e.file.lastModified : Date.now());
    const local = header(30 + name.length);
    local.v.setUint32(0, 0x04034b50, true);
    local.v.setUint16(4, 10, true); // version needed: 1.0 (stored)
    local.v.setUint16(6, 0x0800, true); // names are UTF-8
    local.v.setUint16(8, 0, true); // stored
    local.v.setUint16(10, time, true);
    local.v.setUint16(12, date, true);
    local.v.setUint32(14, crc, true);
    local.v.setUint32(18, size, true);
    local.v.setUint32(22, size, true);
    local.v.setUint16(26, name.length, true);
    local.v.setUint16(28, 0, true);
    local.bytes.set(name, 30);
    parts.push(local.buf);
    if (e.file) parts.push(e.file);

    const c = header(46 + name.length);
    c.v.setUint32(0, 0x02014b50, true);
    c.v.setUint16(4, 0x0314, true); // made by: Unix, 2.0 (keeps the mode bits)
    c.v.setUint16(6, 10, true);
    c.v.setUint16(8, 0x0800, true);
    c.v.setUint16(10, 0, true);
    c.v.setUint16(12, time, true);
    c.v.setUint16(14, date, true);
    c.v.setUint32(16, crc, true);
    c.v.setUint32(20, size, true);
    c.v.setUint32(24, size, true);
    c.v.setUint16(28, name.length, true);
    c.v.setUint32(38, ((e.file ? 0o100644 : 0o40755) << 16) >>> 0, true);
    c.v.setUint32(42, offset, true);
    c.bytes.set(name, 46);
    central.push(c.buf);
    offset += 30 + name.length + size;
    if (offset > ZIP_MAX_BYTES) throw new Error('This folder is too large to upload in one piece (4 GB at most); upload its parts one by one.');
  }
  const centralSize = central.reduce((n, b) => n + b.byteLength, 0);
  const end = header(22);
  end.v.setUint32(0, 0x06054b50, true);
  end.v.setUint16(8, entries.length, true);
  end.v.setUint16(10, entries.length, true);
  end.v.setUint32(12, centralSize, true);
  end.v.setUint32(16, offset, true);
  onProgress(total, total);
  return new Blob([...parts, ...central, end.buf], { type: 'application/zip' });
}
