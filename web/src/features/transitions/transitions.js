// Session transitions: a long thread moves to a fresh provider conversation before the next
// send, carrying its history and memories as files, and is filed into its provider folder.
// An aborted transition changes nothing, so the next send checks again.
import {
  SESSION_BASELINE_KEY_PREFIX, SESSION_TURN_THRESHOLD_DEFAULT, SESSION_TURN_THRESHOLD_KEY,
} from "../../core/constants.js";
import { getPreference, invoke, invokeQuietly, savePreference } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";
import { errorText, isRealProviderThreadId } from "../../core/text.js";
import { loadThreads } from "../threads/rows.js";
import { buildMemoryAttachments } from "../memory/bundles.js";
import { buildLocalSummary } from "./summary.js";
import { folderIdOf, runFolderCommand, setPendingAssignment } from "./assignment.js";

export { maybeTriggerWorkspaceAssignment } from "./assignment.js";

export const TRANSITION_NOTICE_ID = "ov-session-transition-notice";
export const TRANSITION_NOTICE_MS = 5000;
const TRANSITION_NOTICE_FADE_MS = 450;
const TRANSITION_NOTICE_TEXT =
  "Starting a new session for faster responses. Your full conversation history is preserved locally.";

claimState({
  pendingTransitionAttachments: null,
  pendingTransitionPlanUpdate: false,
  // The thread the stash belongs to: another thread's send must not carry it.
  pendingTransitionThreadId: null,
  sessionTransitionBaseline: {},
});

function logTransitionLine(message) {
  invokeQuietly("debug_log", { message });
}

// A missing value, or one that is not a number above 0, means the default.
export async function getSessionTurnThreshold() {
  const stored = await getPreference(SESSION_TURN_THRESHOLD_KEY);
  const value = typeof stored === "string" && stored.trim() !== "" ? Number(stored) : NaN;
  return Number.isFinite(value) && value > 0 ? value : SESSION_TURN_THRESHOLD_DEFAULT;
}

export function showSessionTransitionNotice() {
  const previous = document.getElementById(TRANSITION_NOTICE_ID);
  if (previous) previous.remove();
  const notice = document.createElement("div");
  notice.id = TRANSITION_NOTICE_ID;
  notice.className = "ov-session-transition-notice";
  notice.setAttribute("role", "status");
  notice.textContent = TRANSITION_NOTICE_TEXT;
  document.body.appendChild(notice);
  // Each timer acts on its own notice only, so a replacement is never cut short.
  setTimeout(() => {
    notice.classList.add("is-fading");
    setTimeout(() => notice.remove(), TRANSITION_NOTICE_FADE_MS);
  }, TRANSITION_NOTICE_MS);
}

// Run by every send before anything is stored: true when a transition ran.
export async function checkSessionTransition(threadId) {
  try {
    const rawCount = Number(await invoke("get_committed_turn_count", { threadId: String(threadId) }));
    if (!Number.isFinite(rawCount)) throw new Error("the committed-turn count is not a number");
    const threshold = await getSessionTurnThreshold();
    const stored = Number(STATE.sessionTransitionBaseline[threadId]);
    const baseline = Number.isFinite(stored) ? stored : 0;
    const effectiveCount = rawCount - baseline;
    const willTransition = effectiveCount >= threshold;
    logTransitionLine(`[checkSessionTransition] rawCount=${rawCount} baseline=${baseline} ` +
      `effectiveCount=${effectiveCount} threshold=${threshold} willTransition=${willTransition}`);
    if (!willTransition) return false;
    await triggerSessionTransition(threadId, rawCount);
    return true;
  } catch (error) {
    console.warn("[Orvanel] session threshold check failed, proceeding normally", error);
    return false;
  }
}

function openThreadRecord(threadId) {
  if (STATE.selectedThread && STATE.selectedThread.id === threadId) return STATE.selectedThread;
  return STATE.threads.find((thread) => thread && thread.id === threadId) || null;
}

async function threadHasPlanMemory(threadId) {
  try {
    const memories = await invoke("list_memories", { threadId: String(threadId) });
    return Array.isArray(memories) && memories.some((memory) =>
      memory && typeof memory.label === "string" && memory.label.trim().toLowerCase() === "plan");
  } catch (error) {
    console.warn("[Orvanel] memories could not be listed for the plan check:", error);
    return false;
  }
}

async function existingFolderId(threadId) {
  try {
    const id = await invoke("get_workspace_id", { threadId: String(threadId) });
    return typeof id === "string" && id !== "" ? id : null;
  } catch (error) {
    console.warn("[Orvanel] get_workspace_id failed; treating the thread as having no folder:", error);
    return null;
  }
}

// Logs why the transition ends here; null, for the callers that answer a folder id.
function aborting(reason) {
  logTransitionLine(`[triggerSessionTransition] ABORTING — ${reason}`);
  return null;
}

