// The sidebar search over every chat of the active service, through the stored database. Hits
// are shown with the matches emphasised; choosing one opens its thread with the in-thread search
// already run for the same query.
import { elements } from "../../core/elements.js";
import { attempt, invoke } from "../../core/bridge.js";
import { guarded, isShown, on, setHidden } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE } from "../../core/state.js";
import { escapeHtml } from "../../core/text.js";
import { escapeRegExp, showThreadSearchWith } from "./thread-search.js";

const CROSS_SEARCH_DEBOUNCE_MS = 220;
const MIN_CROSS_QUERY_LENGTH = 2;

let crossSearchTimer = null;
let crossSearchSequence = 0;

// Escaped text with every case-insensitive occurrence of the query in <strong>. Matching runs on
// the text itself and each piece is escaped after, so a query can never split an entity.
export function highlightMatches(text, query) {
  const source = text == null ? "" : String(text);
  const needle = String(query == null ? "" : query).trim();
  if (needle.length < MIN_CROSS_QUERY_LENGTH) return escapeHtml(source);
  const pattern = new RegExp(escapeRegExp(needle), "gi");
  let html = "";
  let from = 0;
  for (let match = pattern.exec(source); match; match = pattern.exec(source)) {
    html += escapeHtml(source.slice(from, match.index)) + `<strong>${escapeHtml(match[0])}</strong>`;
    from = match.index + match[0].length;
  }
  return html + escapeHtml(source.slice(from));
}

function resultsBox() {
  return elements.threadSearchResults;
}

function hideResults() {
  const box = resultsBox();
  if (!box) return;
  box.replaceChildren();
  setHidden(box, true);
}

function cancelPendingCrossSearch() {
  if (crossSearchTimer !== null) window.clearTimeout(crossSearchTimer);
  crossSearchTimer = null;
}

// The index is built beside the running workspace after an upgrade; searches answer meanwhile,
// only slower, and the search field says so.
export function showSearchIndexStatus({ indexed, total, done }) {
  const percent = total > 0 ? Math.min(100, Math.floor((indexed / total) * 100)) : 100;
  const note = done ? "" : `Preparing the search index (${percent}%)…`;
  if (elements.threadSearchAll) elements.threadSearchAll.placeholder = done ? "Search all chats…" : note;
  if (elements.threadSearchToggle) elements.threadSearchToggle.title = note;
}

export function openCrossThreadSearch() {
  if (elements.conversationsHeader) elements.conversationsHeader.classList.add("searching");
  setHidden(elements.threadSearchInline, false);
  const input = elements.threadSearchAll;
  if (input) {
    input.focus();
    input.select();
  }
}

// Closing also forgets a search still on its way, so no answer shows in a closed box.
export function closeCrossThreadSearch() {
  cancelPendingCrossSearch();
  crossSearchSequence += 1;
  if (elements.conversationsHeader) elements.conversationsHeader.classList.remove("searching");
  setHidden(elements.threadSearchInline, true);
  hideResults();
  if (elements.threadSearchAll) elements.threadSearchAll.value = "";
}

function buildPart(className, html) {
  const part = document.createElement("div");
  part.className = className;
  part.innerHTML = html;
  return part;
}

export function renderCrossThreadResults(hits, query) {
  const box = resultsBox();
  if (!box) return;
  box.replaceChildren();
  setHidden(box, false);
  const list = Array.isArray(hits) ? hits.filter((hit) => hit && typeof hit === "object") : [];
  if (list.length === 0) {
    const empty = document.createElement("div");
    empty.className = "thread-search-empty";
    empty.textContent = "No matching chats";
    box.appendChild(empty);
    return;
  }
  const fragment = document.createDocumentFragment();
  for (const hit of list) {
    const result = document.createElement("div");
    result.className = "thread-search-result";
    result.setAttribute("role", "button");
    result.tabIndex = 0;
    const title = hit.title == null || hit.title === "" ? "Untitled" : String(hit.title);
    result.appendChild(buildPart("thread-search-result-title", highlightMatches(title, query)));
    const snippet = typeof hit.snippet === "string" ? hit.snippet.replace(/\s+/g, " ").trim() : "";
    if (snippet !== "") {
      result.appendChild(buildPart("thread-search-result-snippet", highlightMatches(snippet, query)));
    }
    const count = Number(hit.match_count);
    if (count > 0) {
      const badge = document.createElement("div");
      badge.className = "thread-search-result-count";
      badge.textContent = `${count} ${count === 1 ? "match" : "matches"}`;
      result.appendChild(badge);
    }
    const choose = guarded("opening a search hit", () => chooseCrossThreadHit(hit, query));
    result.addEventListener("click", choose);
    result.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        choose(event);
      }
    });
    fragment.appendChild(result);
  }
  box.appendChild(fragment);
}

