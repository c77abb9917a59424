// Shared text rules of the project scripts. Trimming and blankness follow the Unicode
// White_Space property (JavaScript's own trim also strips U+FEFF and keeps U+0085).
const OV_WHITE = '[\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029' +
  '\\u202F\\u205F\\u3000]';
const OV_WHITE_CHAR = new RegExp('^' + OV_WHITE + '$');

// By hand from both ends: a pattern anchored only at the end would be tried from every blank
// of a long inner run.
function ovTrim(text) {
  const source = String(text);
  let start = 0;
  let end = source.length;
  while (start < end && OV_WHITE_CHAR.test(source[start])) start += 1;
  while (end > start && OV_WHITE_CHAR.test(source[end - 1])) end -= 1;
  return source.slice(start, end);
}

function ovBlank(text) {
  return ovTrim(text) === '';
}

// One request path segment, whatever the id holds: "/", "?", "#" and ".." stay inside it.
function ovSegment(id) {
  return encodeURIComponent(String(id));
}
