// The composer: submitting by button or Enter, pasting screenshots and picking files. Its lock
// while a send runs is lock.js.
import { lockedByAnotherThread } from "../../core/composer-lock.js";
import { elements } from "../../core/elements.js";
import { invokeQuietly, attempt } from "../../core/bridge.js";
import { guarded, isComposingKey, on, resizeComposerInput } from "../../core/dom.js";
import { STATE, activeProviderLabel } from "../../core/state.js";
import { setHint } from "../../core/status.js";
import { errorMessage, errorText, isBlank } from "../../core/text.js";
import { addPendingFiles, renderAttachmentTray } from "./attachments.js";
import { setComposerSending, showLockedElsewhereHint } from "./lock.js";
import { isSendBeingPrepared, sendMessage, stopProviderSend } from "./send.js";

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

export const IDLE_CHECK_MS = 250;
let reloadAsked = false;

// The store changed under what this page read at start (a restore, or start-up's repair): the
// page starts again on it, but never while a send is being prepared or on its way, whose
// message would be stored and then never sent.
export function reloadWhenIdle(reload = () => window.location.reload()) {
  if (reloadAsked) return;
  reloadAsked = true;
  const tryNow = () => {
    if (isSendBeingPrepared() || STATE.providerSendInFlight) {
      setTimeout(tryNow, IDLE_CHECK_MS);
      return;
    }
    reload();
  };
  tryNow();
}

async function handleComposerSubmit(event) {
  if (event) event.preventDefault();
  // Another thread's reply is neither stopped nor joined by a second send from here.
  if (lockedByAnotherThread()) {
    showLockedElsewhereHint();
    invokeQuietly("debug_log", { message: "[composer] not sent: a reply is still coming in another thread" });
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
    setHint(errorMessage(error) || `Message send failed before reaching ${activeProviderLabel()}.`);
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
    resizeComposerInput();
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
  window.__orvanelReloadWhenIdle = () => reloadWhenIdle();
}
