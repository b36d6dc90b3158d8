// The package's functions on whole buffers: round trips at each kind of
// level and input, the header's fields, the names unqvz gives, and every
// refusal as a QvzError with the library's code and text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import * as qvz from '@unqvz/qvz';
import { codes, decode, encode, limits, outputName, parseHeader, QvzError } from '@unqvz/qvz';
import { wasm } from '../qvz_wasm.js';
import { concat, header, mixed, random, text } from './util.js';

const pkg = JSON.parse(readFileSync(new URL('../package.json', import.meta.url)));

test('the module imports nothing, so any engine runs it as it is', () => {
  const m = new WebAssembly.Module(Buffer.from(wasm, 'base64'));
  assert.deepEqual(WebAssembly.Module.imports(m), []);
  const names = WebAssembly.Module.exports(m).map((e) => e.name);
  for (const f of ['qvz_decode', 'qvz_dstream_decode', 'qvz_pack', 'qvz_unpack', 'malloc', 'free']) {
    assert.ok(names.includes(f), f);
  }
});

test('the version is the library\'s and the package\'s', () => {
  assert.match(qvz.version, /^\d+\.\d+\.\d+$/);
  assert.equal(qvz.version, pkg.version);
});

test('the types name every code of qvz.h, and no other', () => {
  const dts = readFileSync(new URL('../index.d.ts', import.meta.url), 'utf8');
  const union = dts.slice(dts.indexOf('export type QvzCodeName'), dts.indexOf(';', dts.indexOf('export type QvzCodeName')));
  const named = [...union.matchAll(/'(QVZ_[A-Z_]+)'/g)].map((m) => m[1]).sort();
  assert.deepEqual(named, Object.keys(codes).sort());
});

test('an error carries the code, its name and the library\'s text', () => {
  const rows = [
    [codes.QVZ_ERR_REF, 'QVZ_ERR_REF', 'the stream refers before the start of the output'],
    [codes.QVZ_ERR_DATA, 'QVZ_ERR_DATA', 'the stream is cut short, corrupt, or does not match the size'],
    [codes.QVZ_ERR_MEMORY, 'QVZ_ERR_MEMORY', 'out of memory'],
    [codes.QVZ_ERR_ARG, 'QVZ_ERR_ARG', 'invalid argument'],
    [-9999, 'unknown', 'unknown result code'],
  ];
  for (const [code, name, message] of rows) {
    const e = new QvzError(code);
    assert.ok(e instanceof Error);
    assert.equal(e.name, 'QvzError');
    assert.equal(e.code, code);
    assert.equal(e.codeName, name);
    assert.equal(e.message, message);
  }
  assert.equal(codes.QVZ_ERR_DATA, -505);
  assert.equal(limits.QVZ_MAX_SIZE, 2 ** 30);
});

// Expects fn to throw the library's code.
function refuses(fn, name) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof QvzError, `${e}`);
    assert.equal(e.codeName, name);
    assert.equal(e.code, codes[name]);
    assert.equal(e.message, new QvzError(codes[name]).message);
    return true;
  });
}

test('round trips at each level, with the header as made', () => {
  const inputs = [
    ['one byte', Uint8Array.of(0x41)],
    ['text', text(70000)],
    ['random', random(20000, 3)],
    ['one byte repeated', new Uint8Array(100000).fill(7)],
    ['mixed, past a segment', mixed((2 << 20) + 5000, 5)],
  ];
  for (const [what, data] of inputs) {
    for (const level of [1, 2, 6, 9]) {
      if (level === 9 && data.length > 1e6) continue;   // level 9 runs on the mixed input once, below
      const c = encode(data, { level, extension: 'bin' });
      const h = parseHeader(c);
      assert.deepEqual(h, { extension: 'bin', packedSize: c.length - 16, unpackedSize: data.length }, what);
      const d = decode(c);
      assert.equal(d.extension, 'bin');
      assert.ok(d.data instanceof Uint8Array);
      assert.deepEqual(d.data, data, `${what} at level ${level}`);
    }
  }
  const big = mixed(3 << 20, 9);
  assert.deepEqual(decode(encode(big, { level: 9 })).data, big);
});

test('the default level is 6, and no extension is stored by default', () => {
  const data = text(50000, 2);
  const c = encode(data);
  assert.deepEqual(c, encode(data, { level: 6, extension: '' }));
  assert.notDeepEqual(c, encode(data, { level: 1 }));
  assert.deepEqual(decode(c), { extension: '', data });
  assert.equal(decode(encode(data, { extension: 'ab' })).extension, 'ab');
});

