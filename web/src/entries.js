// The entries of a drop or a pick, in the order unqvz would take them. A
// folder is what unqvz's pattern FOLDER/* lists: its own entries (a folder
// inside it is an entry too, which unqvz fails to open), without going
// deeper, in byte order of their names as the POSIX build's search gives
// them. Files dropped or picked by themselves count as one folder of
// their own, taken first, with no directory in front of their names.
//
// A group: { prefix, entries: [{ name, prefix, file }] }, where prefix is
// the directory part that unqvz's pattern would put before each name ("",
// or "FOLDER/") and file is null for a folder.
const utf8 = new TextEncoder();

export function byteOrder(a, b) {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  const n = Math.min(x.length, y.length);
  for (let k = 0; k < n; k++) if (x[k] !== y[k]) return x[k] - y[k];
  return x.length - y.length;
}

function group(prefix, entries) {
  entries.sort((a, b) => byteOrder(a.name, b.name));
  return { prefix, entries: entries.map((e) => ({ ...e, prefix })) };
}

// Loose files first, then each folder, in byte order of the folders'
// names.
function arrange(loose, folders) {
  const groups = [];
  if (loose.length) groups.push(group('', loose));
  folders.sort((a, b) => byteOrder(a.name, b.name));
  for (const f of folders) groups.push(group(`${f.name}/`, f.entries));
  return groups;
}

// From an <input type=file>: loose files, or with webkitdirectory every
// file under the folder picked, each with its path under it
// (webkitRelativePath "FOLDER/a/b"); a path deeper than FOLDER/NAME stands
// for the folder NAME. Chromium writes a backslash of a POSIX name as '/'
// in that path: a file whose own name, so read, is all that follows
// FOLDER/ is the folder's own.
export function fromFiles(fileList) {
  const loose = [];
  const folders = new Map();   // name -> { name, entries, seen }
  for (const file of fileList) {
    const parts = (file.webkitRelativePath || '').split('/');
    if (parts.length < 2) {
      loose.push({ name: file.name, file });
      continue;
    }
    const top = parts[0];
    if (!folders.has(top)) folders.set(top, { name: top, entries: [], seen: new Set() });
    const f = folders.get(top);
    const own = parts.slice(1).join('/') === file.name.replaceAll('\\', '/');
    const name = own ? file.name : parts[1];
    if (f.seen.has(name)) continue;
    f.seen.add(name);
    f.entries.push({ name, file: own ? file : null });
  }
  return arrange(loose, [...folders.values()]);
}

function readAll(dirEntry) {
  const reader = dirEntry.createReader();
  const all = [];
  return new Promise((resolve, reject) => {
    const more = () => reader.readEntries((batch) => {
      if (!batch.length) return resolve(all);
      all.push(...batch);
      more();
    }, reject);
    more();
  });
}

// The File of an entry, or null where it cannot be opened: unqvz's -601,
// as for a folder.
const fileOf = (fileEntry) => new Promise((resolve) => fileEntry.file(resolve, () => resolve(null)));

// From a drop. The items are looked at in the drop's own handler, while
// they are there; the folders are read after it. A dropped item that is
// no entry of a file system (a drop made by a script) is taken as a file.
export function takeDrop(dataTransfer) {
  const taken = [];
  for (const item of dataTransfer.items ?? []) {
    if (item.kind !== 'file') continue;
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    const file = entry ? null : item.getAsFile();
    if (entry || file) taken.push({ entry, file });
  }
  if (!taken.length) for (const file of dataTransfer.files ?? []) taken.push({ entry: null, file });
  return async () => {
    const loose = [];
    const folders = [];
    for (const { entry, file } of taken) {
      if (!entry) {
        loose.push({ name: file.name, file });
      } else if (entry.isFile) {
        loose.push({ name: entry.name, file: await fileOf(entry) });
      } else if (entry.isDirectory) {
        const entries = [];
        for (const e of await readAll(entry)) {
          entries.push({ name: e.name, file: e.isFile ? await fileOf(e) : null });
        }
        folders.push({ name: entry.name, entries });
      }
    }
    return arrange(loose, folders);
  };
}
