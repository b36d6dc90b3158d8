// The WebAssembly decoder in Node against the native one and Node's zlib,
// on the same data, in one run: the native build's bench_dec gives
// qvz_decode's speed on FILE's stream at the level; then, taking turns
// within each round, qvz_decode inside the module (buffers in its memory,
// as bench_dec has them), the package's decode() and DecodeStream (1 MiB
// pieces), and zlib.inflateSync on FILE deflated at level 6. Every output
// is checked against FILE first. Prints MB/s (10^6 decoded bytes a
// second, medians of the rounds), the ratios, and the modules' sizes.
//
//   node bench/bench_wasm.mjs [--rounds N] [--level L] [--wasm-build DIR]
//                             [--native DIR] FILE
//   (default 5 rounds, level 6, build-wasm and build beside this folder)
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const opt = { rounds: 5, level: 6, 'wasm-build': join(root, 'build-wasm'), native: join(root, 'build') };
const args = process.argv.slice(2);
while (args.length > 1 && args[0].startsWith('--')) {
  const k = args.shift().slice(2);
  if (!(k in opt)) break;
  opt[k] = typeof opt[k] === 'number' ? Number(args.shift()) : args.shift();
}
if (args.length !== 1 || !(opt.rounds >= 1) || !(opt.level >= 1 && opt.level <= 9)) {
  console.error('usage: node bench/bench_wasm.mjs [--rounds N] [--level L] [--wasm-build DIR] [--native DIR] FILE');
  process.exit(2);
}
const file = args[0];
const pkg = join(opt['wasm-build'], 'package');
const qvz = await import(pathToFileURL(join(pkg, 'index.js')));
const { wasm } = await import(pathToFileURL(join(pkg, 'qvz_wasm.js')));

const raw = readFileSync(file);
const n = raw.length;
// The container as the qvz tool makes it, and the same stream in bench_dec.
const container = new Uint8Array(execFileSync(join(opt.native, 'qvz'), [`-${opt.level}`, '-c', file],
  { maxBuffer: 2 ** 31 - 1 }));
const nativeOut = execFileSync(join(opt.native, 'bench', 'bench_dec'),
  ['--rounds', String(opt.rounds), '--level', String(opt.level), file], { encoding: 'utf8' });
const row = nativeOut.split('\n').find((l) => l.startsWith(`| dec_qvzlz, level ${opt.level} |`));
if (!row) throw new Error(`bench_dec gave no dec_qvzlz row:\n${nativeOut}`);
const nativeMBs = Number(row.split('|')[2]);

// The module on its own, for qvz_decode with its buffers in place.
const { instance } = await WebAssembly.instantiate(Buffer.from(wasm, 'base64'), {});
const x = instance.exports;
const packed = container.length - 16;
const src = x.malloc(packed) >>> 0;
const dst = x.malloc(n) >>> 0;
if (!src || !dst) throw new Error('no memory in the module');
new Uint8Array(x.memory.buffer).set(container.subarray(16), src);
const deflated = zlib.deflateSync(raw, { level: 6 });

const same = (b) => Buffer.compare(Buffer.from(b.buffer, b.byteOffset, b.byteLength), raw) === 0;
async function streamed() {
  const ds = new qvz.DecodeStream();
  const w = ds.writable.getWriter();
  const writing = (async () => {
    for (let at = 0; at < container.length; at += 1 << 20) await w.write(container.subarray(at, at + (1 << 20)));
    await w.close();
  })();
  const out = new Uint8Array(n);
  let at = 0;
  const r = ds.readable.getReader();
  for (;;) {
    const { done, value } = await r.read();
    if (done) break;
    out.set(value, at);
    at += value.length;
  }
  await writing;
  return out;
}
const decoders = [
  ['qvz_decode in the module', () => {
    if (x.qvz_decode(src, packed, dst, n) !== 0) throw new Error('qvz_decode failed');
    return new Uint8Array(x.memory.buffer, dst, n);
  }],
  ['decode()', () => qvz.decode(container).data],
  ['DecodeStream, 1 MiB pieces', streamed],
  ['zlib.inflateSync, level 6', () => zlib.inflateSync(deflated)],
];
const secs = decoders.map(() => []);
for (let round = 0; round <= opt.rounds; round++) {   // round 0 checks and warms up
  for (let j = 0; j < decoders.length; j++) {
    const k = (j + round) % decoders.length;
    const t = process.hrtime.bigint();
    const out = await decoders[k][1]();
    const s = Number(process.hrtime.bigint() - t) / 1e9;
    if (round === 0) {
      if (!same(out)) throw new Error(`${decoders[k][0]}: not the file's bytes`);
    } else {
      secs[k].push(s);
    }
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const mbs = secs.map((s) => n / 1e6 / median(s));
const inflateMBs = mbs[decoders.length - 1];

const kib = (b) => `${(b / 1024).toFixed(1)} KiB`;
const full = Buffer.from(wasm, 'base64').length;
const decoderOnly = join(opt['wasm-build'], 'js', 'qvz_decoder.wasm');
console.log(`${file}: ${n} bytes; container (qvz -${opt.level}) ${container.length} bytes, ` +
  `deflated ${deflated.length}; median of ${opt.rounds} rounds; Node ${process.version}`);
console.log(`modules: qvz.wasm ${full} bytes (${kib(full)}), the decoder alone ` +
  `${statSync(decoderOnly).size} bytes (${kib(statSync(decoderOnly).size)})`);
console.log('| decoder | MB/s | x native qvz_decode | x inflate |\n|---|---|---|---|');
const line = (name, v) => console.log(`| ${name} | ${v.toFixed(0)} | ${(v / nativeMBs).toFixed(2)} | ${(v / inflateMBs).toFixed(2)} |`);
line(`native qvz_decode (bench_dec, level ${opt.level})`, nativeMBs);
decoders.forEach(([name], k) => line(name, mbs[k]));