// Files the departing conversation into the thread's folder; the folder's project id, or null
// after an abort (already logged).
async function fileDepartingConversation(thread, threadId, folderName, oldRemoteId) {
  const existingId = await existingFolderId(threadId);
  if (thread.service === "claude") {
    let answer;
    try {
      answer = await runFolderCommand(threadId, "run_claude_session_assignment", {
        workspaceName: folderName, conversationId: oldRemoteId, threadId, existingProjectUuid: existingId,
      });
    } catch (error) {
      return aborting(`run_claude_session_assignment threw: ${errorText(error)}`);
    }
    const folderId = folderIdOf(answer);
    logTransitionLine(`[triggerSessionTransition] claude project assignment: success=${Boolean(answer && answer.success)} ` +
      `project=${(answer && answer.workspace_id) || null} conv=${oldRemoteId}`);
    return folderId || aborting("Claude project creation/move failed");
  }
  if (existingId) {
    logTransitionLine(`[triggerSessionTransition] reusing existing folder gizmoId=${existingId}`);
    try {
      await invoke("assign_conversation_to_project", { conversationId: oldRemoteId, gizmoId: existingId, threadId });
    } catch (error) {
      return aborting(`failed to assign to existing folder: ${errorText(error)}`);
    }
    logTransitionLine(`[triggerSessionTransition] assigned old conv=${oldRemoteId} to existing folder`);
    return existingId;
  }
  const nativeFolder = typeof thread.project_name === "string" && thread.project_name.trim() !== ""
    ? thread.project_name : null;
  if (nativeFolder) logTransitionLine(`[triggerSessionTransition] adopting native folder "${nativeFolder}"`);
  let answer;
  try {
    answer = await runFolderCommand(threadId, "run_workspace_assignment", {
      workspaceName: folderName, conversationId: oldRemoteId, threadId, adoptProjectName: nativeFolder,
    });
  } catch (error) {
    console.error("[Orvanel] run_workspace_assignment threw:", error);
    return aborting(`run_workspace_assignment threw: ${errorText(error)}`);
  }
  const title = answer && typeof answer.native_title === "string" ? answer.native_title : "";
  logTransitionLine(`[triggerSessionTransition] workspace assignment result: success=${Boolean(answer && answer.success)} ` +
    `gizmoId=${(answer && answer.workspace_id) || null} nativeTitle="${title}" conv=${oldRemoteId}`);
  return folderIdOf(answer) || aborting("folder creation failed, message will send to existing conversation");
}

// The thread's new placeholder id, or null when the reset failed.
async function resetForNewSession(threadId) {
  try {
    const newId = await invoke("reset_thread_for_new_session", { threadId: String(threadId) });
    if (typeof newId === "string" && newId !== "") return newId;
    console.error("[Orvanel] triggerSessionTransition: failed to reset thread", newId);
  } catch (error) {
    console.error("[Orvanel] triggerSessionTransition: failed to reset thread", error);
  }
  return null;
}

// True when the context files were stashed for the next send.
export async function triggerSessionTransition(threadId, committedCount) {
  logTransitionLine(`[triggerSessionTransition] ENTERED — threadId=${threadId} count=${committedCount}`);
  showSessionTransitionNotice();

  let files;
  try {
    const turnFiles = await buildLocalSummary(threadId);
    if (turnFiles.length === 0) {
      aborting("no stored turns to carry over");
      return false;
    }
    files = turnFiles.concat(await buildMemoryAttachments(String(threadId)));
  } catch (error) {
    aborting(`the context files could not be built: ${errorText(error)}`);
    return false;
  }
  const planUpdate = await threadHasPlanMemory(threadId);

  const thread = openThreadRecord(threadId);
  const oldRemoteId = thread && isRealProviderThreadId(thread) ? thread.remote_thread_id : null;
  if (!oldRemoteId) {
    aborting("no real remote_thread_id to create folder from");
    return false;
  }
  const folderName = (typeof thread.title === "string" && thread.title.trim()) || "Untitled";

  const folderId = await fileDepartingConversation(thread, threadId, folderName, oldRemoteId);
  if (!folderId) return false;

  // Without a fresh conversation the context would go to the old one, which already has it.
  const newId = await resetForNewSession(threadId);
  if (!newId) {
    aborting("the thread could not be reset for a new session");
    return false;
  }
  // From here on the thread starts a new conversation at its next send, so the context waits
  // for that send whatever else fails.
  STATE.pendingTransitionAttachments = files;
  STATE.pendingTransitionPlanUpdate = planUpdate;
  STATE.pendingTransitionThreadId = threadId;
  thread.remote_thread_id = newId;
  thread.origin_kind = "local";
  try {
    await loadThreads();
  } catch (error) {
    console.warn("[Orvanel] the thread list could not be redrawn after the reset:", error);
  }
  logTransitionLine(`[triggerSessionTransition] thread reset, new_local_id=${newId}`);

  await invokeQuietly("set_session_transition_active", { active: true });
  await setPendingAssignment(threadId, folderId, folderName);
  STATE.sessionTransitionBaseline[threadId] = committedCount;
  await savePreference(SESSION_BASELINE_KEY_PREFIX + threadId, String(committedCount));
  logTransitionLine(`[triggerSessionTransition] complete — ${files.length} attachments stashed, ` +
    `folder="${folderName}" gizmoId=${folderId}`);
  return true;
}
