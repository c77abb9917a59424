// Sending a message through the provider: the send sequence, the wait for the stored reply,
// Stop, and the guarded Retry of a failed message. One send runs at a time in the whole
// workspace; every later step re-checks that the send it belongs to is still the one in flight.
import { lockedByAnotherThread } from "../../core/composer-lock.js";
import { LONG_MESSAGE_ATTACH_THRESHOLD } from "../../core/constants.js";
import { nextSyncAskNumber, syncAskStarted, waitForProviderRefreshResult } from "../../core/sync-outcome.js";
import { attempt, invoke, invokeQuietly } from "../../core/bridge.js";
import { answerSignal, signal } from "../../core/signals.js";
import { STATE, activeProviderLabel, claimState } from "../../core/state.js";
import { refusedSendNotice } from "../../core/reachability.js";
import {
  openThreadId, setBridgeHealth, setHint, setProviderStatus, setThreadHint,
} from "../../core/status.js";
import {
  errorText, formatServiceName, isBlank, isProviderBackedThread, parseTurnRawJson,
} from "../../core/text.js";
import { loadSelectedThreadTurnsWithScroll, reopenKeepingScroll } from "../threads/selection.js";
import { loadThreads } from "../threads/rows.js";
import { isDefaultThreadTitle, maybeAutoTitleThread } from "../threads/titles.js";
import { forgetFailedTurn, renderVisibleTurns } from "../transcript/render.js";
import { renderPendingAssistantIfNeeded } from "../transcript/pending.js";
import { isCutTurn, readTurnsAfter, readWholeTurn } from "../transcript/pages.js";
import { textToDataUrl } from "../memory/bundles.js";
import { checkSessionTransition } from "../transitions/transitions.js";
import {
  restoreTransitionStash, takeTransitionStash, transitionStashDelivered,
} from "../transitions/stash.js";
import { setComposerSending } from "./lock.js";
import { markSendTurnFailed } from "./reports.js";
import { endSendAsStopped, isStoppedAttempt } from "./stops.js";
import { makeAttachmentId, renderAttachmentTray } from "./attachments.js";

export const ACCEPT_WAIT_MS = 45000;
export const REPLY_POLL_INTERVAL_MS = 600;
export const REPLY_POLL_LIMIT_MS = 190000;

// The send in flight names its own provider.
const stillReplying = () => `${activeProviderLabel()} is still replying. Stop the current send before starting another.`;
const ATTACHMENT_ONLY_MESSAGE = "Please review the attached file.";
const LONG_MESSAGE_FILE_NAME = "full_message.txt";
const LONG_MESSAGE_POINTER =
  "My message was too long for the chat box, so it is attached as full_message.txt. Please read that file now and treat its contents as this message, responding to it directly.";
const PLAN_INSTRUCTION =
  "Begin your reply with a fenced ```plan code block containing an updated project plan (sections: Decided / Done / Remaining) based on the attached context and this message. ";
const NOTHING_RETRIED_CHECK = "Orvanel could not start the required provider check. Nothing was retried.";
const NOTHING_RETRIED_VERIFY = "Orvanel could not verify the current provider conversation. Nothing was retried.";
const CONVERSATION_CHANGED = "The selected conversation changed. Nothing was retried.";

claimState({
  providerBridgeStatus: "",
  providerBridgeWatchdog: null,
  providerBridgeFailureNoticeTimer: null,
  stoppingProviderSend: false,
  // Turns whose last Retry was refused, turn id to the reason its control shows.
  retryRefusedByTurn: new Map(),
});

// The send taken on and not yet holding the composer lock: a second send in that time would
// carry the same text and tray again. From the lock on, the lock guards; once the lock ends
// (the reply may be in before the send command answers) the next Enter is a new send.
let preparingSend = null;

export function isSendBeingPrepared() {
  return preparingSend !== null;
}

// "bridge_attempt_", the epoch milliseconds, "_" and six base-36 characters of a random fraction.
export function makeBridgeAttemptId() {
  return `bridge_attempt_${Date.now()}_${Math.random().toString(36).slice(2, 8)}`;
}

function logSendLine(message) {
  invokeQuietly("debug_log", { message });
}

