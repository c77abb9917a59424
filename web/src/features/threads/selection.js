// Opening a thread: the header, the remembered selection and its turns, and the empty state.
// Syncing on open and the rest of the thread header come with the full thread list.
import { INITIAL_TURN_COUNT, LAST_THREAD_KEY_PREFIX } from "../../core/constants.js";
import { elements } from "../../core/elements.js";
import { getPreference, invoke, savePreference } from "../../core/bridge.js";
import { setHidden } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import { formatServiceName, formatTimestamp, isProviderBackedThread } from "../../core/text.js";
import { renderVisibleTurns } from "../transcript/render.js";
import { maybeSyncProviderThread, updateThreadHealthBadge } from "../sync/provider.js";
import { currentServiceThreads } from "./list.js";

export async function restoreSelection({ autoSync = false } = {}) {
  const remembered = await getPreference(LAST_THREAD_KEY_PREFIX + STATE.activeService);
  const listable = currentServiceThreads();
  const thread = listable.find((candidate) => candidate.id === remembered) || listable[0] || null;
  if (!thread) {
    const name = formatServiceName(STATE.activeService);
    showEmptyState(
      `${name} workspace`,
      "Start a chat or open the provider window to sync existing threads into Orvanel.",
    );
    return;
  }
  await selectThreadById(thread.id, { autoSync });
}

export function showEmptyState(title, message) {
  if (elements.threadTitle) elements.threadTitle.textContent = title;
  if (elements.threadMeta) elements.threadMeta.textContent = message;
  setHidden(elements.renameThread, true);
  setHidden(elements.threadWorkspaceRow, true);
  setHidden(elements.headerImportThread, true);
  setHidden(elements.headerOpenProvider, false);
  setHidden(elements.emptyState, false);
  setHidden(elements.threadShell, true);
  STATE.selectedThread = null;
  STATE.currentTurns = [];
  STATE.openEditorTurnId = null;
  if (elements.turnList) elements.turnList.replaceChildren();
  updateThreadHealthBadge();
  if (elements.threadList) {
    elements.threadList.querySelectorAll(".thread-item.active").forEach((row) => row.classList.remove("active"));
  }
}

export async function selectThreadById(threadId, { autoSync = true, scrollBehavior = "bottom" } = {}) {
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId);
  if (!thread) return;
  STATE.selectedThread = thread;
  STATE.openEditorTurnId = null;
  setHidden(elements.emptyState, true);
  setHidden(elements.threadShell, false);
  if (elements.threadTitle) elements.threadTitle.textContent = thread.title || "";
  if (elements.threadMeta) {
    elements.threadMeta.textContent = `${formatServiceName(thread.service)} · Updated ${formatTimestamp(thread.last_updated)}`;
  }
  setHidden(elements.renameThread, thread.origin_kind === "remote_available");
  setHidden(elements.headerImportThread, !isProviderBackedThread(thread));
  setHidden(elements.headerOpenProvider, true);
  if (elements.threadList) {
    elements.threadList.querySelectorAll(".thread-item").forEach((row) =>
      row.classList.toggle("active", row.dataset.threadId === thread.id));
  }
  await savePreference(LAST_THREAD_KEY_PREFIX + STATE.activeService, thread.id);
  await loadSelectedThreadTurnsWithScroll(scrollBehavior);
  if (autoSync) maybeSyncProviderThread(thread, { reason: "select", force: true });
}

export async function loadSelectedThreadTurnsWithScroll(scrollBehavior = "bottom") {
  const thread = STATE.selectedThread;
  if (!thread) return;
  let turns = [];
  try {
    const answer = await invoke("list_turns_for_thread", { threadId: thread.id });
    turns = Array.isArray(answer) ? answer : [];
  } catch (error) {
    console.error("[Orvanel] Failed to load turns:", error);
    return;
  }
  if (STATE.selectedThread !== thread) return;
  STATE.currentTurns = turns;
  STATE.visibleStartIndex = Math.max(0, turns.length - INITIAL_TURN_COUNT);
  renderVisibleTurns({ preserveScroll: scrollBehavior === "preserve" });
}

export function loadSelectedThreadTurns() {
  return loadSelectedThreadTurnsWithScroll("bottom");
}
