// The transcript: how the open thread's turns become page content (one turn's content is
// content.js); the window of rendered turns moves only by the reader's action, and holds what is
// on screen and a margin, never every turn of a long thread.
import { isStoppedTurn } from "../../core/composer-lock.js";
import { INITIAL_TURN_COUNT, TURN_BATCH_SIZE } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { attempt, copyTurnText } from "../../core/bridge.js";
import { buildActionButton } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { traceEnd, traceStart, traced } from "../../core/trace.js";
import { isProviderBackedThread, parseTurnRawJson, turnDisplayTime } from "../../core/text.js";
import { buildTurnContentElement, turnCopyText } from "./content.js";
import {
  buildLostEditor, editorFocus, followOpenEditor, focusOpenEditor, newEditor, restoreEditorFocus, setEditShellLost,
} from "./edit-shell.js";
import {
  afterNextPaint, getScrollAnchor, restoreScrollAnchor, restoreScrollTop, updateJumpControls,
} from "./scroll.js";
import { hasUnreadTurns, isCutTurn, noteStreamedReply, readTurnRange, readWholeTurn, windowEnd } from "./pages.js";
import { buildPendingAssistantBubble, pendingBubbleWanted } from "./pending.js";

claimState({
  visibleStartIndex: 0,
  // The window ends before this index; null while it reaches the newest turn and follows it.
  visibleEndIndex: null,
  lastDirectStreamRenderAt: 0,
  failedTurnIds: new Set(),
});

const STREAM_RENDER_INTERVAL_MS = 120;
// The most turns the window holds; moving it further drops turns at the far side, so a long
// read through a thread keeps the page as light as its opening.
export const MAX_RENDERED_TURNS = 100;
// Turns rendered (and read) beyond what a move needs, so the next step is ready at once.
export const TURN_MARGIN = TURN_BATCH_SIZE;
export const OPENING_TURN_READ = INITIAL_TURN_COUNT + TURN_MARGIN;
const COPIED_MS = 1400;

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Formatters are made once: making one per turn costs more than rendering the turn.
const formatters = new Map();
function formatWith(name, options, milliseconds) {
  if (!formatters.has(name)) formatters.set(name, new Intl.DateTimeFormat(undefined, options));
  return formatters.get(name).format(new Date(milliseconds));
}

export function formatTurnTimestamp(milliseconds) {
  const date = new Date(milliseconds);
  const now = new Date(Date.now());
  const time = formatWith("time", { hour: "numeric", minute: "2-digit" }, milliseconds);
  if (sameLocalDay(date, now)) return time;
  const day = date.getFullYear() === now.getFullYear()
    ? formatWith("day", { month: "short", day: "numeric" }, milliseconds)
    : formatWith("dayYear", { month: "short", day: "numeric", year: "numeric" }, milliseconds);
  return `${day} · ${time}`;
}

function dateSeparatorLabel(milliseconds) {
  const sameYear = new Date(milliseconds).getFullYear() === new Date(Date.now()).getFullYear();
  return sameYear
    ? formatWith("separator", { weekday: "short", month: "long", day: "numeric" }, milliseconds)
    : formatWith("separatorYear", { month: "long", day: "numeric", year: "numeric" }, milliseconds);
}

