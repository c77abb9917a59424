// The memory side panel: the open thread's memories with their count line and the save as a
// global collection, and the switch between the thread view and the global view.
import { prependIcon } from "../../core/icons.js";
import { invoke } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { buildActionButton, guarded, isShown, on, setHidden } from "../../core/dom.js";
import { answerSignal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { showToast } from "../../overlays/toast.js";
import { showPromptModal } from "../../overlays/dialogs.js";
import { buildMemoryAttachmentText, isDenseMemory } from "./bundles.js";
import { memoryContentHash } from "./hash.js";
import {
  SAVE_COLLECTION_LABEL, buildMemoryEmptyLine, isLatestMemoryRender, latestMemoryRender, loadSavedMemories,
  nextMemoryRender,
} from "./saved.js";
import { buildMemoryItemEl } from "./row.js";
import { renderGlobalMemoryView } from "./collections.js";
import { pruneMemorySuggestions } from "./suggestions.js";

claimState({
  // "global" while the panel shows the collections; the thread's memories otherwise.
  memoryView: "thread",
  // The collection open in the global view; none (not yet set, or null once closed) for the
  // list of them.
  memoryCollection: undefined,
});

function memoryView() {
  return STATE.memoryView === "global" ? "global" : "thread";
}

export async function renderMemoryPanel() {
  const generation = nextMemoryRender();
  const global = memoryView() === "global";
  if (elements.memoryViewThread) elements.memoryViewThread.classList.toggle("active", !global);
  if (elements.memoryViewGlobal) elements.memoryViewGlobal.classList.toggle("active", global);
  setHidden(elements.memoryDrop, global);
  setHidden(elements.memoryScan, global);
  if (global) {
    setHidden(elements.memoryReviewOpen, true);
    await renderGlobalMemoryView(generation);
  } else {
    setHidden(elements.memoryGlobalBack, true);
    await renderThreadMemoryView(generation);
  }
}

// '(4) · 12.3k + 1 ref file': the dense text's size and the files of the reference bundle.
export function memoryCountText(memories) {
  if (!Array.isArray(memories) || memories.length === 0) return "";
  const dense = memories.filter(isDenseMemory);
  const references = memories.length - dense.length;
  const parts = [];
  if (dense.length > 0) parts.push(`${(buildMemoryAttachmentText(dense).length / 1000).toFixed(1)}k`);
  if (references > 0) parts.push(`${references} ${references === 1 ? "ref file" : "ref files"}`);
  const count = `(${memories.length})`;
  return parts.length > 0 ? `${count} · ${parts.join(" + ")}` : count;
}

function updateReviewOpenButton() {
  const button = elements.memoryReviewOpen;
  if (!button) return;
  const count = Array.isArray(STATE.memorySuggestions) ? STATE.memorySuggestions.length : 0;
  button.textContent = count === 0 ? "" : `Review ${count} ${count === 1 ? "suggestion" : "suggestions"}`;
  setHidden(button, count === 0);
}

async function saveThreadAsCollection(thread, count) {
  const title = typeof thread.title === "string" ? thread.title.trim() : "";
  const name = await showPromptModal(
    "Save as global collection",
    `Saves all ${count} of this thread’s memories as a named collection, usable in any chat on either tab.`,
    "Collection name",
    title,
    "Save collection",
  );
  if (!name) return;
  try {
    const copied = await invoke("save_thread_memories_as_collection", { threadId: thread.id, name });
    showToast(`Saved "${name}" (${copied} memories) to Global`);
  } catch (error) {
    console.error("[Orvanel] save_thread_memories_as_collection failed", error);
  }
  await renderMemoryPanel();
}

// An editor the user is typing in survives a re-render of the list around it.
function keepOpenEditor(list, rows) {
  const editing = list.querySelector(".memory-item.editing");
  if (!editing) return rows;
  return rows.map((row) => (row.dataset && row.dataset.memoryId === editing.dataset.memoryId ? editing : row));
}

export async function renderThreadMemoryView(generation = latestMemoryRender()) {
  const list = elements.memoryList;
  const thread = STATE.selectedThread;
  if (!thread) {
    if (list) list.replaceChildren();
    if (elements.memoryCount) elements.memoryCount.textContent = "";
    STATE.memoryContentHashes = new Set();
    updateReviewOpenButton();
    return;
  }
  try {
    const memories = await loadSavedMemories(thread.id);
    if (!isLatestMemoryRender(generation) || STATE.selectedThread !== thread) return;
    STATE.memoryContentHashes = new Set(memories.map((memory) => memoryContentHash(memory.content)));
    pruneMemorySuggestions();
    if (elements.memoryCount) elements.memoryCount.textContent = memoryCountText(memories);
    updateReviewOpenButton();
    if (!list) return;
    const rows = [];
    if (memories.length > 0) {
      const save = buildActionButton(SAVE_COLLECTION_LABEL, "memory-save-collection", guarded("saving a collection", () =>
        saveThreadAsCollection(thread, memories.length)));
      save.title = "Save all of this thread’s memories as a named global collection";
      rows.push(prependIcon(save, "globe"));
      for (const memory of memories) rows.push(buildMemoryItemEl(memory));
    } else {
      rows.push(buildMemoryEmptyLine("Right-click selected text in the thread to save it to memory, or scan for suggestions below."));
    }
    list.replaceChildren(...keepOpenEditor(list, rows));
  } catch (error) {
    console.error("[Orvanel] renderThreadMemoryView failed", error);
  }
}

function showMemoryView(view) {
  STATE.memoryView = view;
  STATE.memoryCollection = null;
  return renderMemoryPanel();
}

export function bindMemoryPanel() {
  on(elements.jumpMemory, "click", guarded("opening memory", () => {
    const panel = elements.memoryPanel;
    if (!panel) return undefined;
    setHidden(panel, isShown(panel));
    return isShown(panel) ? renderMemoryPanel() : undefined;
  }));
  on(elements.memoryPanelClose, "click", () => setHidden(elements.memoryPanel, true));
  on(elements.memoryViewThread, "click", guarded("showing memory", () => showMemoryView("thread")));
  on(elements.memoryViewGlobal, "click", guarded("showing memory", () => showMemoryView("global")));
  on(elements.memoryGlobalBack, "click", guarded("showing memory", () => {
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
}

answerSignal("memory-changed", () => renderMemoryPanel());
