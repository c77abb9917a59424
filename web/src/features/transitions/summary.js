// The turn context files of a session transition, made from the locally stored turns alone: the
// older turns as a short history (assistant turns cut to two sentences, newest lines kept within
// a budget) and the last turns whole.
import { MAX_HISTORY_CHARS } from "../../core/constants.js";
import { invoke, invokeQuietly } from "../../core/bridge.js";
import { parseTurnRawJson } from "../../core/text.js";
import { textToDataUrl } from "../memory/bundles.js";

export const RECENT_CONTEXT_TURNS = 30;
export const HISTORY_FILE_NAME = "conversation_history.txt";
export const RECENT_FILE_NAME = "recent_context.txt";

const SENTENCES_KEPT = 2;
const SENTENCE_MARKS = ".!?";
const SENTENCE_SPACE = /\s/;

function isSentenceStop(ch) {
  return ch === "\n" || SENTENCE_MARKS.includes(ch);
}

// The sentences of a text from its start: a run without a mark or line break ended by marks and
// one white-space character (kept) or the end of the text, or a final run up to the end. Read
// once from left to right: a run that ends in a line break is no sentence and is passed over
// whole, however long it is.
function sentencesOf(source, limit) {
  const found = [];
  let index = 0;
  while (index < source.length && found.length < limit) {
    if (isSentenceStop(source[index])) {
      index += 1;
      continue;
    }
    let stop = index;
    while (stop < source.length && !isSentenceStop(source[stop])) stop += 1;
    if (stop === source.length) {
      found.push(source.slice(index));
      break;
    }
    if (source[stop] === "\n") {
      index = stop + 1;
      continue;
    }
    let end = stop;
    while (end < source.length && SENTENCE_MARKS.includes(source[end])) end += 1;
    if (end === source.length) found.push(source.slice(index));
    else if (SENTENCE_SPACE.test(source[end])) found.push(source.slice(index, end + 1));
    index = end === source.length || SENTENCE_SPACE.test(source[end]) ? end + 1 : end;
  }
  return found;
}

// The first two sentences, joined by one blank; a text with no sentence stays whole. A line that
// ends without a mark and is followed by another line is no sentence.
export function firstTwoSentences(text) {
  const source = String(text == null ? "" : text);
  const found = sentencesOf(source, SENTENCES_KEPT);
  return found.length === 0 ? source : found.join(" ").trim();
}

function storedTurnText(turn) {
  const raw = parseTurnRawJson(turn);
  return raw && typeof raw.text === "string" ? raw.text : "";
}

function turnLine(turn, position, shorten) {
  const isUser = turn && turn.role === "user";
  const text = storedTurnText(turn);
  return `[Turn ${position}] ${isUser ? "User" : "Assistant"}: ${isUser || !shorten ? text : firstTwoSentences(text)}`;
}

function contextFile(name, text) {
  return { name, mimeType: "text/plain", dataUrl: textToDataUrl(text, "text/plain") };
}

// Older lines are walked from the newest back; the first that does not fit ends the history, so
// it never has a gap.
export function historyLines(olderTurns) {
  const kept = [];
  let size = 0;
  for (let index = olderTurns.length - 1; index >= 0; index -= 1) {
    const line = turnLine(olderTurns[index], index + 1, true);
    if (size + line.length > MAX_HISTORY_CHARS) break;
    kept.push(line);
    size += line.length;
  }
  return kept.reverse();
}

function logSummaryLine(message) {
  invokeQuietly("debug_log", { message });
}

// The context files of the thread's stored turns; a listing error reaches the caller.
export async function buildLocalSummary(threadId) {
  logSummaryLine(`[buildLocalSummary] ENTERED threadId=${threadId}`);
  const answer = await invoke("list_turns_for_thread", { threadId: String(threadId) });
  const turns = Array.isArray(answer) ? answer.filter((turn) => turn && typeof turn === "object") : [];
  const files = [];
  const recentStart = Math.max(0, turns.length - RECENT_CONTEXT_TURNS);
  if (recentStart > 0) {
    const lines = historyLines(turns.slice(0, recentStart));
    const text = lines.join("\n\n");
    logSummaryLine(`[buildLocalSummary] history attachment: ${lines.length} turns, ${text.length} chars`);
    // Not even the newest older line fits: an empty file would tell the provider nothing.
    if (lines.length > 0) files.push(contextFile(HISTORY_FILE_NAME, text));
  }
  const recent = turns.slice(recentStart);
  if (recent.length > 0) {
    const text = recent.map((turn, index) => turnLine(turn, recentStart + index + 1, false)).join("\n\n");
    logSummaryLine(`[buildLocalSummary] recent attachment: ${recent.length} turns, ${text.length} chars`);
    files.push(contextFile(RECENT_FILE_NAME, text));
  }
  return files;
}
