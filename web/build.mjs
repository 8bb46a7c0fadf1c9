// Builds the console: node build.mjs [OUT [NODE_MODULES]] writes into OUT
// (default ./dist) one bundled module (app.js) with its style sheet
// (app.css), index.html, and a .gz copy of each file where compression pays.
// The packages come from NODE_MODULES (default ./node_modules). Nothing is
// fetched at run time.
import { createRequire } from 'node:module';
import { copyFile, mkdir, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, 'dist');
const modules = process.argv[3] || join(here, 'node_modules');
const { build } = createRequire(join(modules, 'index.js'))('esbuild');
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await build({
  entryPoints: { app: join(here, 'src/main.js') },
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  outdir: out,
  logLevel: 'warning',
  legalComments: 'eof',
  nodePaths: [modules],
});
await copyFile(join(here, 'index.html'), join(out, 'index.html'));
await copyFile(join(here, 'favicon.svg'), join(out, 'favicon.svg'));
let total = 0;
for (const name of await readdir(out)) {
  const path = join(out, name);
  const bytes = await readFile(path);
  const packed = gzipSync(bytes, { level: 9 });
  // Worth it when it saves at least a tenth (and a few hundred bytes).
  if (packed.length < bytes.length * 0.9 && bytes.length - packed.length > 256) {
    await writeFile(path + '.gz', packed);
    total += packed.length;
  } else {
    total += bytes.length;
  }
}
console.log(`console: ${out}, ${total} bytes as served compressed`);
if (total > 300 * 1024) {
  console.error('console: over 300 KB compressed');
  process.exit(1);
}
