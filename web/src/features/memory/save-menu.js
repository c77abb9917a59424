// Saving a text selection of the transcript as a memory: the context menu over a selection and
// the save guard, which keeps labels unique within a thread and allows a single plan.
import { MEMORY_CATEGORIES, MEMORY_CATEGORY_LABELS } from "../../core/constants.js";
import { invoke } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { guarded, isComposingKey, on } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE } from "../../core/state.js";
import { formatCaptureDate, isBlank, turnDisplayTime } from "../../core/text.js";
import { showToast } from "../../overlays/toast.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import {
  buildContextMenuHeader, buildContextMenuItem, buildContextMenuSeparator, dismissContextMenu,
  openContextMenu, placeContextMenu,
} from "../../overlays/menus.js";
import { loadSavedMemories, refreshSavedMemory, rememberSavedMemory } from "./saved.js";

let memorySaveQueue = Promise.resolve();

export function buildMemoryBadge(category, label) {
  const badge = document.createElement("span");
  badge.className = `memory-badge memory-badge-${category}`;
  badge.textContent = label;
  return badge;
}

function handleTurnListContextMenu(event) {
  const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
  const selected = selection ? String(selection.toString()).trim() : "";
  if (selected === "" || !STATE.selectedThread) return;
  event.preventDefault();
  const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const turnElement = start && start.closest ? start.closest(".turn[data-turn-id]") : null;
  let sourceMs = null;
  if (turnElement) {
    const turnId = turnElement.getAttribute("data-turn-id");
    const turn = STATE.currentTurns.find((candidate) => candidate && candidate.id === turnId);
    const time = turnDisplayTime(turn);
    if (time > 0) sourceMs = time;
  }
  showMemoryContextMenu({ x: event.clientX, y: event.clientY }, selected, sourceMs);
}

export function showMemoryContextMenu(position, selectedText, sourceMs) {
  const x = (position && Number(position.x)) || 0;
  const y = (position && Number(position.y)) || 0;
  const menu = openContextMenu();
  const save = async (category, label) => {
    dismissContextMenu();
    const stored = await saveMemoryWithGuard(category, label, selectedText, sourceMs);
    if (stored) await signal("memory-changed");
  };
  menu.appendChild(buildContextMenuHeader("Save to Memory"));
  menu.appendChild(buildContextMenuItem(buildMemoryBadge("plan", "Plan"), () => save("rules", "plan")));
  menu.appendChild(buildContextMenuSeparator());
  for (const category of MEMORY_CATEGORIES) {
    const badge = buildMemoryBadge(category, MEMORY_CATEGORY_LABELS[category]);
    const action = category === "other"
      ? () => showOtherLabelInput(menu, (label) => save("other", label))
      : () => save(category, null);
    menu.appendChild(buildContextMenuItem(badge, action));
  }
  placeContextMenu(menu, x, y);
  return menu;
}

function showOtherLabelInput(menu, onSave) {
  const input = document.createElement("input");
  input.type = "text";
  input.className = "ov-other-label-input";
  input.placeholder = "Press Enter to save";
  input.spellcheck = false;
  input.setAttribute("autocomplete", "off");
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !isComposingKey(event)) {
      event.preventDefault();
      const label = input.value.trim();
      guarded("saving memory", () => onSave(label === "" ? null : label))();
    } else if (event.key === "Escape") {
      event.preventDefault();
      dismissContextMenu();
    }
  });
  menu.replaceChildren(buildContextMenuHeader("Label (optional)"), input);
  window.setTimeout(() => input.focus(), 30);
}

// Saves run one after another, so a second save always sees the memory the first one stored.
export function saveMemoryWithGuard(category, label, content, sourceMs) {
  const run = memorySaveQueue.then(() => saveMemoryChecked(category, label, content, sourceMs));
  memorySaveQueue = run.catch(() => false);
  return run;
}

