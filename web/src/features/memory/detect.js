// Memory candidates found in a thread's own turns by fixed local rules (precision over recall):
// fenced blocks in any turn; JSON pastes and table definitions in the user's own messages.
import { SUGGESTION_CAP } from "../../core/constants.js";
import { STATE } from "../../core/state.js";
import { turnDisplayTime } from "../../core/text.js";
import { contentAnchor, memoryContentHash } from "./hash.js";
import { searchableTurnText } from "./neighbours.js";

const MIN_CANDIDATE_TEXT = 60;
const FENCE_MIN_LINES = 3;
const FENCE_MIN_CHARS = 60;
const FENCE_MAX_CHARS = 8000;
const JSON_PASTE_MIN_CHARS = 200;
const CREATE_TABLE_MIN_CHARS = 40;
const CREATE_TABLE_MAX_CHARS = 8000;
const CONFIG_LANGUAGES = new Set(["json", "yaml", "yml", "toml", "ini", "env"]);

function fencePattern() {
  return /```([A-Za-z0-9_-]*)[^\S\n]*\n([\s\S]*?)```/g;
}

function parsesAsJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch (_) {
    return false;
  }
}

export function classifyFence(language, body) {
  if (language === "sql" || /\b(?:CREATE|ALTER)\s+TABLE\b/i.test(body)) return "schema";
  if (CONFIG_LANGUAGES.has(language)) return "config";
  const trimmed = body.trim();
  if ((trimmed.startsWith("{") || trimmed.startsWith("[")) && parsesAsJson(trimmed)) return "config";
  return "code";
}

const JSON_WHITE_SPACE = " \t\n\r";
const JSON_ESCAPES = "\"\\/bfnrt";
const HEX_DIGIT = /^[0-9A-Fa-f]{4}$/;
const JSON_NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const JSON_LITERALS = ["true", "false", "null"];
const UNKNOWN = 0;
const INVALID = -1;

function skipJsonWhiteSpace(source, index) {
  let at = index;
  while (at < source.length && JSON_WHITE_SPACE.includes(source[at])) at += 1;
  return at;
}

// The index after a JSON string that opens at `index`, or -1.
function jsonStringEnd(source, index) {
  let at = index + 1;
  while (at < source.length) {
    const ch = source[at];
    if (ch === '"') return at + 1;
    if (ch < " ") return -1;
    if (ch === "\\") {
      const escaped = source[at + 1];
      if (escaped === "u") {
        if (!HEX_DIGIT.test(source.slice(at + 2, at + 6))) return -1;
        at += 6;
      } else if (escaped !== undefined && JSON_ESCAPES.includes(escaped)) {
        at += 2;
      } else {
        return -1;
      }
    } else {
      at += 1;
    }
  }
  return -1;
}

// The index after a number, literal or string at `index`, or -1.
function jsonScalarEnd(source, index) {
  const ch = source[index];
  if (ch === '"') return jsonStringEnd(source, index);
  if (ch === "-" || (ch >= "0" && ch <= "9")) {
    JSON_NUMBER.lastIndex = index;
    const match = JSON_NUMBER.exec(source);
    return match ? index + match[0].length : -1;
  }
  const literal = JSON_LITERALS.find((word) => source.startsWith(word, index));
  return literal ? index + literal.length : -1;
}

// Whether the text from the bracket at `start` is one JSON value, as JSON.parse reads it, and
// where it ends. The answer for every bracket the parse meets on the way is kept in `memo` (the
// index after its value, or INVALID), so a bracket is parsed once however many openings enclose
// it: a text of thousands of unclosed brackets is read once, not once per bracket.
function jsonValueEnd(source, start, memo) {
  if (memo[start] !== UNKNOWN) return memo[start];
  const stack = [{ open: start, object: source[start] === "{", expect: "first" }];
  let at = start + 1;
  const fail = () => {
    for (const frame of stack) memo[frame.open] = INVALID;
    return INVALID;
  };
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    at = skipJsonWhiteSpace(source, at);
    const ch = source[at];
    const close = frame.object ? "}" : "]";
    if (frame.expect === "first" || frame.expect === "next") {
      if (frame.expect === "first" && ch === close) {
        at += 1;
        memo[frame.open] = at;
        stack.pop();
        continue;
      }
      if (frame.object) {
        if (ch !== '"') return fail();
        at = jsonStringEnd(source, at);
        if (at < 0) return fail();
        at = skipJsonWhiteSpace(source, at);
        if (source[at] !== ":") return fail();
        at += 1;
      }
      frame.expect = "value";
    } else if (frame.expect === "value") {
      frame.expect = "after";
      if ((ch === "{" || ch === "[") && memo[at] === UNKNOWN) {
        stack.push({ open: at, object: ch === "{", expect: "first" });
        at += 1;
      } else {
        at = ch === "{" || ch === "[" ? memo[at] : jsonScalarEnd(source, at);
        if (at < 0) return fail();
      }
    } else if (ch === ",") {
      frame.expect = "next";
      at += 1;
    } else if (ch === close) {
      at += 1;
      memo[frame.open] = at;
      stack.pop();
    } else {
      return fail();
    }
  }
  return memo[start];
}

