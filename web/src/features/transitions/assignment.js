// Filing a thread's provider conversations into its provider folder: the one-shot wait for the
// folder script's answer, and the assignment of the new conversation once its first reply is
// saved. The pending assignment is kept per thread, in memory and in a preference, so it
// survives a restart and is retried on every later "done" report until it succeeds.
import { PENDING_ASSIGNMENT_KEY_PREFIX } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { getPreference, invoke, invokeQuietly, savePreference, subscribeQuietly } from "../../core/bridge.js";
import { setHidden } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";
import { isRealProviderThreadId } from "../../core/text.js";
import { isDefaultThreadTitle } from "../threads/titles.js";

export const FOLDER_ANSWER_TIMEOUT_MS = 15000;
export const WORKSPACE_ASSIGNMENT_DONE_EVENT = "workspace-assignment-done";

claimState({
  // Thread id to { gizmoId, name } of the folder its next new provider conversation goes into.
  pendingWorkspaceAssignments: new Map(),
});

function logAssignmentLine(message) {
  invokeQuietly("debug_log", { message });
}

export function setPendingAssignment(threadId, gizmoId, name) {
  STATE.pendingWorkspaceAssignments.set(String(threadId), { gizmoId, name });
  return savePreference(PENDING_ASSIGNMENT_KEY_PREFIX + threadId, gizmoId);
}

async function pendingAssignmentOf(threadId) {
  const inMemory = STATE.pendingWorkspaceAssignments.get(String(threadId));
  if (inMemory && inMemory.gizmoId) return inMemory;
  const stored = await getPreference(PENDING_ASSIGNMENT_KEY_PREFIX + threadId);
  return typeof stored === "string" && stored.trim() !== "" ? { gizmoId: stored.trim(), name: null } : null;
}

// The folder is never shown to the user.
export function updateWorkspaceDisplay() {
  setHidden(elements.threadWorkspaceRow, true);
  if (elements.threadWorkspaceName) elements.threadWorkspaceName.textContent = "";
}

function stopListening(unlisten) {
  if (typeof unlisten !== "function") return;
  try {
    const result = unlisten();
    if (result && typeof result.catch === "function") result.catch(() => {});
  } catch (error) {
    console.warn("[Orvanel] could not stop listening for the folder answer:", error);
  }
}

// Listens for the folder script's answer about this thread. `ready` settles once the listener
// is in place (the answer may come before the command that starts the script returns);
// `answer` resolves with the first matching payload, or { success: false } after 15 s or on
// cancel().
export function waitForFolderAnswer(threadId) {
  const wanted = String(threadId);
  let settled = false;
  let unlisten = null;
  let timer = null;
  let settle;
  const answer = new Promise((resolve) => {
    settle = (payload) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      stopListening(unlisten);
      resolve(payload);
    };
  });
  const onEvent = (event) => {
    const payload = event && event.payload;
    if (!payload || typeof payload !== "object" || String(payload.thread_id) !== wanted) return;
    settle(payload);
  };
  // Without a subscription the wait simply runs out.
  const ready = subscribeQuietly(WORKSPACE_ASSIGNMENT_DONE_EVENT, onEvent)
    .then((stop) => {
      if (settled) stopListening(stop);
      else unlisten = stop;
      if (!settled) timer = setTimeout(() => settle({ success: false }), FOLDER_ANSWER_TIMEOUT_MS);
    });
  return { ready, answer, cancel: () => settle({ success: false }) };
}

// Starts a folder script and waits for its answer; the command's own error is thrown.
export async function runFolderCommand(threadId, command, args) {
  const wait = waitForFolderAnswer(threadId);
  await wait.ready;
  try {
    await invoke(command, args);
  } catch (error) {
    wait.cancel();
    throw error;
  }
  return wait.answer;
}

export function folderIdOf(answer) {
  return answer && answer.success === true && typeof answer.workspace_id === "string" &&
    answer.workspace_id !== "" ? answer.workspace_id : null;
}

async function fileNewConversation(thread, threadId, remoteId, pending) {
  const title = typeof thread.title === "string" ? thread.title.trim() : "";
  if (thread.service === "claude") {
    await invoke("run_claude_session_assignment", {
      workspaceName: pending.name || title || "Untitled",
      conversationId: remoteId,
      threadId,
      existingProjectUuid: pending.gizmoId || null,
    });
    logAssignmentLine(`[workspace] post-send Claude assignment: conv=${remoteId} project=${pending.gizmoId}`);
    // The provider leaves a conversation started this way untitled.
    if (!isDefaultThreadTitle(title)) {
      invokeQuietly("rename_claude_conversation", { remoteThreadId: remoteId, newTitle: title },
        "rename_claude_conversation failed");
    }
    return;
  }
  await invoke("assign_conversation_to_project", { conversationId: remoteId, gizmoId: pending.gizmoId, threadId });
  logAssignmentLine(`[workspace] post-send assignment done: conv=${remoteId} gizmo=${pending.gizmoId}`);
}

// Run on each "done" report of the open thread, after the list has been reloaded.
export async function maybeTriggerWorkspaceAssignment(threadId) {
  const id = String(threadId);
  const pending = await pendingAssignmentOf(id);
  if (!pending) return;
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === id) || null;
  const remoteId = thread && isRealProviderThreadId(thread) ? thread.remote_thread_id : null;
  logAssignmentLine(`[workspace] maybeTriggerWorkspaceAssignment: threadId=${id} remote=${remoteId || "NONE"} ` +
    `gizmoId=${pending.gizmoId || null} name=${pending.name || null}`);
  if (!remoteId) {
    logAssignmentLine(`[workspace] maybeTriggerWorkspaceAssignment: no real remote_thread_id for thread ${id}, will retry on next done event`);
    return;
  }
  try {
    await fileNewConversation(thread, id, remoteId, pending);
  } catch (error) {
    console.warn("[Orvanel] workspace assignment failed — will retry on next done event", error);
    return;
  }
  STATE.pendingWorkspaceAssignments.delete(id);
  await savePreference(PENDING_ASSIGNMENT_KEY_PREFIX + id, "");
  console.info(`[Orvanel] workspace assignment fired for thread ${id} conversation ${remoteId}`);
  updateWorkspaceDisplay();
}
