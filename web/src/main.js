// The page: takes containers from a drop or a pick, unpacks each in a
// worker of a small pool (worker.js, with the package's classic script),
// shows what unqvz prints for each entry in the entries' order, and offers
// every output for download or saves them all into a folder. It also packs
// one file into a container. Nothing leaves the page: files are read with
// the File API, outputs are Blobs.
//
// Every name that comes from a file is text (textContent, an attribute's
// value), never markup.
import workerSource from 'qvz-worker-source';
import { limits } from 'qvz-limits';
import { Pool } from './pool.js';
import { fromFiles, takeDrop } from './entries.js';

// One worker for each core, up to four: each holds its own module, whose
// memory grows to the largest container it decoded.
const pool = new Pool(workerSource, Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4)));

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
};
const bytes = (n) => `${n.toLocaleString('en-US')} bytes`;

// ---- Unpacking ----

// Every entry shown, in order: { li, done, success, outName, blob, url, saved }.
let shown = [];
let pending = 0;

function updateBar() {
  const done = shown.filter((e) => e.done);
  const ok = done.filter((e) => e.success).length;
  const status = $('status');
  if (!shown.length) {
    status.textContent = '';
  } else if (pending) {
    status.textContent = `Unpacking: ${done.length} of ${shown.length} done…`;
  } else {
    status.textContent = `${shown.length} ${shown.length === 1 ? 'entry' : 'entries'}: ` +
      `${ok} unpacked, ${shown.length - ok} failed`;
  }
  status.dataset.state = pending ? 'busy' : 'idle';
  $('clear').disabled = !shown.length || pending > 0;
  $('write-folder').disabled = !ok || pending > 0;
}

function showResult(item, result) {
  item.done = true;
  Object.assign(item, result);
  const { li } = item;
  li.className = result.success ? 'success' : 'failure';
  li.dataset.state = 'done';
  li.querySelector('pre').textContent = result.text;
  if (result.success) {
    item.url = URL.createObjectURL(result.blob);
    const a = el('a', { href: item.url, download: result.outName, textContent: result.outName });
    li.querySelector('.out').append(a, el('span', { className: 'size', textContent: bytes(result.blob.size) }));
  }
}

// The page's own failure for an entry (not one of unqvz's): said as such.
function showBroken(item, e) {
  item.done = true;
  item.success = false;
  item.li.className = 'failure';
  item.li.dataset.state = 'done';
  item.li.querySelector('pre').textContent = `(the page failed on ${item.name}: ${e.message})`;
}

function unpack(groups) {
  for (const g of groups) {
    if (!g.entries.length) continue;
    const title = g.prefix ? `${g.prefix} (a folder, ${g.entries.length} entries)`
      : `${g.entries.length} ${g.entries.length === 1 ? 'file' : 'files'}`;
    const list = el('ol');
    $('runs').append(el('div', { className: 'run' }, el('h3', { textContent: title }), list));
    for (const entry of g.entries) {
      const li = el('li', { className: 'pending' },
        el('pre', { textContent: `${entry.name}…` }), el('span', { className: 'out' }));
      li.dataset.state = 'pending';
      list.append(li);
      const item = { li, name: entry.name, done: false };
      shown.push(item);
      pending++;
      pool.run({ op: 'unpack', entry })
        .then((r) => showResult(item, r), (e) => showBroken(item, e))
        .finally(() => {
          pending--;
          updateBar();
        });
    }
  }
  updateBar();
}

function clearAll() {
  for (const item of shown) if (item.url) URL.revokeObjectURL(item.url);
  shown = [];
  $('runs').replaceChildren();
  $('folder-status').textContent = '';
  updateBar();
}

