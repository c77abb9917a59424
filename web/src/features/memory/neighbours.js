// What the memory area needs of the transcript and the in-thread search. Those areas export
// these operations; a namespace import lets the memory code run (with the plain stand-ins
// below) while a neighbour has not yet exported one of them.
import { STATE } from "../../core/state.js";
import { formatTimestamp, parseTurnRawJson } from "../../core/text.js";
import * as transcript from "../transcript/render.js";
import * as threadSearch from "../search/thread-search.js";

// A turn's or memory's time in the transcript's own format.
export function formatSourceTime(milliseconds) {
  if (typeof transcript.formatTurnTimestamp === "function") return transcript.formatTurnTimestamp(milliseconds);
  return formatTimestamp(milliseconds);
}

function renderedHtmlText(markup) {
  const template = document.createElement("template");
  template.innerHTML = String(markup);
  return (template.content.textContent || "").trim();
}

// The text the searches read: the stored text, else the text of the stored HTML.
export function searchableTurnText(turn) {
  if (typeof threadSearch.turnSearchableText === "function") return threadSearch.turnSearchableText(turn);
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") return raw.text;
  const html = turn && turn.content_rendered_html;
  return typeof html === "string" && html !== "" ? renderedHtmlText(html) : "";
}

export function closeInThreadSearch() {
  if (typeof threadSearch.closeThreadSearch === "function") threadSearch.closeThreadSearch();
}

// Renders the transcript's window from that turn on, when the turn lies before it.
export function revealTurnIndex(index) {
  if (!(index >= 0) || index >= STATE.visibleStartIndex) return;
  STATE.visibleStartIndex = index;
  transcript.renderVisibleTurns();
}
