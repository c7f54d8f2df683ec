import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAnsi, plainText, cutLinks, lineKind, xtermColour } from '../../../src/webpanel/wwwroot/js/ansi.js';

const ESC = '\x1b';

// Runs as [text, {only the style keys that are set}] for short comparisons.
function runs(line) {
  return parseAnsi(line).map(({ text, style }) => {
    const set = {};
    for (const [k, v] of Object.entries(style)) if (v) set[k] = v;
    return [text, set];
  });
}

test('basic and bright colours, bold and reset', () => {
  assert.deepEqual(runs(`${ESC}[31mred${ESC}[0m plain ${ESC}[1;92mbold green${ESC}[m`), [
    ['red', { fg: { index: 1 } }],
    [' plain ', {}],
    ['bold green', { fg: { index: 10 }, bold: true }],
  ]);
  assert.deepEqual(runs(`${ESC}[44;37mwhite on blue${ESC}[39mdefault fg${ESC}[49m`), [
    ['white on blue', { fg: { index: 7 }, bg: { index: 4 } }],
    ['default fg', { bg: { index: 4 } }],
  ]);
  assert.deepEqual(runs(`${ESC}[1;2;3;4;7;9mx${ESC}[22;23;24;27;29my`), [
    ['x', { bold: true, dim: true, italic: true, underline: true, inverse: true, strike: true }],
    ['y', {}],
  ]);
});

test('256 colours and true colour, with semicolons or colons', () => {
  assert.deepEqual(runs(`${ESC}[38;5;208morange${ESC}[48;5;21mon blue`), [
    ['orange', { fg: { index: 208 } }],
    ['on blue', { fg: { index: 208 }, bg: { index: 21 } }],
  ]);
  assert.deepEqual(runs(`${ESC}[38;2;255;128;0mrgb${ESC}[0m`), [['rgb', { fg: { rgb: [255, 128, 0] } }]]);
  assert.deepEqual(runs(`${ESC}[38:2::1:2:3ma${ESC}[38:5:9mb`), [
    ['a', { fg: { rgb: [1, 2, 3] } }],
    ['b', { fg: { index: 9 } }],
  ]);
  // Out-of-range values give no colour rather than a wrong one.
  assert.deepEqual(runs(`${ESC}[38;2;300;0;0mx`), [['x', {}]]);
  assert.equal(xtermColour(16), 'rgb(0, 0, 0)');
  assert.equal(xtermColour(196), 'rgb(255, 0, 0)');
  assert.equal(xtermColour(232), 'rgb(8, 8, 8)');
  assert.equal(xtermColour(7), null);
});

test('every escape sequence other than colour is dropped', () => {
  const cases = [
    [`${ESC}[2J${ESC}[Hcleared`, 'cleared'], // erase screen, cursor home
    [`a${ESC}[5Ab`, 'ab'], // cursor up
    [`${ESC}[?25lhidden cursor${ESC}[?25h`, 'hidden cursor'], // private mode
    [`${ESC}]0;window title\x07after`, 'after'], // OSC with BEL
    [`${ESC}]8;;http://evil.example/\x1b\\link${ESC}]8;;\x1b\\`, 'link'], // OSC 8 hyperlink
    [`${ESC}Pq#0;2;0;0;0${ESC}\\text`, 'text'], // DCS
    [`${ESC}(Bascii${ESC}7${ESC}8`, 'ascii'], // charset, save and restore
    [`\x9b31mC1 CSI`, 'C1 CSI'],
    [`bell\x07 back\x08space\rreturn`, 'bell backspacereturn'],
    [`tab\tkept`, 'tab\tkept'],
    [`${ESC}[31`, ''], // cut off in the middle
    [`${ESC}]unterminated title`, ''],
    [`${ESC}[1$}x`, 'x'], // intermediate byte: not SGR
    [`${ESC}[>4;2mmodify keys`, 'modify keys'], // "m" with a private marker is not SGR
  ];
  for (const [input, want] of cases) assert.equal(plainText(input), want, JSON.stringify(input));
  assert.deepEqual(runs(`${ESC}[>4;2mx`), [['x', {}]]);
});

test('markup in a line stays text', () => {
  const line = '<img src=x onerror=alert(1)>';
  assert.deepEqual(runs(line), [[line, {}]]);
  assert.deepEqual(cutLinks(line), [{ text: line }]);
});

test('http and https addresses become links, trailing punctuation stays outside', () => {
  assert.deepEqual(cutLinks('see https://example.com/a?b=1. now'), [
    { text: 'see ' },
    { text: 'https://example.com/a?b=1', href: 'https://example.com/a?b=1' },
    { text: '. now' },
  ]);
  for (const tail of ['.', ',', ';', ':', ')', ']', '}', '>', ').', ']];']) {
    const got = cutLinks(`(http://x.org/p${tail}`);
    assert.deepEqual(got, [{ text: '(' }, { text: 'http://x.org/p', href: 'http://x.org/p' }, { text: tail }], tail);
  }
  assert.deepEqual(cutLinks('<https://example.com/path>'), [
    { text: '<' },
    { text: 'https://example.com/path', href: 'https://example.com/path' },
    { text: '>' },
  ]);
  assert.deepEqual(cutLinks('two http://a.io and https://b.io'), [
    { text: 'two ' },
    { text: 'http://a.io', href: 'http://a.io/' },
    { text: ' and ' },
    { text: 'https://b.io', href: 'https://b.io/' },
  ]);
});

test('other schemes and empty hosts are not links', () => {
  for (const text of ['javascript:alert(1)', 'ftp://files.example.com', 'data:text/html,hi', 'file:///etc/passwd', 'http://', 'https://.', 'mailto:a@b.c']) {
    assert.ok(cutLinks(text).every((p) => !p.href), text);
  }
  // A scheme hidden after another word is not a link start.
  assert.ok(cutLinks('javascript:http://x').some((p) => p.href === 'http://x/'));
  assert.deepEqual(cutLinks(''), []);
});

test('console tags of the program are recognised', () => {
  assert.equal(lineKind('[kestrova] Server started'), 'kestrova');
  assert.equal(lineKind('[farwire] tunnel up'), 'farwire');
  assert.equal(lineKind('> say hi'), 'echo');
  assert.equal(lineKind('[kestrova]no blank'), '');
  assert.equal(lineKind(plainText(`${ESC}[33m[kestrova] coloured`)), 'kestrova');
});
