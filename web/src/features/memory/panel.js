// The memory side panel: the open thread's memories, the global collections, the editor.
// Until the panel is built, rendering it does nothing; the list it keeps is loaded here.
import { invoke } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { guarded, isShown, on, setHidden } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";

claimState({
  memoryContentHashes: new Set(),
});

// STATE.savedMemories holds one thread's memories; STATE.savedMemoriesThreadId says whose.
export async function loadSavedMemories(threadId) {
  const answer = await invoke("list_memories", { threadId });
  const memories = Array.isArray(answer) ? answer : [];
  STATE.savedMemories = memories;
  STATE.savedMemoriesThreadId = threadId;
  return memories;
}

export async function renderMemoryPanel() {}

export function bindMemoryPanel() {
  on(elements.jumpMemory, "click", guarded("opening memory", () => {
    const panel = elements.memoryPanel;
    if (!panel) return undefined;
    setHidden(panel, isShown(panel));
    return isShown(panel) ? renderMemoryPanel() : undefined;
  }));
  on(elements.memoryPanelClose, "click", () => setHidden(elements.memoryPanel, true));
  on(elements.memoryViewThread, "click", guarded("showing memory", () => {
    STATE.memoryView = "thread";
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
  on(elements.memoryViewGlobal, "click", guarded("showing memory", () => {
    STATE.memoryView = "global";
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
  on(elements.memoryGlobalBack, "click", guarded("showing memory", () => {
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
}
