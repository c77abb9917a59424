// The composer's lock: the send or edit in flight that holds it and whose thread that is, the
// controls drawn from it, and the open thread that takes no message of its own.
import { composerLockThreadId, lockedByAnotherThread } from "../../core/composer-lock.js";
import { elements } from "../../core/elements.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { setHint } from "../../core/status.js";
import { giveBackTransitionStash } from "../transitions/stash.js";
import { renderVisibleTurns } from "../transcript/render.js";
import { renderPendingAssistantIfNeeded } from "../transcript/pending.js";

claimState({
  // The open thread takes no message of its own (read-only, not synced yet, import incomplete).
  openThreadClosed: false,
});

function lockThreadTitle() {
  const owner = composerLockThreadId();
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === owner);
  return thread && typeof thread.title === "string" && thread.title.trim() !== "" ? thread.title.trim() : "another thread";
}

let elsewhereHint = null;

// Says in the open thread's composer that the reply it waits for is another thread's.
export function showLockedElsewhereHint() {
  elsewhereHint = `A reply is still coming in "${lockThreadTitle()}". You can send here once it is in.`;
  setHint(elsewhereHint);
}

// The composer's controls from the state: the thread's own lock, the send or edit in flight and
// whose thread that is. The Stop button shows only in the thread whose reply it stops.
export function renderComposerControls() {
  const inFlight = Boolean(STATE.providerSendInFlight);
  const here = inFlight && !lockedByAnotherThread();
  const closed = Boolean(STATE.openThreadClosed);
  if (elements.composerInput) elements.composerInput.disabled = here || closed;
  if (elements.composerAttach) elements.composerAttach.disabled = here || closed;
  if (elements.composerSend) {
    elements.composerSend.disabled = here ? false : closed || inFlight;
    elements.composerSend.textContent = here ? "■" : "↑";
    elements.composerSend.setAttribute("aria-label", here ? "Stop generating" : "Send message");
    elements.composerSend.classList.toggle("is-stopping", here);
  }
}

// Set when a thread is opened or found unable to take a message.
export function setOpenThreadClosed(closed) {
  STATE.openThreadClosed = Boolean(closed);
  renderComposerControls();
}

// Locks the composer for a send (the send button becomes Stop) or unlocks it; unlocking ends
// the send record and its two timers, and a transition send that ends before the provider took
// it up gives its context files back to the thread's next send. A lock that starts or ends
// re-renders the transcript: its Edit and Retry controls are offered only while nothing runs.
export function setComposerSending(isSending) {
  const changed = STATE.providerSendInFlight !== Boolean(isSending);
  const elsewhere = lockedByAnotherThread();
  STATE.providerSendInFlight = Boolean(isSending);
  STATE.stoppingProviderSend = false;
  const ended = isSending ? null : STATE.providerBridge;
  if (!isSending) {
    STATE.providerBridge = null;
    STATE.providerBridgeStatus = "";
    clearTimeout(STATE.providerBridgeFailureNoticeTimer);
    STATE.providerBridgeFailureNoticeTimer = null;
    clearTimeout(STATE.providerBridgeWatchdog);
    STATE.providerBridgeWatchdog = null;
    giveBackTransitionStash(ended);
    if (elsewhere && elements.composerHint && elements.composerHint.textContent === elsewhereHint) {
      setHint("The other reply is in. You can send here now.");
    }
  }
  renderComposerControls();
  if (changed) renderVisibleTurns({ preserveScroll: true });
  else renderPendingAssistantIfNeeded();
}

answerSignal("close-composer", (closed) => setOpenThreadClosed(closed));
answerSignal("show-locked-elsewhere", () => showLockedElsewhereHint());
