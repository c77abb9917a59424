// The reader's place in the transcript: the scroll anchor that keeps it across re-renders, and
// the jump buttons that show when there is more above or below. Layout can settle over two
// frames, so scroll corrections are repeated on the next two.
import { elements } from "../../core/elements.js";
import { setHidden } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import { windowEnd } from "./pages.js";

const ANCHOR_MARGIN_PX = 24;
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

// Resolves once the frame being prepared now (and `frames` - 1 more) has been painted: a task
// posted from a frame's animation callback runs after its paint. A hidden page paints nothing
// and waits for nothing; frames held back for long do not hold the caller past a short while.
const PAINT_WAIT_LIMIT_MS = 100;
export function afterNextPaint(frames = 1) {
  return new Promise((resolve) => {
    if (document.visibilityState !== "visible") {
      resolve();
      return;
    }
    setTimeout(resolve, PAINT_WAIT_LIMIT_MS * frames);
    if (typeof requestAnimationFrame !== "function") return;
    const frame = (left) => requestAnimationFrame(() => (left > 1 ? frame(left - 1) : setTimeout(resolve, 0)));
    frame(frames);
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
