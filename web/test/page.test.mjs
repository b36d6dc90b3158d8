// The page (QVZ_SITE, built by the wasm preset) in a real browser
// (QVZ_BROWSER, Debian's Chromium, driven by playwright-core), against
// the native unqvz and qvz of the release build (QVZ_NATIVE): every
// entry's lines and every output byte for byte.
//
// - The samples (QVZ_SAMPLES/*.qvz, one broken) picked with the files
//   input of the page served from 127.0.0.1, each output downloaded
//   through its link; the page asks for nothing but its own three files.
// - A generated folder of about 330 entries (folder.mjs) picked with the
//   folder input, every output saved with the page's folder button into
//   a folder of the origin-private file system (showDirectoryPicker
//   stands for it here) and read back; then the same folder dropped on
//   the page by the browser's own drag and drop.
// - The page opened from file://, a sample dropped on it (a DataTransfer
//   made in the page) and its output downloaded.
// - A file packed in the page at level 9: the container is qvz -9's, and
//   qvz -d restores the file.
//
// QVZ_SCREENSHOT=PATH writes a picture of the page after the samples
// (docs/web.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from './browser.mjs';
import { serve } from './server.mjs';
import { blocks, freshDir, outputs, qvzPath, runUnqvz } from './native.mjs';
import { content, makeFolder } from './folder.mjs';

const site = process.env.QVZ_SITE;
const samples = process.env.QVZ_SAMPLES;
const pageFiles = ['/', '/page.css', '/page.js'];   // sorted

let tmp;
let server;
let browser;

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'qvz-page-'));
  server = await serve(site);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// A fresh page at url, with what goes wrong in it collected: script
// errors, and console errors and warnings (a refused request or a CSP
// violation is one).
async function open(url) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1000, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  await page.goto(url);
  return { context, page, problems };
}

// Waits until the page has shown count entries and finished them all.
async function settled(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#runs li').length === n &&
    document.querySelectorAll('#runs li[data-state=done]').length === n &&
    document.getElementById('status').dataset.state === 'idle', count, { timeout: 120000 });
}

// What the page shows, in its order: each entry's text and its output's
// name (null without one), from the runs after the first skip.
async function shown(page, skipRuns = 0) {
  return page.$$eval('#runs .run', (runs, skip) => runs.slice(skip).flatMap((run) =>
    [...run.querySelectorAll('li')].map((li) => ({
      text: li.querySelector('pre').textContent,
      out: li.querySelector('.out a')?.getAttribute('download') ?? null,
    }))), skipRuns);
}

// unqvz's blocks for the page's entries: in the same order, the same text.
function sameBlocks(got, want) {
  assert.equal(got.length, want.length, 'one block for each entry');
  for (let k = 0; k < want.length; k++) assert.equal(got[k].text, want[k].text, `entry ${k}: ${want[k].name}`);
}

// Downloads the output behind each link of the page, in order: { name, bytes }.
async function download(page, selector) {
  const got = [];
  for (const link of await page.locator(selector).all()) {
    const [d] = await Promise.all([page.waitForEvent('download'), link.click()]);
    got.push({ name: d.suggestedFilename(), bytes: readFileSync(await d.path()) });
  }
  return got;
}

// A folder with files in it, for unqvz's run: FOLDER inside a fresh
// directory that unqvz writes into, run as unqvz 'FOLDER/*'.
function runNative(name, fill) {
  const run = freshDir(tmp, `native-${name}`);
  const dir = fill(run);
  const stdout = runUnqvz(run, `${name}/*`);
  // The search also yields "." and "..", which no drop holds.
  const want = blocks(stdout).filter((b) => b.name !== '.' && b.name !== '..');
  return { dir, want, files: outputs(run, [name]) };
}

test('the samples, picked: every line and every download as unqvz gives them', async () => {
  const names = readdirSync(samples).filter((n) => n.endsWith('.qvz')).sort();
  assert.ok(names.includes('broken.qvz') && names.length >= 3, 'the samples are there');
  const native = runNative('samples', (run) => {
    const d = freshDir(run, 'samples');
    for (const n of names) cpSync(join(samples, n), join(d, n));
    return d;
  });
  assert.ok(native.want.some((b) => b.text.startsWith('Error!  ')), 'unqvz fails on a sample');

  const { context, page, problems } = await open(server.url);
  assert.deepEqual([...new Set(server.asked)].sort(), pageFiles, 'the page loads its three files');
  server.asked.length = 0;
  await page.setInputFiles('#pick-files', names.map((n) => join(native.dir, n)));
  await settled(page, names.length);
  const got = await shown(page);
  sameBlocks(got, native.want);

  const files = await download(page, '#runs .out a');
  assert.deepEqual(files.map((f) => f.name), got.filter((g) => g.out).map((g) => g.out));
  assert.deepEqual(files.map((f) => f.name).sort(), [...native.files.keys()].sort(), 'the outputs unqvz writes');
  for (const f of files) assert.ok(f.bytes.equals(native.files.get(f.name)), `${f.name}: the same bytes`);

  if (process.env.QVZ_SCREENSHOT) await page.screenshot({ path: process.env.QVZ_SCREENSHOT, fullPage: true });
  assert.deepEqual(server.asked, [], 'nothing asked of the server while it unpacks');
  assert.deepEqual(problems, []);
  // Its policy lets no script of the page send anything, even to its own
  // server.
  const sent = await page.evaluate((url) => fetch(url, { method: 'POST', body: 'x' }).then(() => 'sent', () => 'refused'),
    server.url);
  assert.equal(sent, 'refused');
  assert.deepEqual(server.asked, []);
  assert.ok(problems.some((p) => p.includes('Content Security Policy')), problems.join('\n'));
  await context.close();
});

