// Builds the page into one folder that is served as it is, or opened from
// file://: index.html, page.css and page.js, a classic script. Browsers
// refuse ES modules and module workers from file:// URLs, so page.js is
// one bundle (esbuild, from the package's tools) that holds the worker's
// source as a string: the package's classic script qvz.global.js, then the
// worker's code, bundled; the page starts it from a Blob URL.
//
//   node build.mjs PACKAGE_DIR MESSAGES_JSON WEB_DIR OUT_DIR
//
// PACKAGE_DIR is the assembled package (build-wasm/package, with its
// node_modules), MESSAGES_JSON the unpacker's texts (tools/messages.cpp).
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const [pkg, messages, web, out] = process.argv.slice(2).map((p) => p && resolve(p));
if (!out) {
  console.error('usage: node build.mjs PACKAGE_DIR MESSAGES_JSON WEB_DIR OUT_DIR');
  process.exit(2);
}
const esbuild = createRequire(join(pkg, 'package.json'))('esbuild');

const common = {
  bundle: true,
  format: 'iife',
  target: 'es2020',
  write: false,
  logLevel: 'warning',
  legalComments: 'none',
  alias: {
    'qvz-messages': messages,
    'qvz-limits': join(pkg, 'qvz_wasm.js'),
  },
};

// A module whose default export is text: the worker's source.
const text = (name, source) => ({
  name,
  setup(b) {
    b.onResolve({ filter: new RegExp(`^${name}$`) }, () => ({ path: name, namespace: name }));
    b.onLoad({ filter: /.*/, namespace: name }, () => ({
      contents: `export default ${JSON.stringify(source)};`,
      loader: 'js',
    }));
  },
});

const worker = await esbuild.build({ ...common, entryPoints: [join(web, 'src/worker.js')] });
const workerSource = `${readFileSync(join(pkg, 'qvz.global.js'), 'utf8')}\n${worker.outputFiles[0].text}`;

const page = await esbuild.build({
  ...common,
  entryPoints: [join(web, 'src/main.js')],
  plugins: [text('qvz-worker-source', workerSource)],
});
const pageJs = page.outputFiles[0].text;
// Only the limits of qvz_wasm.js belong in the page's own part: the module
// itself is in the worker's source alone.
if (pageJs.length > workerSource.length * 1.5) {
  console.error('build.mjs: page.js holds the module twice');
  process.exit(1);
}

mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'page.js'), pageJs);
for (const f of ['index.html', 'page.css']) copyFileSync(join(web, f), join(out, f));