function localDayKey(milliseconds) {
  const date = new Date(milliseconds);
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

function actionButton(label, className, handler) {
  const button = buildActionButton(label, className, (event) => {
    event.stopPropagation();
    handler(button, event);
  });
  return button;
}

function buildTurnActions(turn, content) {
  const actions = document.createElement("div");
  actions.className = "turn-actions";
  let copiedTimer = null;
  const feedback = (button, text) => {
    button.textContent = text;
    if (copiedTimer) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = null;
      button.textContent = "Copy";
    }, COPIED_MS);
  };
  actions.appendChild(actionButton("Copy", "turn-copy", (button) => {
    if (!isCutTurn(turn)) {
      copyTurnText(turnCopyText(turn, content));
      feedback(button, "Copied");
      return;
    }
    // Only the head is in the page: the whole message is read first.
    button.textContent = "Copying…";
    readWholeTurn(turn).then((whole) => {
      copyTurnText(turnCopyText(whole, content, true));
      feedback(button, "Copied");
    }, (error) => {
      console.warn("[Orvanel] reading the whole message to copy failed:", error);
      feedback(button, "Copy failed");
    });
  }));
  if (turn.role === "user") {
    const thread = STATE.selectedThread;
    // A read-only thread takes no change, and nothing is changed under a send or edit in flight,
    // nor while a send is still being taken on (its turn is shown before it holds the lock).
    const changeable = !(thread && thread.is_deleted) && !STATE.providerSendInFlight && !STATE.sendBeingPrepared;
    if (changeable) {
      actions.appendChild(actionButton("Edit", "turn-copy", (button) => {
        const open = (whole) => {
          STATE.openEditor = newEditor(whole || turn, () => closeEditor());
          renderVisibleTurns({ preserveScroll: true });
          focusOpenEditor();
        };
        if (!isCutTurn(turn)) {
          open();
          return;
        }
        // The editor starts from the whole message, never from its head.
        button.disabled = true;
        readWholeTurn(turn).then(open, (error) => {
          button.disabled = false;
          button.title = "The whole message could not be read; press to try again";
          console.warn("[Orvanel] reading the whole message to edit failed:", error);
        });
      }));
    }
    if (changeable && offersRetry(thread, turn)) appendRetryControl(actions, turn);
  }
  return actions;
}

// Retry needs a provider conversation to check the message against, and a stopped send is no
// failure.
function offersRetry(thread, turn) {
  return STATE.failedTurnIds.has(turn.id) && isProviderBackedThread(thread) && !isStoppedTurn(turn.id);
}

function appendRetryControl(actions, turn) {
  const refused = STATE.retryRefusedByTurn.get(turn.id);
  const retry = actionButton("↻ Retry", "turn-retry", (button) => {
    button.disabled = true;
    button.textContent = "Retrying…";
    attempt(() => signal("retry-turn", turn))
      .catch((error) => {
        console.error("[Orvanel] retry failed:", error);
        renderVisibleTurns({ preserveScroll: true });
      });
  });
  actions.appendChild(retry);
  if (refused === undefined) return;
  retry.title = refused;
  const note = document.createElement("span");
  note.className = "turn-retry-note";
  note.textContent = refused;
  actions.appendChild(note);
}

// The shown window of turns: [start, end), end null while it follows the newest turn.
export function setTurnWindow(start, end) {
  STATE.visibleStartIndex = start;
  STATE.visibleEndIndex = end;
}

// A user turn whose send failed offers Retry (where the thread can retry); a turn replaced or
// found not failed any more does not.
export function markTurnFailed(turnId) {
  STATE.failedTurnIds.add(turnId);
}

export function forgetFailedTurn(turnId) {
  STATE.failedTurnIds.delete(turnId);
}

// The inline editor closes; with `render` false the caller renders.
export function closeEditor(render = true) {
  STATE.openEditor = null;
  if (render) renderVisibleTurns({ preserveScroll: true });
}

export function buildTurnElement(turn) {
  return traced("render:turn", () => buildTurnArticle(turn));
}

function buildTurnArticle(turn) {
  const article = document.createElement("article");
  const isUser = turn.role === "user";
  article.className = `turn ${isUser ? "turn-user" : "turn-assistant"}`;
  article.setAttribute("data-turn-id", String(turn.id));
  if (isUser && STATE.failedTurnIds.has(turn.id)) article.classList.add("turn-failed");
  // The editor was opened on the whole message and keeps its own words from then on.
  const editor = STATE.openEditor;
  const editing = isUser && editor !== null && editor.turnId === turn.id && !editor.lost;
  if (editing) article.classList.add("is-editing");
  const time = turnDisplayTime(turn);
  if (time) {
    const stamp = document.createElement("span");
    stamp.className = "turn-time";
    try {
      stamp.textContent = formatTurnTimestamp(time);
      stamp.title = formatWith("full", { dateStyle: "full", timeStyle: "medium" }, time);
    } catch (_) {
      stamp.textContent = String(time);
    }
    article.appendChild(stamp);
  }
  const role = document.createElement("span");
  role.className = "turn-role";
  role.textContent = isUser ? "You" : "Assistant";
  article.appendChild(role);
  const content = traced("render:turn content", () => buildTurnContentElement(turn));
  article.appendChild(content);
  article.appendChild(buildTurnActions(turn, content));
  if (editing) {
    setEditShellLost(editor.shell, "");
    article.appendChild(editor.shell);
  }
  return article;
}