// The open thread's own memories, loaded first when the cached list is another thread's or
// was never loaded: a label is only unique against the right list.
async function memoriesOfThread(threadId) {
  const cached = Array.isArray(STATE.savedMemories) && STATE.savedMemoriesThreadId === threadId;
  const memories = cached ? STATE.savedMemories : await loadSavedMemories(threadId);
  return memories.filter((memory) =>
    memory && typeof memory === "object" &&
    (memory.thread_id === undefined || memory.thread_id === threadId) &&
    (memory.collection_name === undefined || memory.collection_name === null));
}

// Overwrites a saved memory in place; the texts say what is being replaced.
async function replaceSavedMemory(existing, category, label, content, sourceMs, texts) {
  try {
    await invoke("update_memory", { memoryId: existing.id, category, label, content, sourceMs });
  } catch (error) {
    console.error(texts.failLog, error);
    showToast(texts.failToast);
    return false;
  }
  refreshSavedMemory(existing, category, label, content, sourceMs);
  showToast(texts.doneToast);
  return true;
}

async function saveMemoryChecked(category, label, content, sourceMs) {
  try {
    const thread = STATE.selectedThread;
    if (!thread || isBlank(content)) return false;
    const cleanLabel = typeof label === "string" ? label.trim() : "";
    const compared = cleanLabel.toLowerCase();
    const time = Number.isFinite(Number(sourceMs)) && sourceMs !== null ? Math.round(Number(sourceMs)) : null;
    let existing = null;
    if (compared !== "") {
      let memories;
      try {
        memories = await memoriesOfThread(thread.id);
      } catch (error) {
        // Without the thread's list a second plan or label could slip in: store nothing.
        console.error("[Orvanel] list_memories failed", error);
        showToast("Failed to save memory");
        return false;
      }
      existing = memories.find((memory) =>
        typeof memory.label === "string" && memory.label.trim().toLowerCase() === compared) || null;
    }

    if (existing && compared === "plan") {
      const replace = await showConfirmModal(
        "Only one Plan can live in memory",
        "The Plan is the single living checklist the next session reads and updates at each transition — keeping two would split that source of truth. To capture other important details, save them as Notes instead.",
        "Replace existing Plan",
        "Cancel",
      );
      if (!replace) return false;
      const planTime = time === null ? Date.now() : time;
      return replaceSavedMemory(existing, category, cleanLabel, content, planTime, {
        failLog: "[Orvanel] plan replace failed",
        failToast: "Failed to save plan",
        doneToast: "Plan replaced",
      });
    }

    if (existing) {
      const captured = existing.source_ms === null || existing.source_ms === undefined
        ? "capture date unknown"
        : `captured ${formatCaptureDate(Number(existing.source_ms))}`;
      const replace = await showConfirmModal(
        `Replace "${cleanLabel}"?`,
        `A memory labeled "${cleanLabel}" already exists (${captured}). Replace it with this version, or keep both?`,
        "Replace",
        "Keep both",
      );
      if (replace) {
        return replaceSavedMemory(existing, category, cleanLabel, content, time, {
          failLog: "[Orvanel] memory replace failed",
          failToast: "Failed to update memory",
          doneToast: "Memory updated",
        });
      }
    }

    let record;
    try {
      record = await invoke("add_memory", {
        threadId: thread.id,
        category,
        label: cleanLabel === "" ? null : cleanLabel,
        content,
        sourceMs: time,
      });
    } catch (error) {
      console.error("[Orvanel] add_memory failed", error);
      showToast("Failed to save memory");
      return false;
    }
    rememberSavedMemory(thread.id, record);
    showToast(compared === "plan" ? "Saved as project plan" : "Saved to memory");
    return true;
  } catch (error) {
    console.error("[Orvanel] memory save failed", error);
    return false;
  }
}

export function bindMemoryMenu() {
  on(elements.turnList, "contextmenu", handleTurnListContextMenu);
}
