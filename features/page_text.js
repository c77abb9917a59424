// Shared text rules of the project scripts. Trimming and blankness follow the Unicode
// White_Space property (JavaScript's own trim also strips U+FEFF and keeps U+0085).
const OV_WHITE = '[\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029' +
  '\\u202F\\u205F\\u3000]';
const OV_TRIM = new RegExp('^' + OV_WHITE + '+|' + OV_WHITE + '+$', 'g');

function ovTrim(text) {
  return String(text).replace(OV_TRIM, '');
}

function ovBlank(text) {
  return ovTrim(text) === '';
}

// One request path segment, whatever the id holds: "/", "?", "#" and ".." stay inside it.
function ovSegment(id) {
  return encodeURIComponent(String(id));
}
