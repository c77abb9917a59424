// Identity of memory texts: the content hash that stored dismissals are keyed by, and the
// anchors that make two memories versions of the same thing.

// The published 53-bit string hash (cyrb53) over UTF-16 code units.
export function cyrb53(text, seed = 0) {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ code, 2654435761);
    h2 = Math.imul(h2 ^ code, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

// Stored dismissals depend on this exact form: collapsed white space, trimmed, lower case,
// seed 0, base 36.
export function memoryContentHash(text) {
  const normalized = String(text == null ? "" : text).replace(/\s+/g, " ").trim().toLowerCase();
  return cyrb53(normalized, 0).toString(36);
}

const CREATE_TABLE_NAME = /create\s+table\s+(?:if\s+not\s+exists\s+)?[`"']?([\w.]+)/gi;

function isTableInventory(text) {
  const trimmed = text.trim();
  if (!trimmed.startsWith("[")) return false;
  let value;
  try {
    value = JSON.parse(trimmed);
  } catch (_) {
    return false;
  }
  return Array.isArray(value) && value.length > 0 && value.every((item) =>
    item !== null && typeof item === "object" && !Array.isArray(item) &&
    Object.prototype.hasOwnProperty.call(item, "table_name"));
}

// "sql:" and the tables a text creates, "inventory" for a table listing, else null.
export function contentAnchor(content) {
  const text = String(content == null ? "" : content);
  const names = new Set();
  for (const match of text.matchAll(CREATE_TABLE_NAME)) names.add(match[1].toLowerCase());
  if (names.size > 0) return `sql:${Array.from(names).sort().join(",")}`;
  return isTableInventory(text) ? "inventory" : null;
}

export function memoryAnchor(label, content) {
  const key = typeof label === "string" ? label.trim().toLowerCase() : "";
  return key !== "" ? `label:${key}` : contentAnchor(content);
}