function buildShowMoreButton(hidden) {
  const count = Math.min(TURN_BATCH_SIZE, hidden);
  return buildActionButton(`Show ${count} more earlier messages`, "show-more-turns", () => {
    showEarlierTurns();
  });
}

function buildShowLaterButton(hidden) {
  const count = Math.min(TURN_BATCH_SIZE, hidden);
  return buildActionButton(`Show ${count} more later messages`, "show-more-turns show-later-turns", () => {
    showLaterTurns();
  });
}

let windowMove = null;

export function windowMoveInFlight() {
  return windowMove !== null;
}

// Sets the window to [start, end) (end null: to the newest turn) and renders it, reading first
// the turns it lacks, with `read` the wider range worth reading in the same call. Renders at
// once and gives null when nothing is missing; otherwise gives the promise of the render, which
// does not happen when another thread was opened meanwhile.
export function moveTurnWindow(start, end, renderOptions = () => ({}), read = null) {
  const apply = () => {
    const length = STATE.currentTurns.length;
    STATE.visibleStartIndex = Math.min(Math.max(0, start), length);
    STATE.visibleEndIndex = end === null || end >= length ? null : Math.max(STATE.visibleStartIndex, end);
    renderVisibleTurns(renderOptions());
  };
  const to = end === null ? STATE.currentTurns.length : end;
  if (!hasUnreadTurns(start, to)) {
    apply();
    return null;
  }
  const thread = STATE.selectedThread;
  const [readFrom, readTo] = read || [start, to];
  const move = readTurnRange(Math.min(readFrom, start), Math.max(readTo, to))
    .then((read) => {
      if (read && STATE.selectedThread === thread) apply();
    })
    .catch((error) => console.error("[Orvanel] reading turns failed:", error))
    .finally(() => {
      if (windowMove === move) windowMove = null;
    });
  windowMove = move;
  return move;
}

// The window keeps at most MAX_RENDERED_TURNS; a move upwards drops turns at the bottom.
export function showEarlierTurns() {
  if (windowMoveInFlight()) return windowMove;
  const start = Math.max(0, STATE.visibleStartIndex - TURN_BATCH_SIZE);
  let end = STATE.visibleEndIndex;
  const trimmed = windowEnd() - start > MAX_RENDERED_TURNS;
  if (trimmed) end = start + MAX_RENDERED_TURNS;
  const anchor = trimmed ? getScrollAnchor() : null;
  const options = () => (trimmed
    ? { preserveScroll: true, scrollAnchor: getScrollAnchor() || anchor }
    : { preserveScroll: true, preserveAnchor: true });
  return moveTurnWindow(start, end, options, [Math.max(0, start - TURN_MARGIN), start]);
}

// Turns below the window (after a jump to the top, or a match far up): the next batch, and
// turns at the top dropped past MAX_RENDERED_TURNS, the view kept still by the anchor.
export function showLaterTurns() {
  if (windowMoveInFlight()) return windowMove;
  const length = STATE.currentTurns.length;
  const oldEnd = windowEnd();
  if (oldEnd >= length) return null;
  const end = oldEnd + TURN_BATCH_SIZE >= length ? null : oldEnd + TURN_BATCH_SIZE;
  const start = Math.max(STATE.visibleStartIndex, (end === null ? length : end) - MAX_RENDERED_TURNS);
  const options = () => ({ preserveScroll: true, scrollAnchor: getScrollAnchor() });
  return moveTurnWindow(start, end, options, [oldEnd, Math.min(length, oldEnd + TURN_BATCH_SIZE + TURN_MARGIN)]);
}

