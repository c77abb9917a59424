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

// The extraction's pieces, in the order the import scripts join them.
export const EXTRACT_PIECES = ['chatgpt_extract_message.js', 'chatgpt_extract_tail.js', 'chatgpt_extract.js'];

export function extractText() {
  return EXTRACT_PIECES.map(moduleText).join('\n');
}

// The text-cut piece every page script carries before its own text.
export function textCutPiece() {
  return fs.readFileSync(path.join(here, '..', '..', 'scripts', 'text_cut.js'), 'utf8');
}

// `files` (one name or a list, joined in order) are the pieces; `page` stands in for window;
// `names` are the functions to hand back.
export function loadFunctions(files, names, page = {}, consoleLike = { log() {}, error() {} }) {
  const text = [].concat(files).map(moduleText).join('\n');
  const body = `${textCutPiece()}\n${text}\nreturn { ${names.join(', ')} };`;
  return new Function('window', 'console', body)(page, consoleLike);
}
