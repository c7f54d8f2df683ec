// Small pure helpers that every part of the runtime uses.
'use strict';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function objectOr(v) {
  return isObject(v) ? v : {};
}

function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

function idList(v) {
  return Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined && x !== '').map(String) : [];
}

// Cuts to `max` UTF-16 units (what Discord's limits and the library's checks count) without
// leaving half of a surrogate pair behind.
function cut(text, max) {
  const s = textOf(text);
  if (s.length <= max) return s;
  let out = s.slice(0, max);
  const last = out.charCodeAt(out.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
  return out;
}

// Replaces every placeholder of `values` in one pass, so that a replacement that itself looks
// like a placeholder (a user named "{server}") stays as it is.
function fill(text, values) {
  const keys = Object.keys(values);
  if (!keys.length) return textOf(text);
  const pattern = new RegExp(keys.map((k) => k.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|'), 'g');
  return textOf(text).replace(pattern, (k) => values[k]);
}

function mention(id) {
  return '<@' + id + '>';
}

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

function withoutVariationSelector(s) {
  return textOf(s).replace(/\uFE0F/g, '');
}

module.exports = { isObject, objectOr, textOf, idList, cut, fill, mention, errorText, withoutVariationSelector };
