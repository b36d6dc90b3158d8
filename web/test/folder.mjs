// A folder of a few hundred containers for the page's test: files of
// text, noise, runs and mixes packed by the native qvz at levels 1, 2, 6
// and 9, then damaged copies of them (cut short, wrong magic, wrong sizes,
// bytes of the stream changed, odd extension fields, bytes after the
// stream), files that are no container, names that unqvz refuses or that
// sort differently as bytes and as UTF-16, and a folder inside it.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { qvzPath } from './native.mjs';
// xorshift32, the package tests' own (the package is assembled beside
// this folder in the build): the same folder on every run.
import { rng } from '../package/test/util.js';

const words = ['the ', 'container ', 'header ', 'of ', 'stream ', 'bytes ', 'and ', 'a ', 'window\n', 'flag '];

export function content(kind, n, seed) {
  const r = rng(seed);
  const b = Buffer.alloc(n);
  if (kind === 'text') {
    let s = '';
    while (s.length < n) s += r(12) === 0 ? `${r(100000)} ` : words[r(words.length)];
    return Buffer.from(s.slice(0, n), 'latin1');
  }
  if (kind === 'noise') {
    for (let k = 0; k < n; k++) b[k] = r(256);
    return b;
  }
  if (kind === 'runs') {
    for (let k = 0; k < n; ) {
      const len = Math.min(n - k, 1 + r(300));
      b.fill(r(4), k, k + len);
      k += len;
    }
    return b;
  }
  // A mix: stretches of each, and copies of what came before.
  for (let k = 0; k < n; ) {
    const len = Math.min(n - k, 1 + r(4000));
    const part = r(4);
    if (part === 3 && k > 64) {
      const from = r(k - 32);
      for (let j = 0; j < len; j++) b[k + j] = b[from + (j % (k - from))];
    } else {
      content(['text', 'noise', 'runs'][part % 3], len, seed + k).copy(b, k);
    }
    k += len;
  }
  return b;
}

const be32 = (b, at, v) => b.writeUInt32BE(v >>> 0, at);

