// How a send ends when it is stopped: as a stop, never as a failure (no Retry, no error from its
// later deadlines), with the status line saying so and the thread synced for whatever partial
// reply the provider kept. Also the message of a failed send that cannot be retried, which goes
// back into the composer.
import { elements } from "../../core/elements.js";
import { resizeComposerInput } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { openThreadId, setProviderStatus, setThreadHint } from "../../core/status.js";
import { formatServiceName, isBlank, isProviderBackedThread } from "../../core/text.js";
import { setComposerSending } from "./lock.js";
import { schedulePostSendConfirmation } from "./confirmations.js";
import { makeAttachmentId, renderAttachmentTray } from "./attachments.js";

const STOPPED_SENDS_KEPT = 50;

claimState({
  // Messages of failed sends that had no provider conversation to retry in, by thread id:
  // {text, attachments}.
  returnedTextByThread: new Map(),
});

export function isStoppedAttempt(attemptId) {
  return typeof attemptId === "string" && attemptId !== "" && STATE.stoppedSends.has(attemptId);
}

function noteStoppedSend(record) {
  if (!record || !record.attemptId) return;
  STATE.stoppedSends.set(record.attemptId, { threadId: record.threadId, turnId: record.localUserTurnId || null });
  if (STATE.stoppedSends.size > STOPPED_SENDS_KEPT) {
    STATE.stoppedSends.delete(STATE.stoppedSends.keys().next().value);
  }
}

function threadOf(threadId) {
  return STATE.threads.find((thread) => thread && thread.id === threadId) ||
    (STATE.selectedThread && STATE.selectedThread.id === threadId ? STATE.selectedThread : null);
}

// Ends a send as stopped. Before its message went out the typed text comes back into the
// composer; after, the thread is synced a few times for the partial reply the provider kept.
// `wentOut`: the Stop's own answer that the provider had the message.
export function endSendAsStopped(record, { wentOut = false } = {}) {
  noteStoppedSend(record);
  const accepted = Boolean(record && record.accepted) || wentOut === true;
  const threadId = record ? record.threadId : openThreadId();
  const here = openThreadId() === threadId;
  const input = elements.composerInput;
  const provider = formatServiceName(record && record.service);
  if (!accepted) {
    if (here && input && record && typeof record.typedText === "string") {
      input.value = record.typedText;
      resizeComposerInput();
    }
    setThreadHint(threadId, `Send stopped before ${provider} accepted it. Edit and send when ready.`);
  } else {
    setThreadHint(threadId, `Generation stopped. Sync the thread if ${provider} saved a partial reply.`);
  }
  setComposerSending(false);
  setProviderStatus("connected", accepted
    ? `Generation stopped in ${provider}.`
    : `Send stopped before ${provider} accepted it.`);
  if (record && isProviderBackedThread(threadOf(threadId))) schedulePostSendConfirmation(threadId, record.attemptId);
  if (here && input) input.focus();
}

// The open thread's message that came back from a failed send: its text into an empty composer,
// its files into an empty tray.
export function applyReturnedText() {
  const threadId = openThreadId();
  const returned = STATE.returnedTextByThread.get(threadId);
  const input = elements.composerInput;
  if (returned === undefined || !input) return false;
  const textFits = returned.text === "" || input.value === "";
  const filesFit = returned.attachments.length === 0 || STATE.pendingAttachments.length === 0;
  if (!textFits || !filesFit) return false;
  STATE.returnedTextByThread.delete(threadId);
  if (returned.text !== "") {
    input.value = returned.text;
    resizeComposerInput();
  }
  if (returned.attachments.length > 0) {
    STATE.pendingAttachments = returned.attachments.map((item) => ({ ...item, id: makeAttachmentId() }));
    renderAttachmentTray();
  }
  return true;
}

// A failed send of a thread with no provider conversation cannot be retried (there is nothing to
// check the message against): its text and files go back into the composer. True when they did.
// Whether the thread could retry was known when the send began; its record may have left the list.
export function returnFailedText(record) {
  if (!record) return false;
  const text = isBlank(record.typedText) ? "" : record.typedText;
  const attachments = Array.isArray(record.trayAttachments) ? record.trayAttachments : [];
  if (text === "" && attachments.length === 0) return false;
  const thread = threadOf(record.threadId);
  if (thread ? isProviderBackedThread(thread) : record.providerBacked !== false) return false;
  STATE.returnedTextByThread.set(record.threadId, { text, attachments });
  applyReturnedText();
  return true;
}

answerSignal("return-text", () => applyReturnedText());
