// Moving through the transcript: earlier turns near the top, the jump buttons and the
// timestamp toggle. Until they are built, each does nothing.
import { elements } from "../../core/elements.js";
import { guarded, on } from "../../core/dom.js";

export async function toggleTimestamps() {}
export function maybeLoadOlderTurns() {}
export function updateJumpControls() {}
export function jumpToTop() {}
export function jumpToBottom() {}

export function bindTranscript() {
  on(elements.jumpTimestamps, "click", guarded("toggling timestamps", () => toggleTimestamps()));
  on(elements.threadScroll, "scroll", guarded("scrolling", () => {
    maybeLoadOlderTurns();
    updateJumpControls();
  }), { passive: true });
  on(elements.jumpToTop, "click", guarded("jumping", () => jumpToTop()));
  on(elements.jumpToBottom, "click", guarded("jumping", () => jumpToBottom()));
}
