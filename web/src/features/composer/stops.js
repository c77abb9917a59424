// How a send ends when it is stopped: as a stop, never as a failure (no Retry, no error from its
// later deadlines), with the status line saying so and the thread synced for whatever partial
// reply the provider kept. Also the message of a failed send that cannot be retried, which goes
// back into the composer. A message that goes back never also stays in the transcript as sent:
// its turn is taken back first (withdraw_unsent_turn), and one the native side keeps (it may
// have reached the provider) does not come back.
import { invoke } from "../../core/bridge.js";
import { isStoppedTurn } from "../../core/composer-lock.js";
import { elements } from "../../core/elements.js";
import { resizeComposerInput } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { openThreadId, setProviderStatus, setThreadHint } from "../../core/status.js";
import { formatServiceName, isBlank, isProviderBackedThread, parseTurnRawJson } from "../../core/text.js";
import { loadThreads } from "../threads/rows.js";
import { loadSelectedThreadTurnsWithScroll } from "../threads/selection.js";
import { forgetFailedTurn } from "../transcript/render.js";
import { readWholeTurn } from "../transcript/pages.js";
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

// Ends a send as stopped. Before its message went out the typed text and files come back into
// the composer, its turn taken back; after (or when the native side cannot rule that out), the
// thread is synced a few times for the partial reply the provider kept.
// `wentOut`: the Stop's own answer that the provider had the message.
export async function endSendAsStopped(record, { wentOut = false } = {}) {
  noteStoppedSend(record);
  let accepted = Boolean(record && record.accepted) || wentOut === true;
  const threadId = record ? record.threadId : openThreadId();
  const input = elements.composerInput;
  const provider = formatServiceName(record && record.service);
  setComposerSending(false);
  // A turn the native side keeps may have reached the provider: it ends as one that went out.
  if (!accepted && record) accepted = !(await giveBackUnsent(record, messageOfRecord(record)));
  setThreadHint(threadId, accepted
    ? `Generation stopped. Sync the thread if ${provider} saved a partial reply.`
    : `Send stopped before ${provider} accepted it. Edit and send when ready.`);
  setProviderStatus("connected", accepted
    ? `Generation stopped in ${provider}.`
    : `Send stopped before ${provider} accepted it.`);
  if (record && isProviderBackedThread(threadOf(threadId))) schedulePostSendConfirmation(threadId, record.attemptId);
  if (openThreadId() === threadId && input) input.focus();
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

// What a send's record gives back to the composer: the text as typed and the tray's files;
// null when there is neither.
function messageOfRecord(record) {
  if (!record) return null;
  const text = isBlank(record.typedText) ? "" : record.typedText;
  const attachments = Array.isArray(record.trayAttachments) ? record.trayAttachments : [];
  return text === "" && attachments.length === 0 ? null : { text, attachments };
}

// What a stored user turn gives back: its text and files.
function messageOfTurn(turn) {
  const raw = parseTurnRawJson(turn);
  const text = raw && typeof raw.text === "string" ? raw.text : "";
  const attachments = (raw && Array.isArray(raw.attachments) ? raw.attachments : [])
    .filter((item) => item && typeof item.dataUrl === "string" && item.dataUrl !== "")
    .map((item) => ({
      name: typeof item.name === "string" && item.name !== "" ? item.name : "attachment",
      mimeType: typeof item.mimeType === "string" && item.mimeType !== "" ? item.mimeType : "application/octet-stream",
      size: item.dataUrl.length,
      dataUrl: item.dataUrl,
    }));
  return isBlank(text) && attachments.length === 0 ? null : { text: isBlank(text) ? "" : text, attachments };
}

// Turn id to the promise of its taking back: the failure of a send and the thread's next
// listing may both come to one turn; it is taken back and its message given back once.
const takingBack = new Map();

// Takes the turn of a send whose message never went out back from the store and gives its
// message back to the composer (a message of context files alone has nothing for the composer:
// its files come back with the transition's stash). True when it did; false when the native side
// kept the turn (then nothing is given back: the turn stands as it is).
function giveBackUnsent(record, message) {
  if (!record) return Promise.resolve(false);
  const turnId = record.localUserTurnId;
  if (!turnId) {
    if (message) {
      holdReturnedText(record.threadId, message);
      applyReturnedText();
    }
    return Promise.resolve(true);
  }
  if (takingBack.has(turnId)) return takingBack.get(turnId);
  const taking = (async () => {
    try {
      await invoke("withdraw_unsent_turn", { threadId: record.threadId, turnId });
    } catch (error) {
      console.warn("[Orvanel] the unsent message stays in the transcript:", error);
      return false;
    }
    forgetFailedTurn(turnId);
    // The message is held for the composer while the transcript is read again, so that it shows
    // there only once the transcript no longer shows it as sent (and no older failure takes its
    // place in the composer meanwhile).
    if (message) holdReturnedText(record.threadId, message);
    if (openThreadId() === record.threadId) {
      try {
        await loadSelectedThreadTurnsWithScroll("preserve");
      } catch (error) {
        console.warn("[Orvanel] reading the turns after taking a message back failed:", error);
      }
    }
    if (message) applyReturnedText();
    // Taking the message back gave the thread its own time back: the list shows that.
    try {
      await loadThreads();
    } catch (error) {
      console.warn("[Orvanel] reloading the thread list failed:", error);
    }
    return true;
  })();
  takingBack.set(turnId, taking);
  taking.finally(() => takingBack.delete(turnId));
  return taking;
}

function holdReturnedText(threadId, message) {
  STATE.returnedTextByThread.set(threadId, { text: message.text, attachments: message.attachments });
}

// A failed send of a thread with no provider conversation cannot be retried (there is nothing to
// check the message against): its turn is taken back and its text and files go back into the
// composer. True when they did; false for a thread that retries, and when the native side keeps
// the turn. Whether the thread could retry was known when the send began; its record may have
// left the list.
export async function returnFailedText(record) {
  if (!record) return false;
  const thread = threadOf(record.threadId);
  if (thread ? isProviderBackedThread(thread) : record.providerBacked !== false) return false;
  return giveBackUnsent(record, messageOfRecord(record));
}

// The newest failed turn a thread without a provider conversation lists when it opens (a send
// cut off by the end of Orvanel, a failure whose answer this page never heard) goes back to the
// composer the same way, and so does a send this page stopped after its press that the store
// now lists failed (a sync found the provider never had it); one the native side keeps stays
// marked failed. The composer holds one message: only an empty one takes it, so older failures
// and what the user typed stay as they are.
async function takeBackListedFailure(thread, turns) {
  if (!thread || !Array.isArray(turns)) return;
  const backed = isProviderBackedThread(thread);
  const input = elements.composerInput;
  if (openThreadId() !== thread.id || !input || input.value !== "" || STATE.pendingAttachments.length > 0 ||
      STATE.returnedTextByThread.has(thread.id) || STATE.providerSendInFlight) return;
  const failed = turns.filter((turn) => turn && turn.role === "user" && STATE.failedTurnIds.has(turn.id) &&
    (!backed || isStoppedTurn(turn.id)));
  let newest = failed[failed.length - 1];
  if (!newest) return;
  try {
    newest = await readWholeTurn(newest);
  } catch (error) {
    console.warn("[Orvanel] the failed message could not be read whole; it stays marked failed:", error);
    return;
  }
  const message = messageOfTurn(newest);
  if (!message) return;
  if (await giveBackUnsent({ threadId: thread.id, localUserTurnId: newest.id }, message) &&
      openThreadId() === thread.id) {
    setThreadHint(thread.id, "This message never went out, so it is back in the composer: send it again when ready.");
  }
}

answerSignal("return-text", () => applyReturnedText());
answerSignal("take-back-unsent", (thread, turns) => takeBackListedFailure(thread, turns));
