// QVZ containers in JavaScript: the qvz library's own code, compiled to
// WebAssembly (qvz_wasm.js, made by the build), under a small API. Every
// operation is one call of the library: the header, the rules and the
// decoder are its, with its result codes; this file moves bytes in and out
// of the module's memory and turns codes into exceptions.
//
// The module is instantiated when this file is loaded; `ready` settles
// once it is. index.js waits for it, so an import of the package can call
// everything at once; the classic script (qvz.global.js) cannot wait, and
// its callers await qvz.ready first.
import { codes, limits, version, wasm } from './qvz_wasm.js';

export { codes, limits, version };

const names = new Map(Object.entries(codes).map(([name, code]) => [code, name]));

let lib = null;   // the instance's exports, once instantiated
let scratch = 0;  // a small area of the module's memory for arguments and results

// The area's parts: a header's 16 bytes, a qvz_header, two size_t results,
// an extension and its NUL.
const RAW = 0, HEADER = 16, OUT1 = 32, OUT2 = 36, EXT = 40, SCRATCH = 48;

function bytesOfBase64(s) {
  const text = atob(s);
  const b = new Uint8Array(text.length);
  for (let k = 0; k < text.length; k++) b[k] = text.charCodeAt(k);
  return b;
}

export const ready = WebAssembly.instantiate(bytesOfBase64(wasm), {}).then(({ instance }) => {
  const x = instance.exports;
  scratch = x.malloc(SCRATCH) >>> 0;
  if (!scratch) throw new Error('qvz: no memory for the module');
  lib = x;
});

function need() {
  if (!lib) throw new Error('qvz: the module is not instantiated yet (await ready)');
  return lib;
}

// The memory's views are made anew after every allocation, which may grow it.
const heap = () => new Uint8Array(lib.memory.buffer);
const u32 = (p) => new DataView(lib.memory.buffer).getUint32(p, true);

function cString(p) {
  const h = heap();
  let end = p;
  while (h[end] !== 0) end++;
  return String.fromCharCode(...h.subarray(p, end));
}

// An exception for one of the library's result codes: code is the number
// (-505), codeName its name in qvz.h (QVZ_ERR_DATA), the message the
// library's own text for it (qvz_strerror).
export class QvzError extends Error {
  constructor(code, message) {
    super(message ?? (lib ? cString(lib.qvz_strerror(code)) : `result ${code}`));
    this.name = 'QvzError';
    this.code = code;
    this.codeName = names.get(code) ?? 'unknown';
  }
}

function check(code) {
  if (code !== codes.QVZ_OK) throw new QvzError(code);
}

function alloc(n) {
  const p = lib.malloc(Math.max(n, 1)) >>> 0;
  if (!p) throw new QvzError(codes.QVZ_ERR_MEMORY);
  return p;
}

function bytesOf(x, what) {
  if (x instanceof Uint8Array) return x;
  if (x instanceof ArrayBuffer || (typeof SharedArrayBuffer === 'function' && x instanceof SharedArrayBuffer)) {
    return new Uint8Array(x);
  }
  if (ArrayBuffer.isView(x)) return new Uint8Array(x.buffer, x.byteOffset, x.byteLength);
  throw new TypeError(`qvz: ${what} must be a Uint8Array, an ArrayBuffer or a view of one`);
}

// The bytes of the header's extension field up to its first NUL among the
// first three, one character a byte.
function extOf(field) {
  let n = 0;
  while (n < 3 && field[n] !== 0) n++;
  return String.fromCharCode(...field.subarray(0, n));
}

// An extension string as the library reads one: its bytes, one a
// character (so none above U+00FF), and a NUL after the first n of them.
// encode() gives four, so that a longer one is refused, and refuses a NUL
// inside, which would cut it short unseen; a name takes the first three,
// up to a NUL, as from a header's field.
function putExt(p, extension, n) {
  if (typeof extension !== 'string') throw new TypeError('qvz: an extension is a string');
  const s = extension.slice(0, n);
  if (/[^\x00-\xff]/.test(s) || (n === 4 && s.includes('\0'))) throw new QvzError(codes.QVZ_ERR_EXT);
  const h = heap();
  for (let k = 0; k < s.length; k++) h[p + k] = s.charCodeAt(k);
  h[p + s.length] = 0;
}

function readHeader(x, b) {
  const h = heap();
  const n = Math.min(b.length, limits.QVZ_HEADER_SIZE);
  h.set(b.subarray(0, n), scratch + RAW);
  check(x.qvz_parse_header(scratch + RAW, n, scratch + HEADER));
  return {
    extension: extOf(heap().subarray(scratch + HEADER + 4, scratch + HEADER + 8)),
    packedSize: u32(scratch + HEADER + 8),
    unpackedSize: u32(scratch + HEADER + 12),
  };
}