function pauseFor(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function threadRecordById(threadId) {
  return STATE.threads.find((thread) => thread && thread.id === threadId) ||
    (STATE.selectedThread && STATE.selectedThread.id === threadId ? STATE.selectedThread : null);
}

function trayItemForSend(item) {
  const { id: _id, ...rest } = item;
  return rest;
}

// A Retry of a transition send's turn puts that turn's files in the tray again, the context
// files among them; the stash carries those once already.
function isSameFile(a, b) {
  return Boolean(a && b) && a.name === b.name && a.dataUrl === b.dataUrl;
}

function transitionMessage(stash, message) {
  const names = stash.attachments.map((item) => item && item.name).join(", ");
  return `The attached files (${names}) contain context from our prior conversation session. ` +
    "Please read them carefully before responding. " +
    (stash.planUpdate ? PLAN_INSTRUCTION : "") + "\n\n" + message;
}

// A failed rename must neither stop this send nor make the user send it again.
async function autoTitleQuietly(thread, source) {
  try {
    await maybeAutoTitleThread(thread, source);
  } catch (error) {
    console.warn("[Orvanel] automatic title failed; the send goes on:", error);
  }
}

function startAcceptTimer(record) {
  clearTimeout(STATE.providerBridgeWatchdog);
  STATE.providerBridgeWatchdog = setTimeout(() => {
    if (!STATE.providerSendInFlight || STATE.providerBridge !== record || record.accepted) return;
    const provider = activeProviderLabel();
    setThreadHint(record.threadId, STATE.providerBridgeStatus === "navigating"
      ? `Still opening the ${provider} thread...`
      : `Still waiting for ${provider} to accept the prompt...`);
  }, ACCEPT_WAIT_MS);
}

export async function sendMessage(message) {
  if (STATE.providerSendInFlight || isSendBeingPrepared()) {
    setHint(stillReplying());
    return;
  }
  const thread = STATE.selectedThread;
  const typed = typeof message === "string" ? message : "";
  if (!thread || (isBlank(typed) && STATE.pendingAttachments.length === 0)) return;
  const taken = {};
  preparingSend = taken;
  STATE.sendBeingPrepared = true;
  const locked = () => {
    if (preparingSend !== taken) return;
    preparingSend = null;
    STATE.sendBeingPrepared = false;
    // A send that never took the lock offers its turn's controls again.
    if (!STATE.providerSendInFlight) renderVisibleTurns({ preserveScroll: true });
  };
  try {
    await runSendSequence(thread, typed, locked);
  } finally {
    locked();
  }
}

async function runSendSequence(startThread, typed, locked) {
  const threadId = startThread.id;
  try {
    await checkSessionTransition(threadId);
  } catch (error) {
    console.warn("[Orvanel] session threshold check failed, proceeding normally", error);
  }
  const thread = threadRecordById(threadId) || startThread;
  const service = thread.service;
  const hadDefaultTitle = isDefaultThreadTitle(thread.title);
  const turnCountBeforeSend = openThreadId() === threadId ? STATE.currentTurns.length : 0;

  const trimmed = typed.trim();
  const stash = takeTransitionStash(threadId);
  const trayAttachments = STATE.pendingAttachments.map(trayItemForSend)
    .filter((item) => !stash || !stash.attachments.some((file) => isSameFile(file, item)));
  let attachments = trayAttachments;
  let providerMessage = trimmed || ATTACHMENT_ONLY_MESSAGE;
  if (stash) {
    attachments = stash.attachments.concat(trayAttachments);
    providerMessage = transitionMessage(stash, providerMessage);
    const names = stash.attachments.map((item) => item && item.name).join(", ");
    logSendLine(`[sendMessage] transition send — ${stash.attachments.length} attachments, files: ${names}`);
    // A send that takes up a given-back stash starts the fresh conversation as the transition
    // would have: without the page importing on its own meanwhile.
    if (stash.restored) await invokeQuietly("set_session_transition_active", { active: true });
  }

  const attemptId = makeBridgeAttemptId();
  let turn;
  try {
    STATE.pendingAttachments = [];
    renderAttachmentTray();
    turn = await invoke("append_provider_user_turn", {
      input: {
        threadId,
        service,
        role: "user",
        plainText: trimmed,
        attachments: attachments.slice(),
        attemptId,
        syncState: "provider_pending",
      },
    });
  } catch (error) {
    // Nothing was stored. The thread may already point at a fresh conversation, so its context
    // waits for the next send, and the page must not stay out of its own imports for a send
    // that never began.
    if (stash) {
      restoreTransitionStash(stash);
      invokeQuietly("set_session_transition_active", { active: false });
    }
    throw error;
  }
  const localUserTurnId = turn && typeof turn.id === "string" && turn.id !== "" ? turn.id : null;

  let record = null;
  try {
    await reopenKeepingScroll(threadId, { reloadList: true });

    let sendAttachments = attachments;
    if (providerMessage.length > LONG_MESSAGE_ATTACH_THRESHOLD) {
      const dataUrl = textToDataUrl(providerMessage);
      sendAttachments = attachments.concat([
        { name: LONG_MESSAGE_FILE_NAME, mimeType: "text/plain", size: dataUrl.length, dataUrl },
      ]);
      logSendLine(`[sendMessage] long message (turn ${localUserTurnId || "n/a"}, ${providerMessage.length} chars) sent as full_message.txt attachment`);
      providerMessage = LONG_MESSAGE_POINTER;
    }

    setComposerSending(true);
    locked();
    record = {
      threadId,
      service,
      message: providerMessage,
      attachments: sendAttachments,
      accepted: false,
      attemptId,
      startedAt: Date.now(),
      firstStreamRenderedAt: null,
      localUserTurnId,
      turnCountBeforeSend,
      typedText: typed,
      // What comes back to the composer when the send fails where it cannot be retried.
      trayAttachments,
      providerBacked: isProviderBackedThread(thread),
      // Held until the provider takes the send up; an earlier end gives it back.
      transitionStash: stash,
    };
    STATE.providerBridge = record;
    STATE.providerBridgeStatus = "sent";
    renderPendingAssistantIfNeeded();
    startAcceptTimer(record);
    const serviceLabel = formatServiceName(service);
    setHint(stash
      ? `Starting new session with context — sending through ${serviceLabel}...`
      : `Sending through your logged-in ${serviceLabel} session...`);
  } catch (error) {
    // The turn is stored but nothing reached the provider: the composer gets the message back
    // (the caller restores text and tray), the context files wait for the next send (ending the
    // record gives them back, as does the code below before there is one), and the provider
    // page imports on its own again.
    if (record && STATE.providerBridge === record) setComposerSending(false);
    if (!record && stash) {
      restoreTransitionStash(stash);
      invokeQuietly("set_session_transition_active", { active: false });
    }
    throw error;
  }

  try {
    await invoke("send_message_via_provider", {
      threadId,
      service,
      message: record.message,
      attachments: record.attachments,
      attemptId,
      localUserTurnId,
    });
  } catch (error) {
    if (STATE.providerBridge === record) setComposerSending(false);
    // A Stop ended this send while the command ran: its message went where the stop put it.
    if (isStoppedAttempt(attemptId)) return;
    if (localUserTurnId && !(await turnStillStored(threadId, localUserTurnId))) {
      // The native side took back a turn that never went out (the provider page asked for a
      // sign-in): the composer gets the message back instead of a Retry, and the list the
      // thread's own time back.
      await loadThreads().catch((reason) => console.warn("[Orvanel] reloading the thread list failed:", reason));
      if (openThreadId() === threadId) await loadSelectedThreadTurnsWithScroll("preserve");
      // Refused while the window shows our error page: what stands in the way is the connection,
      // not a sign-in, whatever the load the refusal started will bring.
      const offline = refusedSendNotice(service);
      if (offline) {
        setProviderStatus("error", offline);
        throw new Error(offline);
      }
      throw error;
    }
    setThreadHint(threadId, errorText(error));
    await markSendTurnFailed(record);
    // Ending the record gave the context back (or a Stop during the command did).
    return;
  }
  if (stash) invokeQuietly("set_session_transition_active", { active: false });
  // A New Chat is named after its first message once that message went out: one that never
  // did keeps its own name.
  if (hadDefaultTitle) {
    const firstAttachment = trayAttachments[0] || attachments[0];
    await autoTitleQuietly(thread, trimmed || (firstAttachment && firstAttachment.name) || "Attached file");
    await loadThreads().catch((error) => console.warn("[Orvanel] reloading the thread list failed:", error));
  }
  if (STATE.providerSendInFlight && STATE.providerBridge === record) {
    attempt(() => pollForProviderReply(threadId, turnCountBeforeSend))
      .catch((error) => console.warn("[Orvanel] waiting for the reply failed:", error));
  }
}

// A failed read counts as stored: the turn then keeps its Retry, never a second copy. The turn
// was stored for this send, so it stands among the thread's newest: their page is read, not the
// whole thread.
async function turnStillStored(threadId, turnId) {
  const newest = await readTurnsAfter(threadId, 0);
  return newest === null || newest.some((turn) => turn && turn.id === turnId);
}

function hasSettledReply(newer) {
  if (!Array.isArray(newer)) return false;
  return newer.some((turn) => {
    if (!turn || turn.role !== "assistant") return false;
    const raw = parseTurnRawJson(turn);
    return !(raw && raw.streaming === true);
  });
}

// Waits for the reply to be stored. It belongs to the send (or edit) that was in flight when it
// started, whichever thread is open meanwhile, and ends as soon as that one is over.
export async function pollForProviderReply(threadId, previousTurnCount) {
  const owner = STATE.providerBridge || STATE.providerEdit;
  const startedAt = Date.now();
  const stillWaiting = () =>
    STATE.providerSendInFlight && (STATE.providerBridge || STATE.providerEdit) === owner &&
    (owner !== null || openThreadId() === threadId);
  while (stillWaiting() && Date.now() - startedAt < REPLY_POLL_LIMIT_MS) {
    await pauseFor(REPLY_POLL_INTERVAL_MS);
    if (!stillWaiting()) return false;
    const newer = await readTurnsAfter(threadId, previousTurnCount);
    if (newer === null) return false;
    if (!stillWaiting()) return false;
    if (hasSettledReply(newer)) {
      transitionStashDelivered(owner);
      const text = `Reply received. Confirming ${activeProviderLabel()} sync...`;
      setComposerSending(false);
      setThreadHint(threadId, text);
      setProviderStatus("connected", text);
      if (!(await reopenKeepingScroll(threadId, { reloadList: true, onlyIfOpen: true }))) return true;
      // Opening the thread writes its own hint; this one is about the send.
      setThreadHint(threadId, text);
      return true;
    }
  }
  if (stillWaiting()) {
    const text = `Still waiting for ${activeProviderLabel()}. Running the final provider check...`;
    setThreadHint(threadId, text);
    if (owner) STATE.providerBridgeStatus = "recovering";
    setBridgeHealth("recovering", text);
    renderPendingAssistantIfNeeded();
  }
  return false;
}

export async function stopProviderSend() {
  // Stop belongs to the thread whose reply it stops.
  if (!STATE.providerSendInFlight || STATE.stoppingProviderSend || lockedByAnotherThread()) return;
  STATE.stoppingProviderSend = true;
  const record = STATE.providerBridge;
  const accepted = Boolean(record && record.accepted);
  const provider = activeProviderLabel();
  setHint(accepted ? `Stopping ${provider} generation...` : `Stopping before ${provider} accepts the prompt...`);
  const service = (record && record.service) ||
    (STATE.selectedThread && STATE.selectedThread.service) || STATE.activeService;
  // The answer says whether the message had already gone out to the provider (whatever the
  // reports so far said): then nothing is given back for a second send.
  let wentOut = false;
  try {
    wentOut = (await invoke("stop_provider_generation", { service, attemptId: (record && record.attemptId) || null })) === true;
  } catch (error) {
    console.warn("[Orvanel] stop_provider_generation failed:", error);
  }
  // A report may have ended the send while the stop was on its way.
  if (!STATE.providerSendInFlight || STATE.providerBridge !== record) return;
  await endSendAsStopped(record, { wentOut });
}

// A refused Retry says why, and its control comes back (with the reason) at the next render.
function retryRefused(turn, text, status = "error") {
  setHint(text);
  setProviderStatus(status, text);
  if (turn && turn.id !== undefined) STATE.retryRefusedByTurn.set(turn.id, text);
  renderVisibleTurns({ preserveScroll: true });
}

function retryAttachments(raw) {
  const list = raw && Array.isArray(raw.attachments) ? raw.attachments : [];
  return list
    .filter((item) => item && typeof item.dataUrl === "string" && item.dataUrl !== "")
    .map((item) => ({
      id: makeAttachmentId("retry_"),
      name: typeof item.name === "string" && item.name !== "" ? item.name : "attachment",
      mimeType: typeof item.mimeType === "string" && item.mimeType !== "" ? item.mimeType : "application/octet-stream",
      size: item.dataUrl.length,
      dataUrl: item.dataUrl,
    }));
}

// Resends a failed message only after the provider's copy of the thread has been imported and
// the native side agrees the turn is still failed and the newest one.
export async function retryFailedTurn(turn) {
  if (turn) STATE.retryRefusedByTurn.delete(turn.id);
  if (!STATE.selectedThread) return;
  if (STATE.providerSendInFlight || isSendBeingPrepared()) {
    retryRefused(turn, stillReplying(), "loading");
    return;
  }
  const thread = STATE.selectedThread;
  if (!turn || turn.thread_id !== thread.id) {
    retryRefused(turn, CONVERSATION_CHANGED);
    return;
  }
  if (isCutTurn(turn)) {
    try {
      turn = await readWholeTurn(turn);
    } catch (error) {
      retryRefused(turn, errorText(error));
      return;
    }
  }
  const raw = parseTurnRawJson(turn);
  const text = raw && typeof raw.text === "string" ? raw.text.trim() : "";
  const attachments = retryAttachments(raw);
  if (text === "" && attachments.length === 0) {
    retryRefused(turn, "That failed message has no content to retry.");
    return;
  }
  const checking = `Checking the latest ${formatServiceName(thread.service)} conversation before retrying...`;
  setHint(checking);
  setProviderStatus("loading", checking);
  const ask = nextSyncAskNumber();
  try {
    await signal("sync-thread", thread, { force: true, silent: true, minIntervalMs: 0 });
  } catch (error) {
    console.warn("[Orvanel] the retry's provider check did not start:", error);
  }
  if (!syncAskStarted(ask)) {
    retryRefused(turn, NOTHING_RETRIED_CHECK);
    return;
  }
  const outcome = await waitForProviderRefreshResult(thread.id);
  if (!outcome || outcome.status !== "done" || outcome.accepted !== true || openThreadId() !== thread.id) {
    retryRefused(turn, (outcome && typeof outcome.message === "string" && outcome.message) || NOTHING_RETRIED_VERIFY);
    return;
  }
  await reopenKeepingScroll(thread.id, { reloadList: true });
  try {
    await invoke("validate_retry_turn", { threadId: thread.id, turnId: turn.id });
  } catch (error) {
    forgetFailedTurn(turn.id);
    await loadSelectedThreadTurnsWithScroll("preserve");
    retryRefused(turn, errorText(error));
    return;
  }
  if (STATE.providerSendInFlight || isSendBeingPrepared() || openThreadId() !== thread.id) {
    retryRefused(turn, openThreadId() !== thread.id ? CONVERSATION_CHANGED : stillReplying());
    return;
  }
  STATE.pendingAttachments = attachments;
  renderAttachmentTray();
  try {
    await sendMessage(text);
  } catch (error) {
    // Nothing new reached the provider; the failed turn keeps its Retry control.
    console.error("[Orvanel] retry send failed:", error);
    renderVisibleTurns({ preserveScroll: true });
    return;
  }
  const record = STATE.providerBridge;
  if (!STATE.providerSendInFlight || !record || record.threadId !== thread.id) return;
  if (!record.localUserTurnId || record.localUserTurnId === turn.id) return;
  try {
    await invoke("supersede_retry_turn", { originalTurnId: turn.id, replacementTurnId: record.localUserTurnId });
  } catch (error) {
    console.warn("[Orvanel] preserved original retry turn:", error);
    return;
  }
  forgetFailedTurn(turn.id);
  await loadSelectedThreadTurnsWithScroll("preserve");
}

answerSignal("retry-turn", (turn) => retryFailedTurn(turn));