// Writes the folder dir, its sources and their containers in work, and
// returns dir.
export function makeFolder(dir, work) {
  const name = basename(dir);
  const src = join(work, 'sources');
  const packed = join(work, 'packed');
  for (const d of [src, packed, dir]) mkdirSync(d, { recursive: true });

  // 160 sources: sizes from 1 byte to 120 KB, a few of 300 KB.
  const r = rng(28);
  const kinds = ['text', 'noise', 'runs', 'mix'];
  const exts = ['txt', 'bin', 'csv', 'js', 'h', 'dat'];
  const byLevel = new Map([1, 2, 6, 9].map((l) => [l, []]));
  for (let k = 0; k < 160; k++) {
    const kind = kinds[k % 4];
    const size = k % 37 === 0 ? 300000 + r(20000) : k % 9 === 0 ? 1 + r(40) : 1 + r(120000);
    const file = join(src, `${kind}${String(k).padStart(3, '0')}.${exts[k % exts.length]}`);
    writeFileSync(file, content(kind, size, 1000 + k));
    byLevel.get([1, 2, 6, 9][k % 4]).push(file);
  }
  for (const [level, files] of byLevel) execFileSync(qvzPath, [`-${level}`, '-q', '-O', packed, ...files]);
  const valid = readdirSync(packed).sort();
  for (const f of valid) copyFileSync(join(packed, f), join(dir, f));
  const read = (f) => readFileSync(join(packed, f));
  const put = (n, b) => writeFileSync(join(dir, n), b);

  // Cut short, at and around the header's end and inside the stream.
  for (const [i, f] of valid.slice(0, 12).entries()) {
    const c = read(f);
    const cuts = [0, 3, 15, 16, 17, 18, c.length >> 1, c.length - 1];
    put(`cut-${cuts[i % cuts.length]}-${f}`, c.subarray(0, Math.min(c.length, cuts[i % cuts.length])));
    put(`cut-last-${f}`, c.subarray(0, c.length - 1 - (i % 3)));
  }
  // A magic byte wrong, each of the four.
  for (const [i, f] of valid.slice(12, 20).entries()) {
    const c = Buffer.from(read(f));
    c[i % 4] ^= 1 << (i % 8);
    put(`magic-${i % 4}-${f}`, c);
  }
  // Sizes: 0, over 1 GiB, the limit itself, one off, larger than the file.
  const sizes = [
    ['p0', 8, () => 0], ['u0', 12, () => 0],
    ['p-over', 8, () => 0x40000001], ['u-over', 12, () => 0x40000001],
    ['u-top', 12, () => 0x80000000], ['p-all', 8, () => 0xffffffff],
    ['p-limit', 8, () => 0x40000000], ['u-limit', 12, () => 0x40000000],
    ['u-plus', 12, (v) => v + 1], ['u-minus', 12, (v) => v - 1],
    ['p-plus', 8, (v) => v + 100], ['p-minus', 8, (v) => v - 1],
  ];
  for (const [i, f] of valid.slice(20, 44).entries()) {
    const [what, at, value] = sizes[i % sizes.length];
    const c = Buffer.from(read(f));
    be32(c, at, value(c.readUInt32BE(at)));
    put(`size-${what}-${f}`, c);
  }
  // Bytes of the stream changed: most fail (a reference before the start,
  // a stream that runs out or overruns), some decode to other bytes.
  const rf = rng(505);
  for (const [i, f] of valid.slice(44, 124).entries()) {
    const c = Buffer.from(read(f));
    if (c.length <= 17) continue;
    for (let n = 1 + (i % 3); n > 0; n--) c[16 + rf(c.length - 16)] ^= 1 + rf(255);
    put(`flip-${i}-${f}`, c);
  }
  // Extension fields: unusable ones come back as .dec.
  const extFields = [
    ['star', [0x61, 0x2a, 0x62, 0]], ['nul-first', [0, 0x78, 0x79, 0x7a]], ['two', [0x61, 0x62, 0, 0]],
    ['four', [0x61, 0x62, 0x63, 0x64]], ['sjis', [0x95, 0x5c, 0, 0]], ['space', [0x20, 0x78, 0, 0]],
    ['slash', [0x2f, 0x61, 0, 0]], ['ctrl', [0x09, 0, 0, 0]], ['tilde', [0x7e, 0, 0, 0]],
  ];
  for (const [i, f] of valid.slice(124, 124 + extFields.length).entries()) {
    const c = Buffer.from(read(f));
    Buffer.from(extFields[i][1]).copy(c, 4);
    put(`ext-${extFields[i][0]}-${f}`, c);
  }
  // Bytes after the stream are never read.
  put(`tail-${valid[140]}`, Buffer.concat([read(valid[140]), Buffer.from('trailing bytes')]));

  // No container at all.
  put('readme.txt', Buffer.from('not a container\n'));
  put('empty.qvz', Buffer.alloc(0));
  put('short.qvz', read(valid[141]).subarray(0, 15));

  // Names: the base name's limit of 63 bytes, in ASCII and in UTF-8 (3
  // bytes a character), the path's of 255 with "NAME/" before it, names
  // that sort otherwise as UTF-16, a dot file, a backslash (an ordinary
  // byte for POSIX unqvz, which no folder of a browser takes), two
  // containers with one output name (the later one's stays), a folder.
  const one = read(valid[142]);
  const other = read(valid[143]);
  const pathRoom = 255 - Buffer.byteLength(`${name}/`);
  const names = [
    `${'n'.repeat(63)}.qvz`, `${'n'.repeat(64)}.qvz`,
    `${'デ'.repeat(21)}.qvz`, `${'デ'.repeat(22)}.qvz`,
    `p.${'e'.repeat(pathRoom - 2)}`, `q.${'e'.repeat(pathRoom - 1)}`,
    'ｱ.qvz', '😀.qvz', 'Zebra.qvz', 'zebra.qvz', '.qvz', '.hidden.qvz', 'a.b.c.qvz', 'noext',
    'with space.qvz', '100%s.qvz', "it's.qvz", 'back\\slash.qvz', 'twin.a',
  ];
  for (const n of names) put(n, one);
  const twin = Buffer.from(other);
  one.copy(twin, 4, 4, 8);
  put('twin.b', twin);
  mkdirSync(join(dir, 'sub'));
  put(join('sub', 'inner.qvz'), one);
  return dir;
}