// A window that shows this turn: from it on when it lies above the window (the window's end
// kept within MAX_RENDERED_TURNS), or from it with a margin when it lies below.
export function revealTurnInWindow(index, renderOptions = () => ({})) {
  const length = STATE.currentTurns.length;
  if (!(index >= 0) || index >= length) return null;
  const start = STATE.visibleStartIndex;
  const end = windowEnd();
  if (index >= start && index < end) return null;
  let newEnd = index < start ? STATE.visibleEndIndex : index + INITIAL_TURN_COUNT + TURN_MARGIN;
  if ((newEnd === null ? length : newEnd) - index > MAX_RENDERED_TURNS) newEnd = index + INITIAL_TURN_COUNT + TURN_MARGIN;
  return moveTurnWindow(index, newEnd >= length ? null : newEnd, renderOptions);
}

function buildDateSeparator(milliseconds) {
  const separator = document.createElement("div");
  separator.className = "turn-date-separator";
  const label = document.createElement("span");
  try {
    label.textContent = dateSeparatorLabel(milliseconds);
  } catch (_) {
    label.textContent = "";
  }
  separator.appendChild(label);
  return separator;
}

// Turns [from, to) of the listing with their date separators, as a whole render has them after
// a dated turn of the day `previousDay` (null: none); gives the day of the last dated turn.
function appendTurnRange(fragment, turns, from, to, previousDay) {
  let day = previousDay;
  for (let index = from; index < to; index += 1) {
    const turn = turns[index];
    // A message a Retry sent again is kept as a row, never shown beside the one that went out.
    if (!turn || turn.sync_state === "retry_superseded") continue;
    const time = turnDisplayTime(turn);
    if (time) {
      const turnDay = localDayKey(time);
      if (turnDay !== day) fragment.appendChild(traced("render:date separator", () => buildDateSeparator(time)));
      day = turnDay;
    }
    fragment.appendChild(buildTurnElement(turn));
  }
  return day;
}

function appendWindowFoot(fragment, turns, end) {
  if (STATE.openEditor && STATE.openEditor.lost) fragment.appendChild(buildLostEditor(STATE.openEditor));
  if (end < turns.length) fragment.appendChild(buildShowLaterButton(turns.length - end));
  else if (pendingBubbleWanted()) fragment.appendChild(buildPendingAssistantBubble());
}

function storedSize(turn) {
  return turn ? String(turn.content_raw_json || "").length + String(turn.content_rendered_html || "").length : 0;
}

// Where the turns of [start, end) painted first begin. A window is rendered whole when its
// stored text lays out in less than a frame's paint costs (a second paint after the first screen
// costs more than the rest of such a window); a heavier one paints its newest turns that fill a
// screen (two at least) first.
const SCREEN_TEXT_CHARS = 6000;
const WHOLE_WINDOW_TEXT_CHARS = 200000;
export function firstScreenStart(start, end, turns = STATE.currentTurns) {
  let whole = 0;
  for (let index = start; index < end; index += 1) whole += storedSize(turns[index]);
  if (whole <= WHOLE_WINDOW_TEXT_CHARS) return start;
  let index = end;
  let size = 0;
  while (index > start && (end - index < 2 || size < SCREEN_TEXT_CHARS)) {
    index -= 1;
    size += storedSize(turns[index]);
  }
  return index;
}

// The window grows once its first screen is painted, without rendering its turns again: up to
// `start` (the reader's distance from the bottom kept) or down to `end`. Nothing happens when
// the window was moved or another thread opened meanwhile, since that placed the window itself;
// a render of the same window (a streamed turn) leaves the growth to do.
function growWindowAfterPaint(grow) {
  const thread = STATE.selectedThread;
  const start = STATE.visibleStartIndex;
  const end = windowEnd();
  // The first screen's frame and the next are left to the paint of what is shown.
  return afterNextPaint(2).then(() => {
    const list = elements.turnList;
    if (STATE.selectedThread !== thread || STATE.visibleStartIndex !== start || !list) return;
    if (STATE.visibleEndIndex !== null && windowEnd() !== end) return;
    traced("render:window growth after paint", () => grow(list, STATE.currentTurns));
  });
}

