// The C library's unit-test cases (tests/support/api_vectors.h, written as
// JSON by the native build's js_vectors into QVZ_NATIVE/tests): the
// format's stream examples and hostile streams, headers at each limit, and
// containers the unpacker refuses, each with the result the C tests expect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { codes, decode, parseHeader } from '@unqvz/qvz';
import { concat, header, hex, outcome, streamOutcome } from './util.js';

const file = `${process.env.QVZ_NATIVE}/tests/js_vectors.json`;
const v = JSON.parse(readFileSync(file, 'utf8'));

test('the stream examples and hostile streams, in a container', async () => {
  assert.ok(v.streams.length >= 20);
  for (const row of v.streams) {
    const stream = hex(row.stream);
    const c = concat(header('txt', stream.length, row.dstlen), stream);
    // A container cannot carry a size of 0: the unpacker refuses it first.
    const empty = stream.length === 0 || row.dstlen === 0;
    const want = empty ? codes.QVZ_ERR_EMPTY : row.result;
    const got = outcome(() => decode(c));
    assert.equal(got.code, want, row.what);
    if (want === 0) assert.deepEqual(got.data, hex(row.out), row.what);
    for (const n of [1, 2, c.length]) {
      const s = await streamOutcome(c, () => n);
      assert.equal(s.code, want, `${row.what}, in pieces of ${n}`);
      if (want === 0) assert.deepEqual(s.data, hex(row.out), row.what);
    }
  }
});

test('headers at each limit', () => {
  assert.ok(v.headers.length >= 10);
  for (const row of v.headers) {
    const raw = hex(row.raw).subarray(0, row.len);
    let code = 0;
    let h = null;
    try {
      h = parseHeader(raw);
    } catch (e) {
      code = e.code;
    }
    assert.equal(code, row.result, row.what);
    if (h) {
      const d = new DataView(raw.buffer, raw.byteOffset);
      assert.equal(h.packedSize, d.getUint32(8), row.what);
      assert.equal(h.unpackedSize, d.getUint32(12), row.what);
    }
  }
});

test('containers as the unpacker takes or refuses them', async () => {
  const data = hex(v.data);
  let run = 0;
  for (const row of v.containers) {
    const c = hex(row.container);
    // decode() makes the room the header asks for: the rows about the
    // caller's room do not apply.
    if (c.length >= 16 && row.cap < new DataView(c.buffer).getUint32(12)) continue;
    run++;
    const got = outcome(() => decode(c));
    assert.equal(got.code, row.result, row.what);
    if (row.result === 0) assert.deepEqual(got.data, data, row.what);
    const s = await streamOutcome(c, () => 777);
    assert.equal(s.code, row.result, `${row.what}, in pieces`);
    if (row.result === 0) assert.deepEqual(s.data, data, row.what);
  }
  assert.ok(run >= 12);
});
