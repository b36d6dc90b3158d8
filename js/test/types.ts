// Compiled by tsc --noEmit only: the declarations as a TypeScript program
// would use them (a wrong type here fails the check).
import { codes, decode, DecodeStream, encode, limits, outputName, parseHeader, QvzError, ready, version } from '@unqvz/qvz';
import type { Decoded, EncodeOptions, QvzCodeName, QvzHeader } from '@unqvz/qvz';

async function use(bytes: Uint8Array, file: ReadableStream<Uint8Array>): Promise<string> {
  await ready;
  const h: QvzHeader = parseHeader(bytes);
  const d: Decoded = decode(bytes.buffer);
  const options: EncodeOptions = { level: limits.QVZ_LEVEL_MAX, extension: d.extension };
  const c: Uint8Array = encode(d.data, options);
  const out: ReadableStream<Uint8Array> = file.pipeThrough(new DecodeStream());
  try {
    decode(c.subarray(0, 3));
  } catch (e) {
    if (e instanceof QvzError) {
      const name: QvzCodeName | 'unknown' = e.codeName;
      const n: number = e.code + codes.QVZ_ERR_DATA;
      return `${name} ${n} ${e.message}`;
    }
  }
  void out;
  return `${outputName('file', h.extension)} ${version}`;
}
void use;
