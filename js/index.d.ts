// The types of @unqvz/qvz (index.js, and the classic script's global qvz).
// TransformStream comes from the DOM library or from Node's types.

/** Bytes as the functions take them. */
export type Bytes = Uint8Array | ArrayBufferLike | ArrayBufferView;

/** The names of the library's result codes, as qvz/qvz.h defines them. */
export type QvzCodeName =
  | 'QVZ_OK'
  | 'QVZ_NEED_INPUT'
  | 'QVZ_NEED_OUTPUT'
  | 'QVZ_ERR_SHORT'
  | 'QVZ_ERR_MAGIC'
  | 'QVZ_ERR_SIZE'
  | 'QVZ_ERR_EMPTY'
  | 'QVZ_ERR_ROOM'
  | 'QVZ_ERR_EXT'
  | 'QVZ_ERR_INTERNAL'
  | 'QVZ_ERR_ARG'
  | 'QVZ_ERR_MEMORY'
  | 'QVZ_ERR_REF'
  | 'QVZ_ERR_DATA';

/** Each code's number: QVZ_ERR_DATA is -505. */
export declare const codes: Readonly<Record<QvzCodeName, number>>;

/** The header's size, the largest stream or decoded size (1 GiB), the levels. */
export declare const limits: Readonly<{
  QVZ_HEADER_SIZE: number;
  QVZ_MAX_SIZE: number;
  QVZ_LEVEL_MIN: number;
  QVZ_LEVEL_DEFAULT: number;
  QVZ_LEVEL_MAX: number;
}>;

/** The library's version, "1.2.0". */
export declare const version: string;

/**
 * Settles once the module is instantiated. The package's entry waits for it
 * itself; the classic script's callers await qvz.ready before any call.
 */
export declare const ready: Promise<void>;

/** A failure with the library's result code and its text (qvz_strerror). */
export declare class QvzError extends Error {
  constructor(code: number, message?: string);
  readonly name: 'QvzError';
  /** The code's number, e.g. -505. */
  readonly code: number;
  /** The code's name in qvz/qvz.h, e.g. 'QVZ_ERR_DATA'. */
  readonly codeName: QvzCodeName | 'unknown';
}

export interface QvzHeader {
  /** The stored extension: the field's bytes before its first NUL among the first three, a character a byte. */
  extension: string;
  /** The stream's bytes after the header. */
  packedSize: number;
  /** The decoded bytes. */
  unpackedSize: number;
}

/**
 * The container header at the start of bytes.
 * @throws QvzError QVZ_ERR_SHORT, QVZ_ERR_MAGIC, QVZ_ERR_SIZE
 */
export declare function parseHeader(bytes: Bytes): QvzHeader;

export interface Decoded {
  /** The stored extension, as parseHeader gives it. */
  extension: string;
  /** The decoded bytes. */
  data: Uint8Array;
}

/**
 * Decodes a whole container as unqvz does.
 * @throws QvzError the header's reasons, QVZ_ERR_EMPTY, QVZ_ERR_REF, QVZ_ERR_DATA, QVZ_ERR_MEMORY
 */
export declare function decode(bytes: Bytes): Decoded;

export interface EncodeOptions {
  /** 1 (fast) to 9 (smallest); 6 when not given. */
  level?: number;
  /** The extension to restore, 1 to 3 printable ASCII characters; none ("" or not given): BASE.dec. */
  extension?: string;
}

/**
 * A container for data, as the qvz tool makes one.
 * @throws QvzError QVZ_ERR_EMPTY, QVZ_ERR_SIZE, QVZ_ERR_EXT, QVZ_ERR_ARG, QVZ_ERR_MEMORY
 */
export declare function encode(data: Bytes, options?: EncodeOptions): Uint8Array;

/**
 * The name unqvz gives a container's output: base.extension, or base.dec
 * when the extension is not one it restores (or none). The extension is
 * read as a header's field: up to a NUL among its first three characters.
 */
export declare function outputName(base: string, extension?: string | null): string;

/**
 * Decodes one container as its bytes arrive, in the manner of
 * DecompressionStream. A failure errors the stream with a QvzError.
 */
export declare class DecodeStream extends TransformStream<Bytes, Uint8Array> {
  constructor();
}
