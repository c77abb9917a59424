// The edit of a sent user turn: the new wording is stored locally at once, and for a thread
// with a provider conversation the provider makes the edit, whose new branch arrives through
// the normal import. The editor itself is the transcript's (edit-shell.js).
import { attempt, invoke } from "../../core/bridge.js";
import { answerSignal } from "../../core/signals.js";
import { STATE } from "../../core/state.js";
import { openThreadId, setHint, setThreadHint } from "../../core/status.js";
import {
  errorMessage, errorText, extractTurnText, formatServiceName, isRealProviderThreadId, parseTurnRawJson,
} from "../../core/text.js";
import { closeEditor, renderVisibleTurns } from "../transcript/render.js";
import { isCutTurn, readWholeTurn } from "../transcript/pages.js";
import { loadSelectedThreadTurnsWithScroll } from "../threads/selection.js";
import { setComposerSending } from "./lock.js";
import { isSendBeingPrepared, pollForProviderReply } from "./send.js";

const CLAUDE_EDIT_UNLOCK_MS = 2500;
const EDIT_WAITS = "A reply is still coming in. Save the edit once it is in.";
const EARLIER_WORDING_KEPT = "Your message keeps its earlier wording.";

// The composer's lock is this edit's: no send record holds it and no later edit took it over.
function editHoldsLock(edit) {
  return STATE.providerSendInFlight && !STATE.providerBridge && STATE.providerEdit === edit;
}

// The edit is over as far as the composer's lock goes; a later edit keeps its own.
export function dropProviderEdit(edit) {
  if (STATE.providerEdit === edit) STATE.providerEdit = null;
}

// A provider edit that failed before the provider took it leaves the message as it was: the
// earlier wording goes back into the store and the transcript, and the user is told.
export async function undoFailedEdit(edit, reason) {
  if (!edit || edit.submitted || edit.undone) return;
  edit.undone = true;
  dropProviderEdit(edit);
  let text = `Edit failed: ${reason}`;
  if (edit.storedLocally) {
    try {
      await invoke("update_turn_text", { turnId: edit.turnId, text: edit.oldText });
      text = `${text} ${EARLIER_WORDING_KEPT}`;
    } catch (error) {
      text = `${text} The earlier wording could not be put back: ${errorText(error)}`;
    }
    if (openThreadId() === edit.threadId) {
      try {
        await loadSelectedThreadTurnsWithScroll("preserve");
      } catch (error) {
        console.warn("[Orvanel] reloading the thread after a failed edit failed:", errorText(error));
      }
    }
  }
  // A send started since then has the hint.
  if (!STATE.providerBridge) setThreadHint(edit.threadId, text);
}

// User messages the provider holds after this one (the page finds a message without a provider
// id by its place from the end); null when a turn after it is not read.
function userMessagesAfter(turn) {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  const index = turns.findIndex((candidate) => candidate && candidate.id === turn.id);
  if (index < 0) return null;
  let count = 0;
  for (let i = index + 1; i < turns.length; i += 1) {
    const later = turns[i];
    if (!later) return null;
    if (later.role === "user" && later.sync_state !== "provider_abandoned" && later.sync_state !== "retry_superseded") count += 1;
  }
  return count;
}

const MESSAGE_GONE = "This message is no longer in the thread, so nothing was changed.";

// The turn as the store holds it now: the open editor follows its message to its current id
// when the thread is read again; null (the user told) when the message is gone.
async function currentTurnOf(turn) {
  const editor = STATE.openEditor && STATE.openEditor.turnId === turn.id ? STATE.openEditor : null;
  try {
    await loadSelectedThreadTurnsWithScroll("preserve");
  } catch (error) {
    setHint(`The thread could not be read again, so nothing was changed: ${errorText(error)}`);
    return null;
  }
  const id = editor ? (editor.lost ? null : editor.turnId) : turn.id;
  const current = id === null ? null
    : STATE.currentTurns.find((candidate) => candidate && candidate.id === id) || null;
  if (!current) setHint(MESSAGE_GONE);
  return current;
}

export async function saveTurnEdit(turn, newText) {
  if (typeof newText !== "string" || newText.trim() === "") return;
  const thread = STATE.selectedThread;
  // Nothing changes under a send or edit in flight: the editor stays open with its text.
  if (STATE.providerSendInFlight || isSendBeingPrepared()) {
    setHint(EDIT_WAITS);
    return;
  }
  // The listing may be older than the store (a sync at start or on opening renamed the turns
  // it confirmed): the thread is read again and the edit goes to the turn's current record.
  turn = await currentTurnOf(turn);
  if (!turn) return;
  if (STATE.providerSendInFlight || isSendBeingPrepared()) {
    setHint(EDIT_WAITS);
    return;
  }
  // What the provider's message is found by is the whole stored text, never a head of it.
  if (isCutTurn(turn)) {
    try {
      turn = await readWholeTurn(turn);
    } catch (error) {
      setHint(`The message could not be read whole, so nothing was changed: ${errorText(error)}`);
      return;
    }
  }
  const oldText = extractTurnText(turn);
  const text = newText.trim();
  closeEditor(false);
  if (text === oldText.trim() || (thread && thread.is_deleted)) {
    renderVisibleTurns({ preserveScroll: true });
    return;
  }
  let storedLocally = true;
  try {
    await invoke("update_turn_text", { turnId: turn.id, text });
  } catch (error) {
    storedLocally = false;
    console.warn("[Orvanel] storing the edited text failed:", errorText(error));
  }
  if (!thread || !isRealProviderThreadId(thread)) {
    await loadSelectedThreadTurnsWithScroll("preserve");
    return;
  }
  await loadSelectedThreadTurnsWithScroll("preserve");
  if (STATE.providerSendInFlight || isSendBeingPrepared()) return;
  const service = thread.service;
  const previousTurnCount = STATE.currentTurns.length;
  const edit = { threadId: thread.id, turnId: turn.id, oldText, storedLocally, submitted: false, undone: false };
  STATE.providerEdit = edit;
  setComposerSending(true);
  setHint(`Editing your message in ${formatServiceName(service)}…`);
  const raw = parseTurnRawJson(turn);
  const messagePosition = userMessagesAfter(turn);
  try {
    await attempt(() => invoke("edit_message_via_provider", {
      threadId: thread.id,
      service,
      remoteThreadId: thread.remote_thread_id,
      messageNodeId: raw && typeof raw.sourceNodeId === "string" && raw.sourceNodeId !== "" ? raw.sourceNodeId : null,
      oldText,
      newText: text,
      ...(messagePosition === null ? {} : { messagePosition }),
    }));
  } catch (error) {
    // Only the edit's own lock: a send started since keeps its own.
    if (editHoldsLock(edit)) setComposerSending(false);
    await undoFailedEdit(edit, errorMessage(error) || errorText(error));
    return;
  }
  if (service === "claude") {
    setThreadHint(thread.id, "Applying edit in Claude…");
    // Only the edit's own lock: a report may have ended it already and a send started since.
    setTimeout(() => {
      if (editHoldsLock(edit)) setComposerSending(false);
      dropProviderEdit(edit);
    }, CLAUDE_EDIT_UNLOCK_MS);
    return;
  }
  attempt(() => pollForProviderReply(thread.id, previousTurnCount))
    .catch((error) => console.warn("[Orvanel] waiting for the edited reply failed:", errorText(error)));
}

answerSignal("save-turn-edit", (turn, newText) => saveTurnEdit(turn, newText));
