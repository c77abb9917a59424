// Loads a page-script module the way a page script embeds it: as plain text evaluated inside a
// function, with no module system. Returns the functions it declares.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function moduleText(name) {
  return fs.readFileSync(path.join(here, '..', name), 'utf8');
}

export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'));
}

// The text-cut piece every page script carries before its own text.
export function textCutPiece() {
  return fs.readFileSync(path.join(here, '..', '..', 'scripts', 'text_cut.js'), 'utf8');
}

// `page` stands in for window; `names` are the functions to hand back.
export function loadFunctions(file, names, page = {}, consoleLike = { log() {}, error() {} }) {
  const body = `${textCutPiece()}\n${moduleText(file)}\nreturn { ${names.join(', ')} };`;
  return new Function('window', 'console', body)(page, consoleLike);
}