// The container header at the start of bytes: its stored extension, the
// stream's size and the decoded size. Throws the library's reasons:
// QVZ_ERR_SHORT, QVZ_ERR_MAGIC, QVZ_ERR_SIZE. Sizes of 0 pass, as the
// format allows them.
export function parseHeader(bytes) {
  return readHeader(need(), bytesOf(bytes, 'a container'));
}

// Decodes a whole container as the unqvz tool does (qvz_unpack): the
// header's reasons, QVZ_ERR_EMPTY for a size of 0, then the stream's
// (QVZ_ERR_REF, QVZ_ERR_DATA). Bytes after the stream are ignored; a
// container shorter than its header says gives its decoder what there is.
export function decode(bytes) {
  const x = need();
  const b = bytesOf(bytes, 'a container');
  const h = readHeader(x, b);
  const len = Math.min(b.length, limits.QVZ_HEADER_SIZE + h.packedSize);
  const src = alloc(len);
  let dst = 0;
  try {
    heap().set(b.subarray(0, len), src);
    dst = alloc(h.unpackedSize);
    check(x.qvz_unpack(src, len, dst, h.unpackedSize, scratch + OUT1));
    return { extension: h.extension, data: heap().slice(dst, dst + h.unpackedSize) };
  } finally {
    x.free(src);
    if (dst) x.free(dst);
  }
}

// A container for data, as the qvz tool makes one (qvz_pack): level 1 to 9
// (QVZ_LEVEL_DEFAULT, 6, when not given), the extension to restore (none:
// the output is BASE.dec). Throws QVZ_ERR_EMPTY for no data, QVZ_ERR_SIZE
// over 1 GiB, QVZ_ERR_EXT, QVZ_ERR_ARG for a level outside 1 to 9.
export function encode(data, options = {}) {
  const x = need();
  const b = bytesOf(data, 'data');
  const { level = limits.QVZ_LEVEL_DEFAULT, extension = '' } = options;
  if (!Number.isInteger(level)) throw new QvzError(codes.QVZ_ERR_ARG);
  putExt(scratch + EXT, extension, 4);
  const src = alloc(b.length);
  let dst = 0;
  try {
    heap().set(b, src);
    // The library's refusals in its order before the room is taken: with
    // none, a call without room gives QVZ_ERR_ROOM.
    const r = x.qvz_pack(src, b.length, scratch + EXT, level, scratch + RAW, 0, scratch + OUT1);
    if (r !== codes.QVZ_ERR_ROOM) check(r === codes.QVZ_OK ? codes.QVZ_ERR_INTERNAL : r);
    const cap = x.qvz_pack_bound(b.length) >>> 0;
    dst = alloc(cap);
    check(x.qvz_pack(src, b.length, scratch + EXT, level, dst, cap, scratch + OUT1));
    return heap().slice(dst, dst + u32(scratch + OUT1));
  } finally {
    x.free(src);
    if (dst) x.free(dst);
  }
}

// The name unqvz gives a container's output (qvz_output_name): base, a
// dot, and the extension when the unpacker accepts it (1 to 3 printable
// ASCII bytes without " \ ? * < > | : /), else "dec" (also for none). The
// extension is read as a header's field is: up to a NUL among its first
// three characters.
export function outputName(base, extension) {
  const x = need();
  if (typeof base !== 'string' || base.includes('\0')) {
    throw new TypeError('qvz: a base name is a string without NUL');
  }
  const b = new TextEncoder().encode(base);
  const cap = b.length + 1 + 3 + 1;
  const p = alloc(b.length + 1 + cap);
  try {
    const h = heap();
    h.set(b, p);
    h[p + b.length] = 0;
    let ext = 0;   // none
    if (extension != null) {
      try {
        putExt(scratch + EXT, extension, 3);
        ext = scratch + EXT;
      } catch (e) {
        if (!(e instanceof QvzError)) throw e;   // a byte no header holds: none
      }
    }
    check(x.qvz_output_name(p, ext, p + b.length + 1, cap));
    const out = p + b.length + 1;
    const name = heap().subarray(out, out + cap);
    return new TextDecoder().decode(name.subarray(0, name.indexOf(0)));
  } finally {
    x.free(p);
  }
}

// ---- Decoding as the bytes arrive ----

// Input pieces and output buffers in the module's memory, each passed to
// the library's decoder in pieces (qvz_dstream_decode), which copies both.
const PIECE = 64 << 10;

// Frees what a stream holds in the module when the stream is dropped
// unfinished (abandoned by its reader or writer).
const unfreed = new FinalizationRegistry((held) => held.free());