test('takes an ArrayBuffer or any view, and keeps no view of its memory', () => {
  const data = text(3000, 4);
  const c = encode(data.buffer);
  assert.deepEqual(decode(new DataView(c.buffer)).data, data);
  const shared = new SharedArrayBuffer(c.length);
  new Uint8Array(shared).set(c);
  assert.deepEqual(decode(shared).data, data);
  const out = decode(c).data;
  encode(random(200000));   // reuses and grows the module's memory
  assert.deepEqual(out, data);
  assert.throws(() => decode('QVZ'), TypeError);
  assert.throws(() => encode([1, 2, 3]), TypeError);
});

test('encode refuses what the unpacker could not restore', () => {
  const data = text(1000);
  refuses(() => encode(new Uint8Array(0)), 'QVZ_ERR_EMPTY');
  for (const level of [0, 10, -1, 6.5, NaN]) refuses(() => encode(data, { level }), 'QVZ_ERR_ARG');
  for (const extension of ['text', 't?t', 'a/b', ':', '\x7f', 'é', '日本', 'a\0', 'a b\0']) {
    refuses(() => encode(data, { extension }), 'QVZ_ERR_EXT');
  }
  assert.throws(() => encode(data, { extension: 7 }), TypeError);
  for (const extension of ['txt', 'a', 'A~!', 'a b']) {
    assert.equal(decode(encode(data, { extension })).extension, extension);
  }
});

test('parseHeader reads the fields, refused or not as the library says', () => {
  const h = header('txt', 0x01020304, 0x3a0b0c0d);
  assert.deepEqual(parseHeader(h), { extension: 'txt', packedSize: 0x01020304, unpackedSize: 0x3a0b0c0d });
  assert.deepEqual(parseHeader(concat(header('ab', 0, 0), Uint8Array.of(1, 2))),
    { extension: 'ab', packedSize: 0, unpackedSize: 0 });
  // the extension ends at the first NUL among the first three bytes
  assert.equal(parseHeader(header('jpeg', 1, 1)).extension, 'jpe');
  assert.equal(parseHeader(header('\0bc', 1, 1)).extension, '');
  assert.equal(parseHeader(header('\xe9t', 1, 1)).extension, '\xe9t');
  refuses(() => parseHeader(h.subarray(0, 15)), 'QVZ_ERR_SHORT');
  refuses(() => parseHeader(new Uint8Array(0)), 'QVZ_ERR_SHORT');
  refuses(() => parseHeader(header('txt', 1, 1, [0x51, 0x56, 0x5a, 1])), 'QVZ_ERR_MAGIC');
  refuses(() => parseHeader(header('txt', 2 ** 30 + 1, 1)), 'QVZ_ERR_SIZE');
});

test('decode gives the unpacker\'s reasons', () => {
  const data = text(20000, 6);
  const c = encode(data, { extension: 'txt' });
  const stream = c.subarray(16);
  refuses(() => decode(c.subarray(0, c.length - 1)), 'QVZ_ERR_DATA');
  refuses(() => decode(concat(header('txt', stream.length, data.length + 1), stream)), 'QVZ_ERR_DATA');
  refuses(() => decode(concat(header('txt', 5, 10), Uint8Array.of(2, 0, 0, 0, 0))), 'QVZ_ERR_REF');
  refuses(() => decode(concat(header('txt', 0, data.length), stream)), 'QVZ_ERR_EMPTY');
  refuses(() => decode(concat(header('txt', stream.length, 0), stream)), 'QVZ_ERR_EMPTY');
  refuses(() => decode(c.subarray(0, 15)), 'QVZ_ERR_SHORT');
  assert.deepEqual(decode(concat(c, new Uint8Array(100).fill(0xff))).data, data);
});

test('outputName gives the name unqvz gives', () => {
  const rows = [
    ['notes', 'txt', 'notes.txt'],
    ['notes', 'ab', 'notes.ab'],
    ['notes', '', 'notes.dec'],
    ['notes', 'a*', 'notes.dec'],
    ['notes', '\x01xy', 'notes.dec'],
    ['notes', 'txtX', 'notes.txt'],   // the fourth byte is not the extension's
    ['notes', 'ab\0Z', 'notes.ab'],
    ['notes', 'jpeg', 'notes.jpe'],
    ['notes', 'abc日', 'notes.abc'],
    ['notes', '日', 'notes.dec'],
    ['notes', 'a日', 'notes.dec'],
    ['notes', null, 'notes.dec'],
    ['notes', undefined, 'notes.dec'],
    ['a.b', 'c', 'a.b.c'],
    ['', 'txt', '.txt'],
    ['日本語のファイル', 'txt', '日本語のファイル.txt'],
  ];
  for (const [base, ext, name] of rows) assert.equal(outputName(base, ext), name, `${base} + ${ext}`);
  assert.equal(outputName('n'.repeat(5000), 'a'), 'n'.repeat(5000) + '.a');
  assert.throws(() => outputName('a\0b', 'txt'), TypeError);
});