// A name that a folder takes as one of its own files: no separator, not
// "." or "..". Names come from outputName (the base name of a file's name
// and an extension the unpacker accepts), so only a base name with a
// backslash, which a POSIX file name may hold, is turned away here.
function safeName(name) {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

// Every output, in the entries' order, into a folder that the user picks
// (the File System Access API): as unqvz writes into its current
// directory, a later output replaces an earlier one of the same name.
async function writeFolder() {
  let dir;
  try {
    dir = await window.showDirectoryPicker({ id: 'unqvz-outputs', mode: 'readwrite' });
  } catch (e) {
    if (e.name !== 'AbortError') $('folder-status').textContent = `No folder: ${e.message}`;
    return;
  }
  const button = $('write-folder');
  button.disabled = true;
  let saved = 0;
  const refused = [];
  for (const item of shown) {
    if (!item.success) continue;
    const note = item.li.querySelector('.saved') ??
      item.li.querySelector('.out').appendChild(el('span', { className: 'saved' }));
    if (!safeName(item.outName)) {
      refused.push(item.outName);
      note.textContent = 'not saved: the name is not one a folder takes';
      continue;
    }
    try {
      const handle = await dir.getFileHandle(item.outName, { create: true });
      const w = await handle.createWritable();
      await w.write(item.blob);
      await w.close();
      saved++;
      note.textContent = 'saved';
    } catch (e) {
      refused.push(item.outName);
      note.textContent = `not saved: ${e.message}`;
    }
  }
  // An output of the same name as an earlier one replaced it: each counts.
  let text = `${saved} ${saved === 1 ? 'output' : 'outputs'} saved into the folder ${dir.name}`;
  if (refused.length) text += `; not saved: ${refused.join(', ')}`;
  $('folder-status').textContent = text;
  $('folder-status').dataset.state = 'done';
  button.disabled = false;
}

// ---- Packing ----

let packFile = null;
let packUrl = null;

function setPackFile(file) {
  packFile = file ?? null;
  $('pack-go').disabled = !packFile;
  $('pack-result').textContent = '';
  $('pack-name').textContent = packFile ? `${packFile.name}, ${bytes(packFile.size)}` : '';
  if (packFile) {
    // The file's extension, as qvz stores it (the user may give another).
    const dot = packFile.name.lastIndexOf('.');
    $('pack-ext').value = dot < 0 ? '' : packFile.name.slice(dot + 1);
  }
}

async function pack() {
  if (!packFile) return;
  const result = $('pack-result');
  $('pack-go').disabled = true;
  result.dataset.state = 'busy';
  result.textContent = `Packing ${packFile.name}…`;
  if (packUrl) URL.revokeObjectURL(packUrl);
  packUrl = null;
  try {
    const level = Number($('pack-level').value);
    const r = await pool.run({ op: 'pack', file: packFile, options: { level, extension: $('pack-ext').value } });
    packUrl = URL.createObjectURL(r.blob);
    result.replaceChildren(el('a', { href: packUrl, download: r.name, textContent: r.name }),
      ` ${bytes(r.blob.size)} at level ${level}, from ${bytes(packFile.size)}; unqvz restores it as `,
      el('code', { textContent: r.restoredName }));
  } catch (e) {
    result.textContent = `Not packed: ${e.message}`;
  }
  result.dataset.state = 'done';
  $('pack-go').disabled = false;
}

// ---- Wiring ----

function dropZone(zone, onDrop) {
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    e.stopPropagation();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    zone.classList.remove('over');
    onDrop(e.dataTransfer);
  });
}

function start() {
  // A file dropped beside the zones is not opened by the browser instead.
  for (const type of ['dragover', 'drop']) document.addEventListener(type, (e) => e.preventDefault());

  dropZone($('drop'), (dt) => {
    takeDrop(dt)().then(unpack, (e) => {
      $('status').textContent = `The drop could not be read: ${e.message}`;
    });
  });
  for (const id of ['pick-files', 'pick-folder']) {
    $(id).addEventListener('change', (e) => {
      unpack(fromFiles(e.target.files));
      e.target.value = '';
    });
  }
  $('drop').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      $('pick-files').click();
    }
  });
  $('clear').addEventListener('click', clearAll);
  if (typeof window.showDirectoryPicker === 'function') {
    $('write-folder').hidden = false;
    $('write-folder').addEventListener('click', writeFolder);
  } else {
    $('folder-status').textContent = 'This browser cannot save into a folder: save the outputs one by one.';
  }

  const level = $('pack-level');
  for (let k = limits.QVZ_LEVEL_MIN; k <= limits.QVZ_LEVEL_MAX; k++) {
    const label = k === limits.QVZ_LEVEL_MIN ? `${k} (fast)` : k === limits.QVZ_LEVEL_MAX ? `${k} (smallest)` : `${k}`;
    level.append(el('option', { value: String(k), textContent: label, selected: k === limits.QVZ_LEVEL_DEFAULT }));
  }
  dropZone($('pack-drop'), (dt) => setPackFile(dt.files[0]));
  $('pack-file').addEventListener('change', (e) => {
    setPackFile(e.target.files[0]);
    e.target.value = '';
  });
  $('pack-go').addEventListener('click', pack);
  updateBar();
}

start();
