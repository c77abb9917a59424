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

// Balanced JSON regions of at least 200 characters that parse.
export function scanJsonBlocks(text) {
  const source = String(text == null ? "" : text);
  const found = [];
  let start = 0;
  while (start < source.length) {
    const opener = source[start];
    if (opener !== "{" && opener !== "[") {
      start += 1;
      continue;
    }
    let depth = 0;
    let inString = false;
    let end = -1;
    for (let i = start; i < source.length; i += 1) {
      const ch = source[i];
      if (inString) {
        if (ch === "\\") i += 1;
        else if (ch === '"') inString = false;
      } else if (ch === '"') {
        inString = true;
      } else if (ch === "{" || ch === "[") {
        depth += 1;
      } else if (ch === "}" || ch === "]") {
        depth -= 1;
        if (depth === 0) {
          end = i;
          break;
        }
      }
    }
    const region = end >= 0 ? source.slice(start, end + 1) : "";
    if (region.length >= JSON_PASTE_MIN_CHARS && parsesAsJson(region)) {
      found.push(region.trim());
      start = end + 1;
    } else {
      start += 1;
    }
  }
  return found;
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
  for (const match of prose.matchAll(/CREATE\s+TABLE[\s\S]*?;/gi)) {
    const statement = match[0].trim();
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