// Balanced JSON regions of at least 200 characters that parse.
export function scanJsonBlocks(text) {
  const source = String(text == null ? "" : text);
  const found = [];
  const memo = new Int32Array(source.length + 1);
  let start = 0;
  while (start < source.length) {
    const opener = source[start];
    if (opener !== "{" && opener !== "[") {
      start += 1;
      continue;
    }
    const end = jsonValueEnd(source, start, memo);
    if (end !== INVALID && end - start >= JSON_PASTE_MIN_CHARS) {
      found.push(source.slice(start, end).trim());
      start = end;
    } else {
      start += 1;
    }
  }
  return found;
}

// "CREATE TABLE" statements up to their first ";". Once no ";" follows a statement's start, none
// follows a later one either, so the text is read once.
function createTableStatements(prose) {
  const statements = [];
  const opener = /CREATE\s+TABLE/gi;
  for (let match = opener.exec(prose); match; match = opener.exec(prose)) {
    const semicolon = prose.indexOf(";", match.index + match[0].length);
    if (semicolon < 0) break;
    statements.push(prose.slice(match.index, semicolon + 1));
    opener.lastIndex = semicolon + 1;
  }
  return statements;
}

export function detectMemoryCandidates(text, role) {
  const source = String(text == null ? "" : text);
  if (source.trim().length < MIN_CANDIDATE_TEXT) return [];
  const candidates = [];
  let fenceIndex = 0;
  for (const match of source.matchAll(fencePattern())) {
    const index = fenceIndex;
    fenceIndex += 1;
    const language = match[1].toLowerCase();
    const body = match[2].trim();
    if (body.split("\n").length < FENCE_MIN_LINES) continue;
    if (body.length < FENCE_MIN_CHARS || body.length > FENCE_MAX_CHARS) continue;
    const plan = language === "plan";
    candidates.push({
      category: plan ? "rules" : classifyFence(language, body),
      content: body,
      anchorKind: "fence",
      fenceIndex: index,
      suggestedLabel: plan ? "plan" : null,
    });
  }
  if (role !== "user") return candidates;
  const prose = source.replace(fencePattern(), "");
  const paste = (content) => ({
    category: "schema", content, anchorKind: "message", fenceIndex: null, suggestedLabel: null,
  });
  for (const region of scanJsonBlocks(prose)) candidates.push(paste(region));
  for (const found of createTableStatements(prose)) {
    const statement = found.trim();
    if (statement.length >= CREATE_TABLE_MIN_CHARS && statement.length <= CREATE_TABLE_MAX_CHARS) {
      candidates.push(paste(statement));
    }
  }
  return candidates;
}

// The table a paste is about, when one of the two turns before it names one.
export function suggestLabelFromContext(turns, index) {
  for (let back = 1; back <= 2; back += 1) {
    const turn = turns[index - back];
    if (!turn) continue;
    const match = searchableTurnText(turn).match(/table_name\s*=\s*'([a-z0-9_]+)'/i);
    if (match) return match[1].toLowerCase();
  }
  return null;
}

function storableTime(turn) {
  const time = turnDisplayTime(turn);
  return Number.isFinite(time) && time > 0 ? Math.round(time) : null;
}

// Suggestions of a run of turns: new hashes only, the newest per anchor, the newest 30.
export function collectSuggestions(turns, indexOffset = 0) {
  const list = Array.isArray(turns) ? turns : [];
  const taken = new Set();
  const dismissed = STATE.suggestionDismissals || new Set();
  const saved = STATE.memoryContentHashes || new Set();
  const unanchored = [];
  const newestByAnchor = new Map();
  list.forEach((turn, index) => {
    if (!turn || (turn.role !== "user" && turn.role !== "assistant")) return;
    const text = searchableTurnText(turn);
    if (!text) return;
    for (const candidate of detectMemoryCandidates(text, turn.role)) {
      const hash = memoryContentHash(candidate.content);
      if (taken.has(hash) || dismissed.has(hash) || saved.has(hash)) continue;
      taken.add(hash);
      const anchor = contentAnchor(candidate.content);
      let suggestedLabel = candidate.suggestedLabel;
      if (!suggestedLabel && turn.role === "user" && candidate.anchorKind === "message" && anchor === null) {
        suggestedLabel = suggestLabelFromContext(list, index);
      }
      const suggestion = {
        hash,
        category: candidate.category,
        content: candidate.content,
        anchorKind: candidate.anchorKind,
        fenceIndex: candidate.fenceIndex,
        anchor,
        suggestedLabel: suggestedLabel || null,
        userLabel: null,
        sourceMs: storableTime(turn),
        turnId: turn.id,
        turnIndex: index + indexOffset,
      };
      if (anchor === null) {
        unanchored.push(suggestion);
      } else {
        const kept = newestByAnchor.get(anchor);
        if (!kept || (suggestion.sourceMs || 0) > (kept.sourceMs || 0)) newestByAnchor.set(anchor, suggestion);
      }
    }
  });
  const ordered = unanchored.concat(Array.from(newestByAnchor.values()));
  return ordered
    .map((suggestion, position) => ({ suggestion, position }))
    .sort((a, b) => (b.suggestion.sourceMs || 0) - (a.suggestion.sourceMs || 0) || a.position - b.position)
    .map((entry) => entry.suggestion)
    .slice(0, SUGGESTION_CAP);
}
