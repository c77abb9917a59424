// Cutting page texts by characters. Every page script carries this piece (after the calling
// piece), so every cut a script makes counts code points: a cut by UTF-16 units can split an
// emoji and leave half a character, which the native side would have to replace.

// The first `count` characters of the text, counting code points rather than UTF-16 units.
function ovCutChars(text, count) {
  const value = typeof text === 'string' ? text : String(text === undefined || text === null ? '' : text);
  if (value.length <= count) return value;
  const head = value.slice(0, count);
  if (!/[\ud800-\udfff]/.test(head)) return head;
  let units = 0;
  let taken = 0;
  while (taken < count && units < value.length) {
    const code = value.charCodeAt(units);
    const next = units + 1 < value.length ? value.charCodeAt(units + 1) : 0;
    units += code >= 0xd800 && code <= 0xdbff && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
    taken += 1;
  }
  return value.slice(0, units);
}

// The number of characters (code points) of the text.
function ovCharCount(text) {
  let count = 0;
  for (const _ of String(text)) count += 1;
  return count;
}
