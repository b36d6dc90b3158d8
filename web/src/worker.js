// The page's worker. Its source is the package's classic script
// (qvz.global.js, which defines the global qvz) followed by this code,
// bundled: a classic worker made from a Blob, which a page opened from
// file:// may start. One job at a time, each a message { id, op, ... }:
//   { op: 'unpack', entry }           -> { id, result } (unpackEntry's)
//   { op: 'pack', file, options }     -> { id, result } (packFile's)
// and { id, error: { name, message } } when it throws.
import { unpackEntry } from './unpack.js';
import { packFile } from './pack.js';

const { qvz } = self;

self.onmessage = async ({ data }) => {
  const { id, op } = data;
  try {
    await qvz.ready;
    const result = op === 'unpack' ? await unpackEntry(qvz, data.entry)
      : op === 'pack' ? await packFile(qvz, data.file, data.options)
      : null;
    if (!result) throw new Error(`no job ${op}`);
    self.postMessage({ id, result });
  } catch (e) {
    self.postMessage({ id, error: { name: e?.name ?? 'Error', message: String(e?.message ?? e) } });
  }
};
