// The composer: submitting by button or Enter, pasting screenshots, picking files, and locking
// the box while a send runs.
import { elements } from "../../core/elements.js";
import { invokeQuietly, attempt } from "../../core/bridge.js";
import { guarded, isComposingKey, on, resizeComposerInput } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import { errorMessage, errorText, isBlank } from "../../core/text.js";
import { giveBackTransitionStash } from "../transitions/stash.js";
import { renderVisibleTurns } from "../transcript/render.js";
import { addPendingFiles, renderAttachmentTray } from "./attachments.js";
import { isSendBeingPrepared, sendMessage, stopProviderSend } from "./send.js";
import { openThreadId, readableStatusText, renderPendingAssistantIfNeeded } from "../../core/status.js";

claimState({
  // The open thread takes no message of its own (read-only, not synced yet, import incomplete).
  openThreadClosed: false,
  // The edit of a sent message whose provider road is under way: {threadId, turnId, oldText,
  // submitted}; it holds the composer's lock while no send record does.
  providerEdit: null,
});

export function setHint(text) {
  if (elements.composerHint) elements.composerHint.textContent = readableStatusText(text);
}

// The thread whose send (or edit) holds the composer; null while nothing does or the lock has
// no thread.
export function composerLockThreadId() {
  if (!STATE.providerSendInFlight) return null;
  if (STATE.providerBridge) return STATE.providerBridge.threadId || null;
  return STATE.providerEdit ? STATE.providerEdit.threadId || null : null;
}

// True while a send or edit of another thread than the open one holds the composer: the open
// thread's composer may be written in but neither sends nor stops.
export function lockedByAnotherThread() {
  const owner = composerLockThreadId();
  return owner !== null && owner !== openThreadId();
}

// A hint about one send or edit: shown only while its thread is open (or it names none).
export function setThreadHint(threadId, text) {
  if (!threadId || threadId === openThreadId()) setHint(text);
}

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

// After a failed send the message and its attachments come back, but never over what the user
// typed or attached while it ran.
function restoreAfterFailedSend(message, attachments) {
  const input = elements.composerInput;
  const addedMeanwhile = STATE.pendingAttachments.filter((item) => !attachments.includes(item));
  STATE.pendingAttachments = attachments.concat(addedMeanwhile);
  try {
    renderAttachmentTray();
  } catch (renderError) {
    console.error("[Orvanel] showing the attachments failed:", renderError);
  }
  if (input && input.value === "") input.value = message;
  resizeComposerInput();
}

async function handleComposerSubmit(event) {
  if (event) event.preventDefault();
  // Another thread's reply is neither stopped nor joined by a second send from here.
  if (lockedByAnotherThread()) {
    showLockedElsewhereHint();
    return;
  }
  if (STATE.providerSendInFlight) {
    try {
      await stopProviderSend();
    } catch (error) {
      console.error("[Orvanel] stopping the send failed:", error);
    }
    return;
  }
  // A send still being prepared (session check, storing the turn) has the text and tray already.
  if (!STATE.selectedThread || isSendBeingPrepared()) return;
  const input = elements.composerInput;
  const message = input ? input.value : "";
  if (isBlank(message) && STATE.pendingAttachments.length === 0) return;
  const attachments = STATE.pendingAttachments.slice();
  if (input) input.value = "";
  resizeComposerInput();
  try {
    await sendMessage(message);
  } catch (error) {
    const detail = (error && (error.stack || error.message)) || errorText(error);
    invokeQuietly("debug_log", { message: `[sendMessage] THREW: ${detail}` });
    try {
      setComposerSending(false);
    } catch (unlockError) {
      console.error("[Orvanel] unlocking the composer failed:", unlockError);
    }
    restoreAfterFailedSend(message, attachments);
    setHint(errorMessage(error) || "Message send failed before reaching ChatGPT.");
  }
}

function handleComposerKeydown(event) {
  if (event.key !== "Enter" || event.shiftKey || isComposingKey(event)) return;
  event.preventDefault();
  const form = elements.composerForm;
  if (!form) return;
  if (typeof form.requestSubmit === "function") form.requestSubmit();
  else form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
}

function handleComposerPaste(event) {
  const data = event.clipboardData;
  const files = data && data.files ? Array.from(data.files) : [];
  const images = files.filter((file) => file && typeof file.type === "string" && file.type.startsWith("image/"));
  if (images.length === 0) {
    window.requestAnimationFrame(() => resizeComposerInput());
    return;
  }
  event.preventDefault();
  attempt(() => addPendingFiles(images))
    .catch((error) => setHint(errorText(error)));
}

async function handleComposerFilesPicked() {
  const picker = elements.composerFileInput;
  const files = Array.from((picker && picker.files) || []);
  try {
    await addPendingFiles(files);
    const count = STATE.pendingAttachments.length;
    setHint(`${count} ${count === 1 ? "attachment" : "attachments"} ready to send.`);
  } catch (error) {
    setHint(errorText(error));
  } finally {
    if (picker) picker.value = "";
  }
}

export function bindComposer() {
  on(elements.composerAttach, "click", () => {
    if (elements.composerFileInput) elements.composerFileInput.click();
  });
  on(elements.composerFileInput, "change", guarded("attaching files", () => handleComposerFilesPicked()));
  on(elements.composerInput, "keydown", handleComposerKeydown);
  on(elements.composerInput, "input", () => resizeComposerInput());
  on(elements.composerInput, "paste", handleComposerPaste);
  on(elements.composerForm, "submit", handleComposerSubmit);
}
