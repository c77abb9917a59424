// The text cut every page script carries: cuts count code points, never UTF-16 units.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const piece = fs.readFileSync(path.join(here, '..', 'text_cut.js'), 'utf8');
const { ovCutChars, ovCharCount } = new Function(`${piece}\nreturn { ovCutChars, ovCharCount };`)();

test('a cut keeps whole characters, counted as code points', () => {
  const face = '\u{1F600}';
  const cases = [
    ['abc', 2, 'ab'], ['abc', 5, 'abc'], ['', 3, ''],
    ['x'.repeat(219) + face + 'y', 220, 'x'.repeat(219) + face],  // the emoji across the cut stays whole
    ['x'.repeat(219) + face + 'y', 219, 'x'.repeat(219)],
    [face.repeat(3), 2, face.repeat(2)],
    ['a\ud800b', 2, 'a\ud800'],   // a lone surrogate the page already held counts as one
    [null, 3, ''], [12345, 2, '12'],
  ];
  for (const [text, count, expected] of cases) assert.equal(ovCutChars(text, count), expected, `${text}/${count}`);
  assert.equal(ovCharCount('x' + face + face), 3);
});
