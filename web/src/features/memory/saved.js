// The open thread's saved memories as last listed, and the turn of the panel's renders: each
// render supersedes the one before, and an answer that arrives for an older one is dropped.
import { invoke } from "../../core/bridge.js";
import { STATE, claimState } from "../../core/state.js";
import { memoryContentHash } from "./hash.js";

export const SAVE_COLLECTION_LABEL = "Save as global collection";

claimState({
  memoryContentHashes: new Set(),
  savedMemories: null,
  savedMemoriesThreadId: null,
});

let memoryRenderGeneration = 0;

export function nextMemoryRender() {
  memoryRenderGeneration += 1;
  return memoryRenderGeneration;
}

export function latestMemoryRender() {
  return memoryRenderGeneration;
}

export function isLatestMemoryRender(generation) {
  return generation === memoryRenderGeneration;
}

// STATE.savedMemories holds one thread's memories; STATE.savedMemoriesThreadId says whose.
export async function loadSavedMemories(threadId) {
  const answer = await invoke("list_memories", { threadId });
  const memories = Array.isArray(answer) ? answer : [];
  STATE.savedMemories = memories;
  STATE.savedMemoriesThreadId = threadId;
  return memories;
}

// The open thread's saved memories, listed again when the cached list is another thread's.
export async function savedMemoriesOf(threadId) {
  if (Array.isArray(STATE.savedMemories) && STATE.savedMemoriesThreadId === threadId) return STATE.savedMemories;
  const memories = await loadSavedMemories(threadId);
  if (STATE.selectedThread && STATE.selectedThread.id === threadId) {
    STATE.memoryContentHashes = new Set(memories.map((memory) => memoryContentHash(memory.content)));
  }
  return memories;
}

export function rememberSavedMemory(threadId, record) {
  if (Array.isArray(STATE.savedMemories) && STATE.savedMemoriesThreadId === threadId &&
      record && typeof record === "object" && record.id) {
    STATE.savedMemories.push(record);
  }
}

export function refreshSavedMemory(existing, category, label, content, sourceMs) {
  existing.category = category;
  existing.label = label;
  existing.content = content;
  if (sourceMs !== null) existing.source_ms = sourceMs;
}

export function buildMemoryEmptyLine(text) {
  const line = document.createElement("div");
  line.className = "memory-empty";
  line.textContent = text;
  return line;
}