function dayOfTurn(turn) {
  const time = turn ? turnDisplayTime(turn) : 0;
  return time ? localDayKey(time) : null;
}

function dayOfFirstDatedTurn(turns, from, to) {
  for (let index = from; index < to; index += 1) {
    const day = dayOfTurn(turns[index]);
    if (day !== null) return day;
  }
  return null;
}

function dayOfLastDatedTurn(turns, from, to) {
  for (let index = to - 1; index >= from; index -= 1) {
    const day = dayOfTurn(turns[index]);
    if (day !== null) return day;
  }
  return null;
}

export function extendTurnWindowUpAfterPaint(start) {
  return growWindowAfterPaint((list, turns) => {
    const from = Math.max(0, start);
    const to = STATE.visibleStartIndex;
    if (from >= to || hasUnreadTurns(from, to)) return;
    const fragment = document.createDocumentFragment();
    if (from > 0) fragment.appendChild(buildShowMoreButton(from));
    const lastDay = appendTurnRange(fragment, turns, from, to, null);
    // The first dated turn shown so far opened its day; below turns of that day it does not.
    const separator = list.querySelector(":scope > .turn-date-separator");
    if (separator && lastDay !== null && lastDay === dayOfFirstDatedTurn(turns, to, windowEnd(turns))) separator.remove();
    for (const button of list.querySelectorAll(":scope > .show-more-turns:not(.show-later-turns)")) button.remove();
    const scroller = elements.threadScroll;
    const fromBottom = scroller ? scroller.scrollHeight - scroller.scrollTop : 0;
    list.insertBefore(fragment, list.firstChild);
    STATE.visibleStartIndex = from;
    if (scroller) restoreScrollTop(scroller.scrollHeight - fromBottom);
  });
}

export function extendTurnWindowAfterPaint(end) {
  return growWindowAfterPaint((list, turns) => {
    const from = windowEnd(turns);
    const to = Math.min(end, turns.length);
    if (to <= from || hasUnreadTurns(from, to)) return;
    const fragment = document.createDocumentFragment();
    appendTurnRange(fragment, turns, from, to, dayOfLastDatedTurn(turns, STATE.visibleStartIndex, from));
    appendWindowFoot(fragment, turns, to);
    for (const foot of list.querySelectorAll(":scope > .show-later-turns, :scope > [data-pending-assistant]")) foot.remove();
    list.appendChild(fragment);
    STATE.visibleEndIndex = to >= turns.length ? null : to;
    updateJumpControls();
  });
}

export function renderVisibleTurns(options = {}) {
  const { preserveScroll = false, preserveAnchor = false, scrollAnchor = null } = options;
  if (!STATE.selectedThread) return;
  const list = elements.turnList;
  if (!list) return;
  const scroller = elements.threadScroll;
  const measuring = traceStart();
  const oldHeight = scroller ? scroller.scrollHeight : 0;
  const oldTop = scroller ? scroller.scrollTop : 0;
  traceEnd("render:old height (layout)", measuring);
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  followOpenEditor(turns);
  const typing = editorFocus();
  const start = Math.min(Math.max(0, Number(STATE.visibleStartIndex) || 0), turns.length);
  STATE.visibleStartIndex = start;
  const end = Math.max(start, windowEnd(turns));
  const fragment = document.createDocumentFragment();
  if (start > 0) fragment.appendChild(buildShowMoreButton(start));
  appendTurnRange(fragment, turns, start, end, null);
  appendWindowFoot(fragment, turns, end);
  traced("render:insert", () => list.replaceChildren(fragment));
  restoreEditorFocus(typing);

  if (!preserveScroll || !scroller) {
    updateJumpControls();
  } else if (preserveAnchor) {
    restoreScrollTop(oldTop + (scroller.scrollHeight - oldHeight));
  } else if (scrollAnchor) {
    restoreScrollAnchor(scrollAnchor);
  } else {
    restoreScrollTop(oldTop);
  }
}

