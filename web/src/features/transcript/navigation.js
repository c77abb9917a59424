// Moving through the transcript: the scroll anchor that keeps the reader's place across
// re-renders, earlier turns near the top, the jump buttons and the timestamp toggle. Layout can
// settle over two frames, so scroll corrections are repeated on the next two.
import { INITIAL_TURN_COUNT, SHOW_TIMESTAMPS_KEY } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { getPreference, savePreference } from "../../core/bridge.js";
import { guarded, on, setHidden } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import {
  OPENING_TURN_READ, TURN_MARGIN, moveTurnWindow, showEarlierTurns, showLaterTurns, windowEnd,
  windowMoveInFlight,
} from "./render.js";

const ANCHOR_MARGIN_PX = 24;
const LOAD_OLDER_WITHIN_PX = 120;
const LOAD_LATER_WITHIN_PX = 120;
const TOP_BUTTON_FROM_PX = 80;
const BOTTOM_BUTTON_FROM_PX = 120;

function renderedTurns() {
  const list = elements.turnList;
  return list ? Array.from(list.querySelectorAll(":scope > article.turn[data-turn-id]")) : [];
}

export function getScrollAnchor() {
  const scroller = elements.threadScroll;
  if (!scroller) return null;
  const box = scroller.getBoundingClientRect();
  for (const element of renderedTurns()) {
    const rect = element.getBoundingClientRect();
    if (rect.bottom > box.top + ANCHOR_MARGIN_PX && rect.top < box.bottom - ANCHOR_MARGIN_PX) {
      return { turnId: element.getAttribute("data-turn-id"), offset: rect.top - box.top };
    }
  }
  return null;
}

function onTwoFrames(step, done) {
  requestAnimationFrame(() => {
    step();
    requestAnimationFrame(() => {
      step();
      if (done) done();
    });
  });
}

export function restoreScrollAnchor(anchor) {
  const scroller = elements.threadScroll;
  const element = anchor && scroller
    ? renderedTurns().find((candidate) => candidate.getAttribute("data-turn-id") === String(anchor.turnId))
    : null;
  if (!element) {
    updateJumpControls();
    return;
  }
  const settle = () => {
    if (!element.isConnected) return;
    const shift = element.getBoundingClientRect().top - scroller.getBoundingClientRect().top - anchor.offset;
    if (shift) scroller.scrollTop += shift;
  };
  onTwoFrames(settle, updateJumpControls);
}

export function restoreScrollTop(offset) {
  const scroller = elements.threadScroll;
  if (!scroller) {
    updateJumpControls();
    return;
  }
  const top = Math.max(0, Number(offset) || 0);
  const apply = () => {
    scroller.scrollTop = top;
  };
  apply();
  onTwoFrames(apply, updateJumpControls);
}

export function updateJumpControls() {
  const scroller = elements.threadScroll;
  if (!scroller) return;
  const top = scroller.scrollTop;
  const maxTop = scroller.scrollHeight - scroller.clientHeight;
  setHidden(elements.jumpToTop, top < TOP_BUTTON_FROM_PX);
  // Turns below the window are further down than any offset shows.
  const below = Boolean(STATE.selectedThread) && windowEnd() < STATE.currentTurns.length;
  setHidden(elements.jumpToBottom, !below && maxTop - top < BOTTOM_BUTTON_FROM_PX);
}

export function maybeLoadOlderTurns() {
  const scroller = elements.threadScroll;
  if (!STATE.selectedThread || !scroller || windowMoveInFlight()) return;
  if (STATE.visibleStartIndex > 0 && scroller.scrollTop <= LOAD_OLDER_WITHIN_PX) {
    showEarlierTurns();
    return;
  }
  const maxTop = scroller.scrollHeight - scroller.clientHeight;
  if (windowEnd() < STATE.currentTurns.length && maxTop - scroller.scrollTop <= LOAD_LATER_WITHIN_PX) {
    showLaterTurns();
  }
}

// The top of the thread: its first turns and a margin, not every turn.
export function jumpToTop() {
  if (!STATE.selectedThread) return null;
  const length = STATE.currentTurns.length;
  const end = OPENING_TURN_READ >= length ? null : OPENING_TURN_READ;
  const moved = moveTurnWindow(0, end, () => ({}), [0, Math.min(length, OPENING_TURN_READ + TURN_MARGIN)]);
  if (!moved) return restoreScrollTop(0);
  return moved.then(() => {
    if (STATE.selectedThread) restoreScrollTop(0);
  });
}

export function jumpToBottom() {
  if (!STATE.selectedThread) return null;
  const length = STATE.currentTurns.length;
  const start = Math.max(0, length - INITIAL_TURN_COUNT);
  const place = () => {
    const scroller = elements.threadScroll;
    restoreScrollTop(scroller ? scroller.scrollHeight : 0);
  };
  const moved = moveTurnWindow(start, null, () => ({}), [Math.max(0, start - TURN_MARGIN), length]);
  if (!moved) return place();
  return moved.then(() => {
    if (STATE.selectedThread) place();
  });
}

function showTimestamps(shown) {
  if (elements.turnList) elements.turnList.classList.toggle("show-timestamps", shown);
  if (elements.jumpTimestamps) elements.jumpTimestamps.classList.toggle("jump-button-active", shown);
}

export async function toggleTimestamps() {
  const shown = !(elements.turnList && elements.turnList.classList.contains("show-timestamps"));
  showTimestamps(shown);
  await savePreference(SHOW_TIMESTAMPS_KEY, shown ? "1" : "");
}

export async function restoreTimestampPreference() {
  showTimestamps((await getPreference(SHOW_TIMESTAMPS_KEY)) === "1");
}

export function bindTranscript() {
  on(elements.jumpTimestamps, "click", guarded("toggling timestamps", () => toggleTimestamps()));
  on(elements.threadScroll, "scroll", guarded("scrolling", () => {
    maybeLoadOlderTurns();
    updateJumpControls();
  }), { passive: true });
  on(elements.jumpToTop, "click", guarded("jumping", () => jumpToTop()));
  on(elements.jumpToBottom, "click", guarded("jumping", () => jumpToBottom()));
  guarded("reading the timestamp preference", () => restoreTimestampPreference())();
}
