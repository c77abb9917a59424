// What the memory area needs of the transcript and the in-thread search. The search is reached
// through a namespace import, so the memory code runs (with the plain stand-in below) also
// where the search does not export an operation.
import { STATE } from "../../core/state.js";
import { parseTurnRawJson } from "../../core/text.js";
import { formatTurnTimestamp, revealTurnInWindow } from "../transcript/render.js";
import { readWholeTurnRange } from "../transcript/pages.js";
import { textFromRenderedHtml } from "../transcript/cleaners.js";
import * as threadSearch from "../search/thread-search.js";

// A turn's or memory's time in the transcript's own format.
export function formatSourceTime(milliseconds) {
  return formatTurnTimestamp(milliseconds);
}

// The text the searches read: the stored text, else the text of the stored HTML.
export function searchableTurnText(turn) {
  if (typeof threadSearch.turnSearchableText === "function") return threadSearch.turnSearchableText(turn);
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") return raw.text;
  const html = turn && turn.content_rendered_html;
  return typeof html === "string" && html !== "" ? textFromRenderedHtml(html) : "";
}

export function closeInThreadSearch() {
  if (typeof threadSearch.closeThreadSearch === "function") threadSearch.closeThreadSearch();
}

// Renders the transcript's window from that turn on, when the turn lies before it.
export function revealTurnIndex(index) {
  if (!(index >= 0) || index >= STATE.visibleStartIndex) return;
  revealTurnInWindow(index);
}

// Every turn of the open thread whole, for a scan that reads them all; false when another thread
// was opened meanwhile.
export function readAllTurns() {
  return readWholeTurnRange(0, STATE.currentTurns.length);
}
