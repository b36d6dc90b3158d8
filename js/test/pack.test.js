// The tarball that npm pack made, as a user gets it: installed into an
// empty project (no registry needed: it depends on nothing), imported by
// its name in Node, with exactly the files it needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const tarball = process.env.QVZ_TARBALL;

test('the tarball installs and imports by its name', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qvz-pack-'));
  try {
    writeFileSync(join(dir, 'package.json'), '{"name": "user", "private": true, "type": "module"}');
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', tarball],
      { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
    const installed = join(dir, 'node_modules', '@unqvz', 'qvz');
    for (const f of ['index.js', 'index.d.ts', 'qvz.js', 'qvz_wasm.js', 'qvz.global.js', 'README.md', 'LICENSE', 'package.json']) {
      assert.ok(existsSync(join(installed, f)), f);
    }
    for (const f of ['test', 'tsconfig.json', 'package-lock.json', 'node_modules']) {
      assert.ok(!existsSync(join(installed, f)), `${f} is not shipped`);
    }
    writeFileSync(join(dir, 'use.js', ), `
      import { decode, encode, outputName } from '@unqvz/qvz';
      import { createRequire } from 'node:module';
      const data = new TextEncoder().encode('hello, hello, hello, world');
      const d = decode(encode(data, { extension: 'txt' }));
      const classic = createRequire(import.meta.url).resolve('@unqvz/qvz/classic');
      console.log(new TextDecoder().decode(d.data), outputName('greeting', d.extension), classic.endsWith('qvz.global.js'));`);
    const out = execFileSync(process.execPath, ['use.js'], { cwd: dir, encoding: 'utf8' });
    assert.equal(out.trim(), 'hello, hello, hello, world greeting.txt true');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
