// The WebAssembly decoder against the native one: the native build's
// js_diff_streams writes random, structured and damaged streams as
// containers with what qvz_decode gives for each; decode() and
// DecodeStream (in random pieces) must give the same result and, on
// success, the same bytes. And the containers encode() makes are the qvz
// tool's, byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { decode, encode } from '@unqvz/qvz';
import { mixed, outcome, rng, same, streamOutcome, text } from './util.js';

const native = process.env.QVZ_NATIVE;
const streams = Number(process.env.QVZ_DIFF_STREAMS ?? 2000);

function* records(b) {
  const d = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (let at = 0; at < b.length; ) {
    const n = d.getUint32(at, true);
    const c = b.subarray(at + 4, at + 4 + n);
    const result = d.getInt32(at + 4 + n, true);
    const m = d.getUint32(at + 8 + n, true);
    const data = b.subarray(at + 12 + n, at + 12 + n + m);
    at += 12 + n + m;
    yield { c, result, data };
  }
}

test(`decodes ${streams} random streams' containers as qvz_decode does`, async () => {
  const b = execFileSync(`${native}/tests/js_diff_streams`, [String(streams), '1'], {
    maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const r = rng(7);
  let n = 0, ok = 0;
  const wrong = [];
  for (const { c, result, data } of records(new Uint8Array(b.buffer, b.byteOffset, b.length))) {
    n++;
    if (result === 0) ok++;
    const whole = outcome(() => decode(c));
    const piece = await streamOutcome(c, () => 1 + r(r(2) ? 64 : 5000));
    for (const [how, got] of [['decode', whole], ['DecodeStream', piece]]) {
      if (got.code !== result || (result === 0 && !same(got.data, data))) {
        wrong.push(`container ${n - 1} (${c.length} bytes), ${how}: ${got.code}, native ${result}`);
      }
    }
  }
  assert.deepEqual(wrong.slice(0, 5), []);
  // The mix holds both outcomes in numbers.
  assert.ok(n > streams && ok > n / 10 && ok < n - n / 10, `${n} containers, ${ok} decode`);
});

test('encode() makes the qvz tool\'s containers, byte for byte', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qvz-js-'));
  try {
    const inputs = [['text', text(300000, 21)], ['mixed', mixed((2 << 20) + 70000, 22)]];
    for (const [what, data] of inputs) {
      const f = join(dir, `${what}.dat`);
      writeFileSync(f, data);
      for (const level of [1, 6, 9]) {
        if (level === 9 && data.length > 1e6) continue;
        const tool = execFileSync(`${native}/qvz`, [`-${level}`, '-e', 'dat', '-T', '1', '-c', f], {
          maxBuffer: 1 << 28,
        });
        assert.ok(same(encode(data, { level, extension: 'dat' }), new Uint8Array(tool)),
          `${what} at level ${level}`);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
