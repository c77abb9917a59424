// File memories: files dropped on the window (read natively by path) or picked in the memory
// panel, saved as "file" memories under a cleaned name so that a re-downloaded copy matches.
import {
  FILE_DRAG_ENTER_EVENT, FILE_DRAG_LEAVE_EVENT, FILE_DROP_EVENT, MEMORY_FILE_MAX_BYTES,
} from "../../core/constants.js";
import { invoke, subscribeQuietly } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { guarded, isShown, on } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import { errorText, isBlank } from "../../core/text.js";
import { showToast } from "../../overlays/toast.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import { capturedText } from "./bundles.js";
import { memoryContentHash } from "./hash.js";
import { refreshSavedMemory, rememberSavedMemory, savedMemoriesOf } from "./saved.js";
import { renderMemoryPanel } from "./panel.js";

// Download suffixes go: "a (1).json", "a.json (1)", "a.json-2", "a copy.json" all become
// "a.json". Digits right after an extension are kept unless a separator comes first, so
// "song.mp3" stays "song.mp3". A blank run is tried from its first blank only.
export function normalizeDroppedFileName(name) {
  const given = String(name == null ? "" : name);
  const cleaned = given.trim()
    .replace(/(?<!\s)\s*\(\d+\)(\.[A-Za-z0-9]+)$/, "$1")
    .replace(/(\.[A-Za-z0-9]+)\s*\(\d+\)$/, "$1")
    .replace(/(\.[A-Za-z]+)[ \-_]\d+$/, "$1")
    .replace(/(?<!\s)\s+copy(\s*\d*)?(\.[A-Za-z0-9]+)$/i, "$2");
  return cleaned === "" ? given : cleaned;
}

function lastPathComponent(path) {
  const parts = String(path == null ? "" : path).split(/[\\/]/).filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
}

async function storeFileMemory(thread, name, content) {
  if (!thread || isBlank(content)) return false;
  const label = normalizeDroppedFileName(name);
  let existing = null;
  try {
    const saved = await savedMemoriesOf(thread.id);
    existing = saved.find((memory) => memory && memory.category === "file" && memory.label === label) || null;
  } catch (error) {
    console.warn("[Orvanel] list_memories failed:", error);
  }
  const now = Date.now();
  if (existing) {
    const replace = await showConfirmModal(
      `Replace "${label}"?`,
      `A file memory named "${label}" already exists (${capturedText(existing.source_ms)}). Replace it with this newer version, or keep both?`,
      "Replace",
      "Keep both",
    );
    if (replace) {
      try {
        await invoke("update_memory", { memoryId: existing.id, category: "file", label, content, sourceMs: now });
      } catch (error) {
        console.error("[Orvanel] update_memory failed", error);
        showToast(`Failed to replace "${label}"`);
        return false;
      }
      refreshSavedMemory(existing, "file", label, content, now);
      STATE.memoryContentHashes.add(memoryContentHash(content));
      return true;
    }
  }
  try {
    const record = await invoke("add_memory", { threadId: thread.id, category: "file", label, content, sourceMs: now });
    rememberSavedMemory(thread.id, record);
  } catch (error) {
    console.error("[Orvanel] add_memory failed", error);
    showToast(`Failed to save "${label}"`);
    return false;
  }
  STATE.memoryContentHashes.add(memoryContentHash(content));
  return true;
}

export function saveDroppedFileMemory(name, content) {
  return storeFileMemory(STATE.selectedThread, name, content);
}

function filesSavedText(count, verb) {
  return `${count} ${count === 1 ? "file" : "files"} ${verb} to memory`;
}

// Each path in turn; a file's error is shown and the others go on. The files go to the thread
// that was open at the drop.
export async function handleDroppedPaths(paths) {
  const thread = STATE.selectedThread;
  if (!thread || !Array.isArray(paths)) return 0;
  let saved = 0;
  for (const path of paths) {
    if (typeof path !== "string" || path === "") continue;
    let file;
    try {
      file = await invoke("read_dropped_file", { path });
    } catch (error) {
      showToast(`"${lastPathComponent(path)}": ${errorText(error)}`);
      continue;
    }
    const name = file && typeof file.name === "string" && file.name !== "" ? file.name : lastPathComponent(path);
    const content = file && typeof file.content === "string" ? file.content : "";
    if (await storeFileMemory(thread, name, content)) saved += 1;
  }
  if (saved > 0) {
    showToast(filesSavedText(saved, "saved"));
    await renderMemoryPanel();
  }
  return saved;
}

// The file's text, refused unless it is valid UTF-8 (as a dropped file is).
function readFileAsText(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      try {
        resolve(new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(reader.result)));
      } catch (error) {
        reject(error);
      }
    };
    reader.onerror = () => reject(reader.error || new Error("read failed"));
    reader.readAsArrayBuffer(file);
  });
}

export async function handleMemoryFileDrop(files) {
  const thread = STATE.selectedThread;
  if (!thread) return 0;
  let saved = 0;
  for (const file of Array.from(files || [])) {
    if (!file) continue;
    const name = String(file.name || "");
    if (Number(file.size) > MEMORY_FILE_MAX_BYTES) {
      showToast(`"${name}" is too large (${Math.round(Number(file.size) / 1000)}k > 500k)`);
      continue;
    }
    let content;
    try {
      content = await readFileAsText(file);
    } catch (error) {
      showToast(`Could not read "${name}"`);
      continue;
    }
    if (await storeFileMemory(thread, name, content)) saved += 1;
  }
  if (saved > 0) {
    showToast(filesSavedText(saved, "added"));
    await renderMemoryPanel();
  }
  return saved;
}

function bindFileDragEvents() {
  subscribeQuietly(FILE_DRAG_ENTER_EVENT, () => {
    if (isShown(elements.memoryPanel) && elements.memoryDrop) {
      elements.memoryDrop.classList.add("drag-active");
    }
  });
  subscribeQuietly(FILE_DRAG_LEAVE_EVENT, () => {
    if (elements.memoryDrop) elements.memoryDrop.classList.remove("drag-active");
  });
  subscribeQuietly(FILE_DROP_EVENT, guarded("dropping files", (event) => {
    if (elements.memoryDrop) elements.memoryDrop.classList.remove("drag-active");
    const payload = event ? event.payload : null;
    const paths = Array.isArray(payload) ? payload : payload && payload.paths;
    if (!Array.isArray(paths) || paths.length === 0) return undefined;
    // A drop that is not kept says why, so that a file never vanishes without a word.
    if (!STATE.selectedThread) {
      showToast("Open a conversation first: dropped files are kept in its memory.");
      return undefined;
    }
    if (!isShown(elements.memoryPanel)) {
      showToast("Open the memory panel to keep dropped files in this conversation's memory.");
      return undefined;
    }
    return handleDroppedPaths(paths);
  }));
}

export function bindMemoryFiles() {
  bindFileDragEvents();
  on(elements.memoryDrop, "click", () => {
    if (elements.memoryFileInput) elements.memoryFileInput.click();
  });
  on(elements.memoryFileInput, "change", guarded("saving files", async () => {
    const input = elements.memoryFileInput;
    try {
      await handleMemoryFileDrop(Array.from(input.files || []));
    } finally {
      input.value = "";
    }
  }));
}
