// Moving through the transcript: earlier and later turns near the edges, the jump buttons and
// the timestamp toggle. Where the reader is kept across re-renders is scroll.js.
import { INITIAL_TURN_COUNT, SHOW_TIMESTAMPS_KEY } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { getPreference, savePreference } from "../../core/bridge.js";
import { guarded, on } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import {
  OPENING_TURN_READ, TURN_MARGIN, extendTurnWindowAfterPaint, moveTurnWindow, showEarlierTurns, showLaterTurns, windowMoveInFlight,
} from "./render.js";
import { windowEnd } from "./pages.js";
import { restoreScrollTop, updateJumpControls } from "./scroll.js";

const LOAD_OLDER_WITHIN_PX = 120;
const LOAD_LATER_WITHIN_PX = 120;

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

// The top of the thread: its first turns and a margin, not every turn. The turns of the first
// screen are painted first, the margin below them right after.
export function jumpToTop() {
  const thread = STATE.selectedThread;
  if (!thread) return null;
  const length = STATE.currentTurns.length;
  const end = INITIAL_TURN_COUNT >= length ? null : INITIAL_TURN_COUNT;
  const shown = () => {
    if (STATE.selectedThread !== thread) return null;
    restoreScrollTop(0);
    return extendTurnWindowAfterPaint(OPENING_TURN_READ);
  };
  const moved = moveTurnWindow(0, end, () => ({}), [0, Math.min(length, OPENING_TURN_READ + TURN_MARGIN)]);
  return moved ? moved.then(shown) : shown();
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
