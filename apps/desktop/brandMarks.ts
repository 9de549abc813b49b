// The makers' and services' marks under /icons/ come from two icon packages installed through the
// lockfile: brand-marks.json says which package gives each name (and under which file), or that
// no package has it and public/icons keeps a drawing of our own. The build copies the package files
// unchanged, with each package's licence beside them, so that nothing of theirs is committed here.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';

interface Source {
  package: string;
  folder: string;
  /** The file name the package's licence gets under /icons/. */
  licence: string;
}

type Mark = { from: 'own' } | { from: string; file: string };

interface BrandMarks {
  sources: Record<string, Source>;
  marks: Record<string, Mark>;
}

const ICONS = 'icons';

// The lockfile installs both packages at the top of node_modules; one of them exports no
// package.json, so Node's resolver cannot be asked for its folder.
function packageRoot(root: string, name: string): string {
  const dir = join(root, 'node_modules', name);
  if (!existsSync(join(dir, 'package.json'))) throw new Error(`${name} is not installed (npm ci in ${root})`);
  return dir;
}

// One of the packages ships its licence only as a field of its package.json; the text is the MIT
// licence with the holder that package names as its author.
function licenceText(dir: string): Buffer {
  for (const name of ['LICENSE.md', 'LICENSE', 'LICENSE.txt']) {
    const file = join(dir, name);
    if (existsSync(file)) return readFileSync(file);
  }
  const meta = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')) as { name: string; license?: string; author?: string };
  if (meta.license !== 'MIT' || !meta.author) throw new Error(`${meta.name} ships no licence file and no MIT licence with an author`);
  const holder = meta.author.replace(/\s*<[^>]*>\s*$/, '');
  return Buffer.from(
    `${meta.name}: MIT License\n\nCopyright (c) ${holder}\n\n` +
      'Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated ' +
      'documentation files (the "Software"), to deal in the Software without restriction, including without limitation ' +
      'the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and ' +
      'to permit persons to whom the Software is furnished to do so, subject to the following conditions:\n\n' +
      'The above copyright notice and this permission notice shall be included in all copies or substantial portions ' +
      'of the Software.\n\n' +
      'THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO ' +
      'THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE ' +
      'AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF ' +
      'CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS ' +
      'IN THE SOFTWARE.\n',
  );
}

/** Every file the packages give to /icons/, by its name there, read from the installed packages. */
export function brandMarkFiles(root: string): Map<string, Buffer> {
  const table = JSON.parse(readFileSync(join(root, 'brand-marks.json'), 'utf8')) as BrandMarks;
  const files = new Map<string, Buffer>();
  const roots = new Map<string, string>();
  for (const [id, source] of Object.entries(table.sources)) {
    const dir = packageRoot(root, source.package);
    roots.set(id, join(dir, source.folder));
    files.set(source.licence, licenceText(dir));
  }
  for (const [name, mark] of Object.entries(table.marks)) {
    const own = join(root, 'public', ICONS, `${name}.svg`);
    if (mark.from === 'own') {
      if (!existsSync(own)) throw new Error(`brand-marks.json keeps our own ${name}.svg, which public/${ICONS} lacks`);
      continue;
    }
    if (existsSync(own)) throw new Error(`public/${ICONS}/${name}.svg would hide the packaged mark of brand-marks.json`);
    const dir = roots.get(mark.from);
    if (!dir || !('file' in mark)) throw new Error(`brand-marks.json: ${name} names no known package and file`);
    files.set(`${name}.svg`, readFileSync(join(dir, mark.file)));
  }
  return files;
}

export function brandMarks(): Plugin {
  let root = process.cwd();
  return {
    name: 'lumox-brand-marks',
    configResolved(config) {
      root = config.root;
    },
    generateBundle() {
      for (const [name, source] of brandMarkFiles(root)) this.emitFile({ type: 'asset', fileName: `${ICONS}/${name}`, source });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const prefix = `/${ICONS}/`;
        const name = req.url?.startsWith(prefix) ? decodeURIComponent(req.url.slice(prefix.length).split('?')[0]) : '';
        const bytes = name ? brandMarkFiles(root).get(name) : undefined;
        if (!bytes) return next();
        res.setHeader('Content-Type', name.endsWith('.svg') ? 'image/svg+xml' : 'text/plain; charset=utf-8');
        res.end(bytes);
      });
    },
  };
}
