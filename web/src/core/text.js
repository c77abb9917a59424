// Text helpers shared by every area: error texts, service names, thread ids, turn text and
// images, times, and HTML escaping. No page state is read here.

// The text an error carries: command rejections are plain texts, thrown errors carry a message.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  if (error === undefined || error === null) return "";
  try {
    return String(error);
  } catch (_) {
    return "";
  }
}

// Only the message itself: a string rejection, or an error's message; empty otherwise.
export function errorMessage(error) {
  if (typeof error === "string") return error;
  return error && typeof error.message === "string" ? error.message : "";
}

export function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

export function formatServiceName(service) {
  return service === "claude" ? "Claude" : "ChatGPT";
}

// A conversation the provider keeps: not blank, and not the "local-" placeholder of a thread
// whose first send is not yet accepted.
export function isProviderConversationId(id) {
  return typeof id === "string" && id !== "" && !id.startsWith("local-");
}

export function isRealProviderThreadId(thread) {
  return isProviderConversationId(thread ? thread.remote_thread_id : "");
}

export function isProviderBackedThread(thread) {
  return Boolean(thread) &&
    (thread.service === "chatgpt" || thread.service === "claude") &&
    isRealProviderThreadId(thread);
}

// One formatter for every call: the thread list formats thousands of times per render, and
// building a formatter each time costs far more than formatting.
let timestampFormat = null;

export function formatTimestamp(milliseconds) {
  try {
    if (!timestampFormat) {
      timestampFormat = new Intl.DateTimeFormat(undefined, {
        month: "short",
        day: "numeric",
        hour: "numeric",
        minute: "2-digit",
      });
    }
    return timestampFormat.format(new Date(milliseconds));
  } catch (_) {
    return String(milliseconds);
  }
}

export function formatCaptureDate(milliseconds) {
  try {
    return new Date(milliseconds).toLocaleDateString(undefined, {
      month: "short",
      day: "numeric",
      year: "numeric",
    });
  } catch (_) {
    return String(milliseconds);
  }
}

export function extractThreadId(address) {
  const text = typeof address === "string" ? address : "";
  const conversation = text.match(/\/c\/([A-Za-z0-9-]+)/);
  if (conversation) return conversation[1];
  const chat = text.match(/\/chat\/([A-Za-z0-9-]+)/);
  return chat ? chat[1] : null;
}

// A turn's raw record is read by several steps of one render; a long one is parsed once. The
// value is the caller's to read, never to change.
const parsedRawJson = new WeakMap();
export function parseTurnRawJson(turn) {
  const raw = turn && turn.content_raw_json;
  if (typeof raw !== "string" || raw === "") return null;
  const known = typeof turn === "object" ? parsedRawJson.get(turn) : undefined;
  if (known && known.raw === raw) return known.value;
  let value = null;
  try {
    const parsed = JSON.parse(raw);
    value = parsed && typeof parsed === "object" ? parsed : null;
  } catch (_) {
    value = null;
  }
  if (typeof turn === "object") parsedRawJson.set(turn, { raw, value });
  return value;
}

export function normalizeRenderedText(text) {
  return String(text == null ? "" : text).replace(/\s+/g, " ").trim();
}

// Every piece from an opening character to the next closing one becomes the replacement; an
// opening with no closing after it stays. Each character is looked at once, however many
// openings lack a closing.
export function replaceBracketed(text, open, close, replacement = "") {
  const source = String(text == null ? "" : text);
  let out = "";
  let from = 0;
  for (;;) {
    const start = source.indexOf(open, from);
    if (start < 0) break;
    const end = source.indexOf(close, start + open.length);
    if (end < 0) break;
    out += source.slice(from, start) + replacement;
    from = end + close.length;
  }
  return out + source.slice(from);
}

function isAsciiLetter(ch) {
  return (ch >= "A" && ch <= "Z") || (ch >= "a" && ch <= "z");
}

function isDirectiveNameChar(ch) {
  return isAsciiLetter(ch) || (ch >= "0" && ch <= "9") || ch === "_" || ch === "-";
}

// ":::name" with an optional "{...}" group (blanks allowed before it, no "}" inside), scanned by
// hand: a pattern would rescan the rest of the text for every brace that is never closed.
function removeDirectiveOpeners(source) {
  let out = "";
  let from = 0;
  let search = 0;
  let nextBrace = -2; // not looked up yet
  for (;;) {
    const start = source.indexOf(":::", search);
    if (start < 0) break;
    let end = start + 3;
    if (!isAsciiLetter(source[end] || "")) {
      search = start + 1;
      continue;
    }
    while (end < source.length && isDirectiveNameChar(source[end])) end += 1;
    let brace = end;
    while (source[brace] === " " || source[brace] === "\t") brace += 1;
    if (source[brace] === "{") {
      if (nextBrace !== -1 && nextBrace < brace) nextBrace = source.indexOf("}", brace);
      if (nextBrace >= 0) end = nextBrace + 1;
    }
    out += source.slice(from, start);
    from = end;
    search = end;
  }
  return out + source.slice(from);
}

// Canvas container markers (":::name{...}" and bare ":::" lines) that captured text carries.
export function stripCanvasDirectives(text) {
  let out = removeDirectiveOpeners(String(text == null ? "" : text));
  out = out.replace(/^[ \t]*:::[ \t]*$/gm, "");
  if (out.endsWith(":::")) {
    let end = out.length - 3;
    while (end > 0 && (out[end - 1] === " " || out[end - 1] === "\t")) end -= 1;
    out = out.slice(0, end);
  }
  out = out.replace(/\n{3,}/g, "\n\n");
  return out;
}

export function extractTurnText(turn, renderedContent) {
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") {
    const cleaned = stripCanvasDirectives(raw.text).trim();
    if (cleaned !== "") return cleaned;
  }
  if (renderedContent && typeof renderedContent.cloneNode === "function") {
    const copy = renderedContent.cloneNode(true);
    copy
      .querySelectorAll("style, script, .code-block-header, button, [role='button']")
      .forEach((node) => node.remove());
    const visible = normalizeRenderedText(copy.textContent);
    if (visible !== "") return visible;
  }
  if (turn && typeof turn.artifact_source === "string" && turn.artifact_source !== "") {
    return turn.artifact_source;
  }
  return "[Content not yet captured]";
}

export function turnImages(turn) {
  const raw = parseTurnRawJson(turn);
  const seen = new Set();
  const images = [];
  const add = (url) => {
    if (typeof url === "string" && url !== "" && !seen.has(url)) {
      seen.add(url);
      images.push(url);
    }
  };
  if (raw && Array.isArray(raw.imageUrls)) raw.imageUrls.forEach(add);
  if (raw && Array.isArray(raw.attachments)) {
    for (const item of raw.attachments) {
      if (item && typeof item.mimeType === "string" && item.mimeType.startsWith("image/")) {
        add(item.dataUrl);
      }
    }
  }
  return images;
}

// The moment a turn was written: the provider's time (seconds or milliseconds) wins over the
// local import time.
export function turnDisplayTime(turn) {
  if (!turn) return 0;
  let provider = Number(turn.provider_created_at);
  if (Number.isFinite(provider) && provider > 0) {
    if (provider < 100000000000) provider *= 1000;
    return provider;
  }
  const created = Number(turn.created_at);
  return Number.isFinite(created) ? created : 0;
}

export function escapeHtml(text) {
  if (text === undefined || text === null) return "";
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function stringOrEmpty(value) {
  return typeof value === "string" ? value : "";
}
