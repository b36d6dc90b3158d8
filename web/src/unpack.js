// One entry as unqvz unpacks it, from a File in memory instead of a file
// on disk: the steps of its decode_qvz in their order (src/files/entry.cpp,
// unpack_entry), each with the code and label that unqvz reports, and the
// same lines (unpack_print and the driver's result line). The page is
// unqvz's POSIX build in a UTF-8 locale: names are UTF-8 bytes and '/'
// alone separates, which no name from a browser holds.
//
// qvz is the package's API (the worker's global from qvz.global.js): the
// header, the output's name and the decoder are the library's.
import { errors, errormes, resultLine, PATH_BUF, NAME_BUF } from './messages.js';

const utf8 = new TextEncoder();
const byteLength = (s) => utf8.encode(s).length;

// get_fname's base name: the name up to its last dot, or all of it.
export function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

// What unqvz reports, for the entry name: inner and innerLabel, what
// decode_qvz reports itself (then it returns -1, which prints nothing), or
// code, what it returns for the driver to report in its own name.
const reported = (inner, innerLabel) => ({ inner, innerLabel, code: -1 });
const returned = (code) => ({ inner: 0, innerLabel: null, code });

// The library's refusals of a container, as unqvz reports each: a header
// it does not take is -202 with the entry's name, a size of 0 the -503 of
// a buffer of 0 bytes, the decoder's codes in the decoder's name. A File
// that the browser cannot read (moved, changed, no permission) is a
// source that cannot be opened, -601, and memory that the tab runs out of
// -503. Anything else is the page's own fault and is thrown on.
function failure(qvz, e, name) {
  if (e instanceof qvz.QvzError) {
    switch (e.codeName) {
      case 'QVZ_ERR_SHORT':
      case 'QVZ_ERR_MAGIC':
      case 'QVZ_ERR_SIZE':
        return reported(errors.ERR_BAD_FILE, name);
      case 'QVZ_ERR_EMPTY':
      case 'QVZ_ERR_MEMORY':
        return returned(errors.ERR_NO_MEM);
      case 'QVZ_ERR_REF':
        return reported(errors.ERR_BAD_REF, 'dec_qvzlz');
      case 'QVZ_ERR_DATA':
        return reported(errors.ERR_OVERRUN, 'dec_qvzlz');
    }
  } else if (e instanceof RangeError) {
    return returned(errors.ERR_NO_MEM);
  } else if (e instanceof DOMException || e instanceof TypeError) {
    return returned(errors.ERR_READ);
  }
  throw e;
}

// Decodes file through the package's DecodeStream: its output as a Blob
// of its 64 KiB chunks, never held whole in the module's memory.
async function decodeToBlob(qvz, file) {
  const chunks = [];
  const reader = file.stream().pipeThrough(new qvz.DecodeStream()).getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  return new Blob(chunks);
}

// entry: { name, prefix, file }: the entry's name, the directory part
// that unqvz's pattern would have in front of it ("" for files dropped
// alone, "FOLDER/" for a folder's entries) and its File, or null for a
// folder within the folder (which unqvz cannot open as a file).
// Resolves to { text, success, outName, blob }: text is what unqvz prints
// for the entry, outName and blob its output (null on failure).
export async function unpackEntry(qvz, { name, prefix = '', file }) {
  let r = returned(0);
  let outName = null;
  let blob = null;
  const base = baseName(name);
  const nameBytes = byteLength(name);
  // The steps of decode_qvz: the name, the path, the source, the header,
  // the sizes, then the stream.
  if (nameBytes >= PATH_BUF) {
    r = reported(errors.ERR_PATH_LONG, 'get_fname');
  } else if (byteLength(base) >= NAME_BUF) {
    r = reported(errors.ERR_NAME_LONG, 'get_fname');
  } else if (byteLength(prefix) + nameBytes >= PATH_BUF) {
    r = returned(errors.ERR_PATH_LONG);
  } else if (!file) {
    r = returned(errors.ERR_READ);
  } else {
    try {
      const head = new Uint8Array(await file.slice(0, qvz.limits.QVZ_HEADER_SIZE).arrayBuffer());
      const h = qvz.parseHeader(head);
      if (h.packedSize === 0 || h.unpackedSize === 0) {
        r = returned(errors.ERR_NO_MEM);
      } else {
        outName = qvz.outputName(base, h.extension);
        blob = await decodeToBlob(qvz, file);
      }
    } catch (e) {
      r = failure(qvz, e, name);
    }
  }
  const success = r.inner === 0 && r.code === 0;
  const text = errormes(r.inner, r.innerLabel) + errormes(r.code, 'decode_qvz') + resultLine(success, name);
  return { text, success, outName: success ? outName : null, blob: success ? blob : null };
}
