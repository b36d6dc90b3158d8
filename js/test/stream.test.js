// DecodeStream: the same bytes and the same failures as decode() however
// the container is cut, in a pipe, several at once, and the package in a
// worker and as the classic script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { Worker } from 'node:worker_threads';

import { codes, decode, DecodeStream, encode } from '@unqvz/qvz';
import { concat, header, mixed, rng, streamDecode, streamOutcome, text } from './util.js';

const small = encode(text(5000, 11), { level: 1, extension: 'txt' });
const medium = encode(mixed(300000, 12), { level: 6 });
const large = encode(mixed(3 << 20, 13), { level: 1 });

test('pieces of every small size, odd ones and random ones give decode()\'s bytes', async () => {
  const cases = [
    [small, [1, 2, 3, 5, 15, 16, 17, 31]],
    [medium, [7, 255, 4095, 65535, 65536, 65537, 1 << 20]],
    [large, [99991, 1 << 20]],
  ];
  for (const [c, sizes] of cases) {
    const want = decode(c).data;
    for (const n of [...sizes, c.length]) {
      const got = await streamDecode(c, () => n);
      assert.deepEqual(got.data, want, `pieces of ${n}`);
      assert.ok(got.sizes.every((k) => k > 0 && k <= 65536), 'output in chunks of up to 64 KiB');
    }
    const r = rng(c.length);
    assert.deepEqual((await streamDecode(c, () => 1 + r(3000))).data, want, 'random pieces');
  }
});

test('a byte at a time, on a container of a few groups and of many', async () => {
  for (const c of [small, encode(mixed(40000, 14), { level: 9 })]) {
    assert.deepEqual((await streamDecode(c, () => 1)).data, decode(c).data);
  }
});

test('chunks as ArrayBuffers and views, through a pipe', async () => {
  const want = decode(medium).data;
  const buffers = [medium.slice(0, 1000).buffer, new DataView(medium.slice(1000).buffer)];
  const source = new ReadableStream({
    pull(c) {
      if (buffers.length) c.enqueue(buffers.shift());
      else c.close();
    },
  });
  const got = new Uint8Array(await new Response(source.pipeThrough(new DecodeStream())).arrayBuffer());
  assert.deepEqual(got, want);
  const viaBlob = await new Response(new Blob([medium]).stream().pipeThrough(new DecodeStream())).arrayBuffer();
  assert.deepEqual(new Uint8Array(viaBlob), want);
});

test('fails as decode() fails, at the byte that decides it', async () => {
  const data = text(20000, 15);
  const c = encode(data, { extension: 'txt' });
  const stream = c.subarray(16);
  const rows = [
    ['nothing', new Uint8Array(0), codes.QVZ_ERR_SHORT],
    ['15 bytes', c.subarray(0, 15), codes.QVZ_ERR_SHORT],
    ['a wrong magic', concat(header('txt', stream.length, data.length, [0x51, 0x56, 0x5a, 1]), stream), codes.QVZ_ERR_MAGIC],
    ['a size over the limit', concat(header('txt', stream.length, 2 ** 30 + 1), stream), codes.QVZ_ERR_SIZE],
    ['a packed size of 0', concat(header('txt', 0, data.length), stream), codes.QVZ_ERR_EMPTY],
    ['cut by a byte', c.subarray(0, c.length - 1), codes.QVZ_ERR_DATA],
    ['cut in half', c.subarray(0, c.length >> 1), codes.QVZ_ERR_DATA],
    ['an unpacked size a byte over', concat(header('txt', stream.length, data.length + 1), stream), codes.QVZ_ERR_DATA],
    ['a reference before the output', concat(header('txt', 5, 10), Uint8Array.of(2, 0, 0, 0, 0)), codes.QVZ_ERR_REF],
    ['bytes after the stream', concat(c, new Uint8Array(5000).fill(0xff)), 0],
    ['a header that says more than there is', concat(header('txt', stream.length + 10, data.length), stream), 0],
  ];
  for (const [what, bytes, code] of rows) {
    for (const n of [1, 7, 16, 17, 4096, bytes.length]) {
      const got = await streamOutcome(bytes, () => n);
      assert.equal(got.code, code, `${what}, pieces of ${n}`);
      if (code === 0) assert.deepEqual(got.data, data, what);
    }
  }
  // The error is the library's, with its text.
  await assert.rejects(streamDecode(c.subarray(0, 100)), (e) => e.name === 'QvzError' &&
    e.codeName === 'QVZ_ERR_DATA' && e.message === 'the stream is cut short, corrupt, or does not match the size');
});

test('several streams at once keep apart', async () => {
  const cs = [small, medium, encode(text(100000, 16), { level: 2 })];
  const got = await Promise.all(cs.map((c, k) => streamDecode(c, () => 1000 + 333 * k)));
  got.forEach((g, k) => assert.deepEqual(g.data, decode(cs[k]).data));
});

test('in a worker, as a page\'s worker would use it', async () => {
  const code = `
    import { parentPort, workerData } from 'node:worker_threads';
    const { decode, DecodeStream } = await import(workerData.entry);
    const whole = decode(workerData.c).data;
    const piped = new Uint8Array(await new Response(new Blob([workerData.c]).stream()
      .pipeThrough(new DecodeStream())).arrayBuffer());
    parentPort.postMessage({ whole, piped }, [whole.buffer, piped.buffer]);`;
  const entry = new URL('../index.js', import.meta.url).href;   // the package's entry
  const w = new Worker(new URL(`data:text/javascript,${encodeURIComponent(code)}`), {
    workerData: { entry, c: medium },
  });
  const msg = await new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  });
  await w.terminate();
  const want = decode(medium).data;
  assert.deepEqual(msg.whole, want);
  assert.deepEqual(msg.piped, want);
});

test('the classic script defines the global qvz, with no module system', async () => {
  const source = readFileSync(new URL('../qvz.global.js', import.meta.url), 'utf8');
  assert.doesNotMatch(source, /^\s*(import|export)\s/m);
  // What a classic worker or a page's script has; nothing of Node's.
  const scope = { atob, TransformStream, TextEncoder, TextDecoder, WebAssembly };
  scope.self = scope;
  const ctx = vm.createContext(scope);
  vm.runInContext(source, ctx);
  const g = ctx.qvz;
  await g.ready;
  const d = g.decode(medium);
  assert.deepEqual(new Uint8Array(d.data), decode(medium).data);
  assert.equal(g.encode(text(100), { extension: 'md' }).length > 16, true);
  assert.throws(() => g.decode(medium.subarray(0, 10)), (e) => e.codeName === 'QVZ_ERR_SHORT');
});
