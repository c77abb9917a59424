// The panel's global view: the named collections, usable from any thread of either service,
// one open collection with its members, and attaching a whole collection to the next message.
import { prependIcon } from "../../core/icons.js";
import { invoke } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { buildActionButton, guarded, setHidden } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE } from "../../core/state.js";
import { showToast } from "../../overlays/toast.js";
import { showConfirmModal } from "../../overlays/dialogs.js";
import { buildMemoryAttachmentsFromList } from "./bundles.js";
import { addMemoryAttachments, buildMemoryItemEl, removeMemory } from "./row.js";
import { SAVE_COLLECTION_LABEL, buildMemoryEmptyLine, isLatestMemoryRender } from "./saved.js";

function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}

async function deleteCollection(name) {
  const confirmed = await showConfirmModal(
    `Delete "${name}"?`,
    "This removes the entire global collection. Thread memories it was made from are unaffected.",
    "Delete collection",
    "Keep",
    true,
  );
  if (!confirmed) return;
  try {
    const answer = await invoke("list_collection_memories", { name });
    for (const memory of Array.isArray(answer) ? answer : []) {
      await invoke("delete_memory", { memoryId: memory.id });
    }
    showToast(`Deleted "${name}"`);
  } catch (error) {
    // What is left of the collection shows at the next render.
    console.error("[Orvanel] deleting a collection failed", error);
  }
  await signal("memory-changed");
}

function buildCollectionRow(collection) {
  const row = document.createElement("div");
  row.className = "memory-collection-row";
  const name = document.createElement("span");
  name.className = "memory-collection-name";
  name.textContent = collection.name;
  name.title = collection.name;
  const count = document.createElement("span");
  count.className = "memory-collection-count";
  count.textContent = plural(Number(collection.count) || 0, "memory", "memories");
  const remove = buildActionButton("×", "memory-delete", guarded("deleting a collection", (event) => {
    event.stopPropagation();
    return deleteCollection(collection.name);
  }));
  remove.title = "Delete this collection";
  remove.setAttribute("aria-label", "Delete this collection");
  row.append(name, count, remove);
  row.addEventListener("click", guarded("opening a collection", () => {
    STATE.memoryCollection = collection.name;
    return signal("memory-changed");
  }));
  return row;
}

function attachCollection(name, memories) {
  const attachments = buildMemoryAttachmentsFromList(memories, name);
  if (attachments.length === 0) return;
  addMemoryAttachments(attachments);
  showToast(`Attached "${name}" (${plural(attachments.length, "file", "files")}) to next message`);
}

function buildAttachAllButton(name, memories) {
  const thread = STATE.selectedThread;
  const title = thread && typeof thread.title === "string" ? thread.title.trim() : "";
  const label = title !== "" ? `Attach all to "${title}"` : "Attach all to this thread";
  const button = prependIcon(buildActionButton(label, "memory-save-collection memory-attach-all",
    () => attachCollection(name, memories)), "paperclip");
  button.disabled = !thread;
  button.title = thread
    ? "Attach every memory in this collection to the open thread’s next message"
    : "Open a thread first";
  return button;
}

function removeFromCollection(memory) {
  return removeMemory(memory, "Removed from collection");
}

async function renderCollectionList(list, generation) {
  setHidden(elements.memoryGlobalBack, true);
  const answer = await invoke("list_memory_collections", {});
  if (!isLatestMemoryRender(generation)) return;
  const collections = Array.isArray(answer) ? answer : [];
  if (elements.memoryCount) elements.memoryCount.textContent = collections.length > 0 ? `(${collections.length})` : "";
  if (!list) return;
  if (collections.length === 0) {
    list.replaceChildren(buildMemoryEmptyLine(
      `No global collections yet. In a thread, use "${SAVE_COLLECTION_LABEL}" to create one.`));
    return;
  }
  list.replaceChildren(...collections.map(buildCollectionRow));
}

async function renderOpenCollection(list, name, generation) {
  setHidden(elements.memoryGlobalBack, false);
  const answer = await invoke("list_collection_memories", { name });
  if (!isLatestMemoryRender(generation) || STATE.memoryCollection !== name) return;
  const memories = Array.isArray(answer) ? answer : [];
  if (elements.memoryCount) elements.memoryCount.textContent = `${name} (${memories.length})`;
  if (!list) return;
  if (memories.length === 0) {
    list.replaceChildren(buildMemoryEmptyLine("This collection is empty."));
    return;
  }
  list.replaceChildren(
    buildAttachAllButton(name, memories),
    ...memories.map((memory) => buildMemoryItemEl(memory, { allowEdit: false, onDelete: removeFromCollection })),
  );
}

export async function renderGlobalMemoryView(generation) {
  const list = elements.memoryList;
  const name = STATE.memoryCollection;
  try {
    if (typeof name === "string" && name !== "") await renderOpenCollection(list, name, generation);
    else await renderCollectionList(list, generation);
  } catch (error) {
    console.error("[Orvanel] renderGlobalMemoryView failed", error);
    if (isLatestMemoryRender(generation)) {
      if (list) list.replaceChildren();
      if (elements.memoryCount) elements.memoryCount.textContent = "";
    }
  }
}
