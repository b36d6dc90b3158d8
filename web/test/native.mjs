// The native tools of the release build (QVZ_NATIVE): unqvz run on a
// folder as a user runs it, and its stdout cut into the block of each
// entry.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const native = process.env.QVZ_NATIVE;
export const unqvzPath = join(native ?? '', 'unqvz');
export const qvzPath = join(native ?? '', 'qvz');

// unqvz PATTERN in the directory cwd, in a UTF-8 locale (its messages in
// UTF-8, as the page prints them): its stdout as bytes.
export function runUnqvz(cwd, pattern) {
  return execFileSync(unqvzPath, [pattern], {
    cwd,
    env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    maxBuffer: 64 << 20,
  });
}

// The blocks of unqvz's stdout after its banner, in order: { name, text },
// text the entry's messages and its result line with the blank line after
// it, as UTF-8 text. An entry's block ends at its result line; names hold
// no line feed here.
export function blocks(stdout) {
  const text = stdout.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(stdout)) throw new Error('unqvz printed bytes that are not UTF-8');
  const banner = text.indexOf('\n\n');
  if (!text.startsWith('QVZ decompressor') || banner < 0) throw new Error(`no banner: ${text.slice(0, 80)}`);
  const out = [];
  const re = /(?:Success|Failure) > ([^\n]*)\n\n/g;
  let at = banner + 2;
  for (let m; (m = re.exec(text)); ) {
    if (m.index < at) continue;
    out.push({ name: m[1], text: text.slice(at, m.index + m[0].length) });
    at = m.index + m[0].length;
  }
  if (at !== text.length) throw new Error(`unqvz's output does not end with a result line: ${text.slice(at, at + 80)}`);
  return out;
}

// Every file that unqvz wrote into dir (left out: names in skip), by name.
export function outputs(dir, skip = []) {
  const files = new Map();
  for (const name of readdirSync(dir)) if (!skip.includes(name)) files.set(name, readFileSync(join(dir, name)));
  return files;
}

export function freshDir(root, name) {
  const d = join(root, name);
  mkdirSync(d, { recursive: true });
  return d;
}