function renderedTurnElement(turnId) {
  const list = elements.turnList;
  if (!list) return null;
  return Array.from(list.querySelectorAll(":scope > article.turn[data-turn-id]"))
    .find((element) => element.getAttribute("data-turn-id") === String(turnId)) || null;
}

function compareTurns(a, b) {
  const timeA = Number(a.created_at) || 0;
  const timeB = Number(b.created_at) || 0;
  if (timeA !== timeB) return timeA - timeB;
  const idA = String(a.id);
  const idB = String(b.id);
  return idA < idB ? -1 : idA > idB ? 1 : 0;
}

// The window's indexes follow a turn taken out of the listing or put into it, so the window
// shows the same turns. Turns not read yet are holes and keep their places.
function removeTurnAt(turns, index) {
  turns.splice(index, 1);
  if (index < STATE.visibleStartIndex) STATE.visibleStartIndex -= 1;
  if (STATE.visibleEndIndex !== null && index < STATE.visibleEndIndex) STATE.visibleEndIndex -= 1;
}

// In listing order among the turns read at the end of the listing (a streamed turn is the
// newest, or close to it); it never moves into turns not read yet.
function insertInOrder(turns, turn) {
  let index = turns.length;
  while (index > 0 && turns[index - 1] && compareTurns(turns[index - 1], turn) > 0) index -= 1;
  turns.splice(index, 0, turn);
  if (index < STATE.visibleStartIndex) STATE.visibleStartIndex += 1;
  if (STATE.visibleEndIndex !== null && index < STATE.visibleEndIndex) STATE.visibleEndIndex += 1;
}

// The attempt a stored final reply belongs to: named by the event, else by its raw record.
function attemptOfFinalTurn(turn, attemptId) {
  if (typeof attemptId === "string" && attemptId !== "") return attemptId;
  const raw = parseTurnRawJson(turn);
  return raw && typeof raw.attemptId === "string" && raw.attemptId !== "" ? raw.attemptId : "";
}

export function upsertStreamedProviderTurn(turn, isFinal, attemptId) {
  if (!turn || turn.id === undefined || turn.id === null || turn.id === "") return;
  const thread = STATE.selectedThread;
  if (!thread || turn.thread_id !== thread.id) return;
  const scroller = elements.threadScroll;
  const oldTop = scroller ? scroller.scrollTop : 0;
  const anchor = getScrollAnchor();

  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns.slice() : [];
  const known = turns.findIndex((candidate) => candidate && candidate.id === turn.id);
  const isNew = known < 0;
  if (!isNew) removeTurnAt(turns, known);
  noteStreamedReply(turn.id, isFinal);
  if (isFinal) {
    // The partial reply streamed under the attempt's id; the stored reply replaces it, so the
    // reply never shows twice.
    const partialId = attemptOfFinalTurn(turn, attemptId);
    noteStreamedReply(partialId, true);
    const partial = partialId && partialId !== turn.id
      ? turns.findIndex((candidate) => candidate && candidate.id === partialId) : -1;
    if (partial >= 0) removeTurnAt(turns, partial);
    if (isNew) STATE.storedTurnTotal += 1;
  }
  insertInOrder(turns, turn);
  STATE.currentTurns = turns;

  const now = Date.now();
  if (!isFinal && now - (Number(STATE.lastDirectStreamRenderAt) || 0) < STREAM_RENDER_INTERVAL_MS) return;
  STATE.lastDirectStreamRenderAt = now;

  const shown = isNew ? null : renderedTurnElement(turn.id);
  const oldContent = shown ? shown.querySelector(":scope > .turn-content") : null;
  if (!isFinal && oldContent) {
    oldContent.replaceWith(buildTurnContentElement(turn));
    if (anchor) restoreScrollAnchor(anchor);
    else restoreScrollTop(oldTop);
    return;
  }
  renderVisibleTurns({ preserveScroll: true, scrollAnchor: anchor });
}