test('a folder of 330 entries, picked, then dropped: every line, and every output saved into a folder', async () => {
  const native = runNative('many', (run) => makeFolder(join(run, 'many'), freshDir(tmp, 'many-work')));
  assert.ok(native.want.length > 300, `${native.want.length} entries`);
  // The folder is made to reach each of the messages that unqvz prints
  // for an entry.
  for (const part of ['非対応', 'データ領域', '参照位置', 'メモリ', 'ファイル名が長', 'パスが長', '読み込み']) {
    assert.ok(native.want.some((b) => b.text.includes(part)), `unqvz prints ${part} for an entry`);
  }

  const { context, page, problems } = await open(server.url);
  server.asked.length = 0;
  await page.setInputFiles('#pick-folder', native.dir);
  await settled(page, native.want.length);
  const got = await shown(page);
  sameBlocks(got, native.want);
  // Decoded in workers, several at once where the machine has the cores.
  const cores = await page.evaluate(() => navigator.hardwareConcurrency);
  assert.ok(page.workers().length >= Math.min(cores, 2), `${page.workers().length} workers on ${cores} cores`);

  // Saved into a folder of the origin's private file system, as if picked.
  await page.evaluate(() => {
    window.showDirectoryPicker = async () =>
      (await navigator.storage.getDirectory()).getDirectoryHandle('picked', { create: true });
  });
  await page.click('#write-folder');
  await page.waitForSelector('#folder-status[data-state=done]');
  const saved = await page.evaluate(async () => {
    const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('picked');
    const files = {};
    for await (const [name, handle] of dir.entries()) {
      const b = new Uint8Array(await (await handle.getFile()).arrayBuffer());
      let s = '';
      for (let k = 0; k < b.length; k += 0x8000) s += String.fromCharCode(...b.subarray(k, k + 0x8000));
      files[name] = btoa(s);
    }
    return files;
  });
  // Every output that unqvz writes, the same bytes, but one whose name
  // holds a backslash: a folder of the browser takes no such name, and
  // the page says it was not saved.
  const refused = [...native.files.keys()].filter((n) => n.includes('\\'));
  assert.equal(refused.length, 1, 'unqvz writes one output whose name holds a backslash');
  assert.deepEqual(Object.keys(saved).sort(), [...native.files.keys()].filter((n) => !refused.includes(n)).sort());
  for (const [name, b64] of Object.entries(saved)) {
    assert.ok(Buffer.from(b64, 'base64').equals(native.files.get(name)), `${name}: the same bytes`);
  }
  const status = await page.textContent('#folder-status');
  // One saved for each output but that one: twin.a's and twin.b's have
  // one name and count twice (the later one's stays, as in unqvz's
  // directory).
  const written = got.filter((g) => g.out).length - refused.length;
  assert.match(status, new RegExp(`^${written} outputs saved into the folder picked; not saved: `));
  assert.ok(status.endsWith(refused[0]), status);

  // The same folder dropped by the browser's drag and drop: a folder
  // entry (webkitGetAsEntry) that the page reads itself.
  const cdp = await context.newCDPSession(page);
  const box = await page.locator('#drop').boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: [native.dir], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await settled(page, 2 * native.want.length);
  sameBlocks(await shown(page, 1), native.want);

  assert.deepEqual(server.asked, [], 'nothing asked of the server while it unpacks');
  assert.deepEqual(problems, []);
  await context.close();
});

test('opened from file://: a sample dropped on it, and its output downloaded', async () => {
  const name = 'notes.qvz';
  const native = runNative('one', (run) => {
    const d = freshDir(run, 'one');
    cpSync(join(samples, name), join(d, name));
    return d;
  });
  const { context, page, problems } = await open(pathToFileURL(join(site, 'index.html')).href);
  // A drop made in the page, with a DataTransfer of its own.
  const bytes = readFileSync(join(samples, name)).toString('base64');
  await page.evaluate(([n, b64]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], n));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [name, bytes]);
  await settled(page, 1);
  sameBlocks(await shown(page), native.want);
  const [file] = await download(page, '#runs .out a');
  assert.ok(native.files.get(file.name)?.equals(file.bytes), `${file.name}: the bytes unqvz writes`);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a file packed in the page: qvz -9 makes the same container, and qvz -d restores the file', async () => {
  const dir = freshDir(tmp, 'pack');
  const source = join(dir, 'report.csv');
  writeFileSync(source, content('mix', 150000, 9));
  const { context, page, problems } = await open(server.url);
  await page.setInputFiles('#pack-file', source);
  assert.equal(await page.inputValue('#pack-ext'), 'csv', "the file's extension, as qvz takes it");
  await page.selectOption('#pack-level', '9');
  await page.click('#pack-go');
  await page.waitForSelector('#pack-result[data-state=done]');
  const [container] = await download(page, '#pack-result a');
  assert.equal(container.name, 'report.qvz');

  const restoreDir = freshDir(tmp, 'restore');
  writeFileSync(join(restoreDir, container.name), container.bytes);
  execFileSync(qvzPath, ['-d', '-q', join(restoreDir, container.name)]);
  assert.ok(readFileSync(join(restoreDir, 'report.csv')).equals(readFileSync(source)), 'restored byte for byte');
  assert.ok(execFileSync(qvzPath, ['-9', '-c', source], { maxBuffer: 16 << 20 }).equals(container.bytes),
    "qvz -9's container");
  assert.match(await page.textContent('#pack-result'), /unqvz restores it as report\.csv$/);
  assert.deepEqual(problems, []);
  await context.close();
});
