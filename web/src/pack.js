// A file packed into a container in the browser, through the package's
// encode (the library's encoder, as the qvz tool runs it), named as qvz
// names it: the file's base name with .qvz.
import { baseName } from './unpack.js';
import { NAME_BUF } from './messages.js';

const utf8 = new TextEncoder();

// Resolves to { name, blob, restoredName }: the container, and the name
// unqvz gives its output. Throws the library's QvzError for what it
// refuses (an empty file, over 1 GiB, an extension unqvz would not
// restore), and refuses as qvz does a container that unqvz could not
// restore: a base name of 64 bytes or more (its -102), or an output that
// would be "." or "..".
export async function packFile(qvz, file, { level, extension }) {
  const base = baseName(file.name);
  if (utf8.encode(base).length >= NAME_BUF) {
    throw new Error(`the base name ${base} has ${NAME_BUF} bytes or more, which unqvz refuses`);
  }
  const restoredName = qvz.outputName(base, extension);
  if (restoredName === '.' || restoredName === '..') {
    throw new Error(`unqvz would restore it as ${restoredName}, which it cannot create`);
  }
  const data = new Uint8Array(await file.arrayBuffer());
  const container = qvz.encode(data, { level, extension });
  return { name: `${base}.qvz`, blob: new Blob([container]), restoredName };
}
