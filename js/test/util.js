// What the package's tests share: byte helpers, inputs of the kinds that
// matter to the encoder, and the decoder in pieces driven chunk by chunk.
import { DecodeStream } from '@unqvz/qvz';

export const hex = (s) => Uint8Array.from(s.match(/../g) ?? [], (h) => parseInt(h, 16));

// A container header, each field as given (the tests' own, to build
// containers the library would refuse).
export function header(ext, packed, unpacked, magic = [0x51, 0x56, 0x5a, 2]) {
  const h = new Uint8Array(16);
  h.set(magic);
  for (let k = 0; k < 4 && k < ext.length; k++) h[4 + k] = ext.charCodeAt(k);
  new DataView(h.buffer).setUint32(8, packed);
  new DataView(h.buffer).setUint32(12, unpacked);
  return h;
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// xorshift32: the same inputs on every run.
export function rng(seed) {
  let s = seed >>> 0 || 1;
  return (n) => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s % n;
  };
}

// Words that repeat with changes, as text does.
export function text(n, seed = 1) {
  const r = rng(seed);
  const words = ['the ', 'container ', 'of ', 'stream ', 'bytes ', 'and ', 'a ', 'window\n'];
  let s = '';
  while (s.length < n) s += r(10) === 0 ? String(r(1000)) : words[r(words.length)];
  return new TextEncoder().encode(s.slice(0, n));
}

export function random(n, seed = 1) {
  const r = rng(seed);
  return Uint8Array.from({ length: n }, () => r(256));
}

// Text, random stretches and runs of one byte, in blocks.
export function mixed(n, seed = 1) {
  const out = new Uint8Array(n);
  const r = rng(seed);
  for (let at = 0; at < n; ) {
    const k = Math.min(n - at, 1 + r(20000));
    const kind = r(3);
    out.set(kind === 0 ? text(k, seed + at) : kind === 1 ? random(k, seed + at) : new Uint8Array(k).fill(r(256)), at);
    at += k;
  }
  return out;
}

// Feeds container through a DecodeStream in pieces of the sizes that
// sizes() gives in turn, reading as it goes; resolves to the decoded bytes
// and the sizes of the chunks that came out, or rejects as the stream does.
export async function streamDecode(container, sizes = () => container.length) {
  const ds = new DecodeStream();
  const writer = ds.writable.getWriter();
  const reader = ds.readable.getReader();
  const chunks = [];
  const reading = (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      chunks.push(value);
    }
  })();
  const writing = (async () => {
    for (let at = 0; at < container.length; ) {
      const n = Math.max(1, Math.min(sizes(), container.length - at));
      await writer.write(container.subarray(at, at + n));
      at += n;
    }
    await writer.close();
  })();
  // Both sides fail alike; the writer's rejection is the same error.
  const [w, r] = await Promise.allSettled([writing, reading]);
  if (r.status === 'rejected') throw r.reason;
  if (w.status === 'rejected') throw w.reason;
  return { data: concat(...chunks), sizes: chunks.map((c) => c.length) };
}

// The result of a call as the tests compare it: the code (0 on success)
// and the bytes.
export function outcome(fn) {
  try {
    return { code: 0, data: fn().data };
  } catch (e) {
    if (e?.name !== 'QvzError') throw e;
    return { code: e.code, data: null };
  }
}

export async function streamOutcome(container, sizes) {
  try {
    return { code: 0, data: (await streamDecode(container, sizes)).data };
  } catch (e) {
    if (e?.name !== 'QvzError') throw e;
    return { code: e.code, data: null };
  }
}

export const same = (a, b) => a.length === b.length && a.every((v, k) => v === b[k]);
