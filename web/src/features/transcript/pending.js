// The pending reply's bubble at the foot of the transcript while the open thread's send runs,
// labelled with the send's progress word.
import { elements } from "../../core/elements.js";
import { STATE } from "../../core/state.js";
import { pendingReplyLabel } from "../../core/status.js";

export function sendInFlightOnOpenThread() {
  const bridge = STATE.providerBridge;
  return Boolean(STATE.providerSendInFlight && bridge && STATE.selectedThread &&
    bridge.threadId === STATE.selectedThread.id);
}

// The reply of the send in flight is on the page (streaming or stored): no bubble then says it
// is still to come.
function replyShownForSend(bridge) {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  return turns.some((turn) => turn && turn.role === "assistant" && (turn.id === bridge.attemptId || turn.attempt_id === bridge.attemptId));
}

// The bubble stands at the foot while the open thread's send waits for its reply.
export function pendingBubbleWanted() {
  return sendInFlightOnOpenThread() && !replyShownForSend(STATE.providerBridge);
}

export function buildPendingAssistantBubble() {
  const bubble = document.createElement("article");
  bubble.className = "turn turn-assistant turn-pending";
  bubble.setAttribute("data-pending-assistant", "true");
  const dots = document.createElement("span");
  dots.className = "thinking-dots";
  for (let i = 0; i < 3; i += 1) dots.appendChild(document.createElement("span"));
  const label = document.createElement("span");
  label.className = "turn-pending-label";
  label.textContent = pendingReplyLabel();
  bubble.append(dots, label);
  return bubble;
}

export function renderPendingAssistantIfNeeded() {
  const list = elements.turnList;
  if (!list) return;
  const scroller = elements.threadScroll;
  const top = scroller ? scroller.scrollTop : 0;
  list.querySelectorAll("[data-pending-assistant]").forEach((bubble) => bubble.remove());
  if (pendingBubbleWanted()) list.appendChild(buildPendingAssistantBubble());
  if (scroller && scroller.scrollTop !== top) scroller.scrollTop = top;
}