// Arrows go from the field into the results and through them; Up from the first goes back to
// the field, Escape closes from anywhere in them.
function resultItems() {
  const box = resultsBox();
  return box ? Array.from(box.querySelectorAll(".thread-search-result")) : [];
}

function handleResultsKey(event) {
  const items = resultItems();
  const at = items.indexOf(document.activeElement);
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    if (items.length === 0) return;
    event.preventDefault();
    const down = event.key === "ArrowDown";
    if (at < 0) {
      if (down) items[0].focus();
      return;
    }
    if (!down && at === 0) {
      if (elements.threadSearchAll) elements.threadSearchAll.focus();
      return;
    }
    items[Math.min(items.length - 1, at + (down ? 1 : -1))].focus();
  } else if (event.key === "Home" || event.key === "End") {
    if (at < 0 || items.length === 0) return;
    event.preventDefault();
    items[event.key === "Home" ? 0 : items.length - 1].focus();
  } else if (event.key === "Escape") {
    event.preventDefault();
    const toggle = elements.threadSearchToggle;
    closeCrossThreadSearch();
    if (toggle) toggle.focus();
  }
}

async function chooseCrossThreadHit(hit, query) {
  closeCrossThreadSearch();
  const threadId = typeof hit.thread_id === "string" ? hit.thread_id : "";
  await signal("open-thread", threadId);
  const text = String(query == null ? "" : query);
  if (text.trim().length < MIN_CROSS_QUERY_LENGTH) return;
  if (!STATE.selectedThread || STATE.selectedThread.id !== threadId) return;
  showThreadSearchWith(text);
}

// A later search makes every earlier answer stale, including an emptied box.
function runCrossThreadSearch(query) {
  const sequence = ++crossSearchSequence;
  if (query.length < MIN_CROSS_QUERY_LENGTH) {
    hideResults();
    return;
  }
  attempt(() => invoke("search_threads", { query, service: STATE.activeService }))
    .then((hits) => {
      if (sequence !== crossSearchSequence) return;
      renderCrossThreadResults(hits, query);
    })
    .catch((error) => {
      // A newer search stops this one: its refusal says only that.
      if (sequence !== crossSearchSequence) return;
      console.warn("[Orvanel] cross-thread search failed:", error);
    });
}

export function initCrossThreadSearch() {
  const toggle = elements.threadSearchToggle;
  const row = elements.threadSearchInline;
  const input = elements.threadSearchAll;
  const box = resultsBox();
  if (!toggle || !row || !input || !box) return;
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    if (isShown(row)) closeCrossThreadSearch();
    else openCrossThreadSearch();
  });
  on(row.querySelector(".thread-search-close"), "click", (event) => {
    event.stopPropagation();
    closeCrossThreadSearch();
  });
  input.addEventListener("input", () => {
    cancelPendingCrossSearch();
    crossSearchTimer = window.setTimeout(() => {
      crossSearchTimer = null;
      guarded("searching all chats", () => runCrossThreadSearch(input.value.trim()))();
    }, CROSS_SEARCH_DEBOUNCE_MS);
  });
  input.addEventListener("keydown", handleResultsKey);
  box.addEventListener("keydown", handleResultsKey);
  document.addEventListener("click", (event) => {
    if (!isShown(row)) return;
    const target = event.target;
    if (target && (row.contains(target) || box.contains(target) || toggle.contains(target))) return;
    closeCrossThreadSearch();
  });
}