class Holding {
  constructor(x) {
    this.x = x;
    this.d = 0;     // the qvz_dstream
    this.in = 0;
    this.out = 0;
  }
  free() {
    const { x } = this;
    if (this.d) x.qvz_dstream_free(this.d);
    if (this.in) x.free(this.in);
    if (this.out) x.free(this.out);
    this.d = this.in = this.out = 0;
  }
}

// One container through the decoder in pieces: the header gathered, then
// the stream's bytes up to its packed size, each output buffer handed on
// as it fills. What it holds does not grow with the container.
class Decoder {
  constructor(owner) {
    this.x = need();
    this.head = new Uint8Array(limits.QVZ_HEADER_SIZE);
    this.have = 0;         // header bytes gathered
    this.left = 0;         // stream bytes still to come
    this.done = false;     // decoded (the rest of the input is ignored) or failed
    this.held = new Holding(this.x);
    unfreed.register(owner, this.held, this.held);
  }

  finish() {
    this.done = true;
    this.held.free();
    unfreed.unregister(this.held);
  }

  fail(code) {
    this.finish();
    throw new QvzError(code);
  }

  start(emit) {
    const { x } = this;
    const h = readHeaderOrFail(this, x);
    if (h.packedSize === 0 || h.unpackedSize === 0) this.fail(codes.QVZ_ERR_EMPTY);
    this.left = h.packedSize;
    const held = this.held;
    const r = x.qvz_dstream_create(scratch + OUT1, h.unpackedSize);
    if (r !== codes.QVZ_OK) this.fail(r);
    held.d = u32(scratch + OUT1);
    held.in = x.malloc(PIECE) >>> 0;
    held.out = x.malloc(PIECE) >>> 0;
    if (!held.in || !held.out) this.fail(codes.QVZ_ERR_MEMORY);
    this.emit = emit;
  }

  // Runs the decoder over in[0 .. n) (already in the module), last when it
  // ends the stream, until it asks for more input or the stream is done.
  run(n, last) {
    const { x, held } = this;
    let at = 0;
    for (;;) {
      const r = x.qvz_dstream_decode(held.d, held.in + at, n - at, scratch + OUT1, last ? 1 : 0,
        held.out, PIECE, scratch + OUT2);
      at += u32(scratch + OUT1);
      const got = u32(scratch + OUT2);
      if (got) this.emit(heap().slice(held.out, held.out + got));
      if (r === codes.QVZ_NEED_OUTPUT) continue;
      if (r === codes.QVZ_NEED_INPUT) return;
      if (r === codes.QVZ_OK) return this.finish();
      this.fail(r);
    }
  }

  push(chunk, emit) {
    let at = 0;
    if (this.done) return;
    if (this.have < this.head.length) {
      const k = Math.min(chunk.length, this.head.length - this.have);
      this.head.set(chunk.subarray(0, k), this.have);
      this.have += k;
      at = k;
      if (this.have < this.head.length) return;
      this.start(emit);
    }
    this.emit = emit;
    while (at < chunk.length && this.left > 0 && !this.done) {
      const k = Math.min(chunk.length - at, this.left, PIECE);
      heap().set(chunk.subarray(at, at + k), this.held.in);
      at += k;
      this.left -= k;
      this.run(k, this.left === 0);
    }
  }

  // The input ended: the stream's end is told (a container cut short gives
  // its decoder what there is, as qvz_unpack does).
  end(emit) {
    if (this.done) return;
    if (this.have < this.head.length) {
      // as the header's reasons come: QVZ_ERR_SHORT, checked by the library
      readHeaderOrFail(this, this.x);
    }
    this.emit = emit;
    this.left = 0;
    this.run(0, true);
  }
}

function readHeaderOrFail(dec, x) {
  try {
    return readHeader(x, dec.head.subarray(0, dec.have));
  } catch (e) {
    dec.finish();
    throw e;
  }
}

// A TransformStream that decodes one container as its bytes arrive, in the
// manner of DecompressionStream: chunks of any size in (Uint8Array,
// ArrayBuffer or a view), the decoded bytes out in chunks of up to 64 KiB.
// A failure errors both sides with a QvzError, with the same code as
// decode() gives for the whole container; the chunks before it are the
// output of the commands that came before the failing one. Memory: about
// 260 KiB in the module, whatever the container, and the chunks not yet
// read.
export class DecodeStream extends TransformStream {
  constructor() {
    let dec = null;
    const owner = {};
    super({
      start() {
        dec = new Decoder(owner);
      },
      transform(chunk, controller) {
        dec.push(bytesOf(chunk, 'a chunk'), (b) => controller.enqueue(b));
      },
      flush(controller) {
        dec.end((b) => controller.enqueue(b));
      },
    });
    this.owner = owner;
  }
}
