// One memory in the panel: its row with the attach, edit and delete actions, the inline editor,
// and attaching a memory to the composer's next message.
import { invoke } from "../../core/bridge.js";
import { buildActionButton } from "../../core/dom.js";
import { prependIcon } from "../../core/icons.js";
import { signal } from "../../core/signals.js";
import { showToast } from "../../overlays/toast.js";
import { categoryLabel, safeFileNamePart, textToDataUrl } from "./bundles.js";
import { formatSourceTime } from "./neighbours.js";
import { buildMemoryBadge } from "./save-menu.js";

export function isPlanMemory(memory) {
  return Boolean(memory) && typeof memory.label === "string" && memory.label.trim().toLowerCase() === "plan";
}

// A tray item id: the prefix, the epoch milliseconds, "_" and hex digits of a random fraction.
export function memoryAttachmentId() {
  return `mematt_${Date.now()}_${Math.random().toString(16).slice(2)}`;
}

// A file keeps its own name; anything else is named after its label or category, as .txt.
export function memoryAttachmentFileName(memory) {
  const label = typeof memory.label === "string" ? memory.label.trim() : "";
  if (memory.category === "file" && /\.[A-Za-z0-9]+$/.test(label)) return label;
  const base = label !== "" ? label : `${memory.category}-memory`;
  return `${safeFileNamePart(base)}.txt`;
}

// Puts ready attachments into the composer's tray as memory attachments.
export function addMemoryAttachments(attachments) {
  const items = attachments.map((attachment) => ({
    id: memoryAttachmentId(),
    name: attachment.name,
    mimeType: attachment.mimeType,
    size: attachment.size,
    dataUrl: attachment.dataUrl,
  }));
  signal("attach-files", items);
  return items;
}

export function attachMemoryToNextMessage(memory) {
  const name = memoryAttachmentFileName(memory);
  const mimeType = name.endsWith(".json") ? "application/json" : "text/plain";
  const content = String(memory.content == null ? "" : memory.content);
  addMemoryAttachments([{ name, mimeType, size: content.length, dataUrl: textToDataUrl(content, mimeType) }]);
  showToast(`Attached "${name}" to next message`);
}

function textSpan(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

function iconButton(label, className, title, onClick) {
  const button = buildActionButton(label, className, (event) => {
    event.stopPropagation();
    onClick(event);
  });
  button.title = title;
  button.setAttribute("aria-label", title);
  return button;
}

// Deletes one memory, a thread's or a collection's; a failure shows only in the console and in
// the stored state at the next render.
export async function removeMemory(memory, doneToast) {
  try {
    await invoke("delete_memory", { memoryId: memory.id });
  } catch (error) {
    console.error("[Orvanel] delete_memory failed", error);
    return;
  }
  showToast(doneToast);
  await signal("memory-changed");
}

export function buildMemoryItemEl(memory, { allowEdit = true, onDelete = null } = {}) {
  const row = document.createElement("div");
  row.className = "memory-item";
  row.dataset.memoryId = memory.id;
  const plan = isPlanMemory(memory);
  row.appendChild(plan ? buildMemoryBadge("plan", "Plan") : buildMemoryBadge(memory.category, categoryLabel(memory.category)));
  if (!plan && typeof memory.label === "string" && memory.label !== "") {
    const name = textSpan("memory-name", memory.label);
    name.title = memory.label;
    row.appendChild(name);
  }
  if (memory.source_ms !== null && memory.source_ms !== undefined) {
    row.appendChild(textSpan("memory-time", formatSourceTime(Number(memory.source_ms))));
  }
  row.appendChild(textSpan("memory-preview", String(memory.content == null ? "" : memory.content)));
  row.appendChild(prependIcon(iconButton("", "memory-attach", "Attach to next message",
    () => attachMemoryToNextMessage(memory)), "paperclip"));
  if (allowEdit) {
    row.appendChild(iconButton("✎", "memory-edit", "Edit memory", () => openMemoryEditor(row, memory)));
  }
  row.appendChild(iconButton("×", "memory-delete", "Delete memory", () => {
    const action = typeof onDelete === "function" ? onDelete(memory) : removeMemory(memory, "Memory removed");
    Promise.resolve(action).catch((error) => console.error("[Orvanel] deleting a memory failed", error));
  }));
  row.addEventListener("click", (event) => {
    if (row.classList.contains("editing")) return;
    if (event.target && event.target.closest && event.target.closest("button")) return;
    row.classList.toggle("expanded");
  });
  return row;
}

async function saveMemoryEdit(row, memory, labelInput, contentInput) {
  const content = contentInput.value.trim();
  if (content === "") {
    showToast("Memory content cannot be empty");
    return;
  }
  const label = labelInput.value.trim();
  try {
    await invoke("update_memory", {
      memoryId: memory.id,
      category: memory.category,
      label: label === "" ? null : label,
      content,
      sourceMs: null,
    });
    showToast("Memory updated");
  } catch (error) {
    console.error("[Orvanel] update_memory failed", error);
    showToast("Failed to update memory");
  }
  row.classList.remove("editing");
  await signal("memory-changed");
}

export function openMemoryEditor(row, memory) {
  row.classList.add("expanded", "editing");
  const editor = document.createElement("div");
  editor.className = "memory-editor";
  editor.addEventListener("click", (event) => event.stopPropagation());
  const labelInput = document.createElement("input");
  labelInput.type = "text";
  labelInput.className = "memory-editor-label";
  labelInput.placeholder = "Label (optional — labels group versions)";
  labelInput.value = typeof memory.label === "string" ? memory.label : "";
  const contentInput = document.createElement("textarea");
  contentInput.className = "memory-editor-content";
  contentInput.value = String(memory.content == null ? "" : memory.content);
  const actions = document.createElement("div");
  actions.className = "memory-editor-actions";
  const cancel = buildActionButton("Cancel", "memory-editor-cancel", () => {
    row.classList.remove("editing");
    signal("memory-changed").catch((error) => console.error("[Orvanel] renderMemoryPanel failed", error));
  });
  const save = buildActionButton("Save", "memory-editor-save", () => {
    saveMemoryEdit(row, memory, labelInput, contentInput)
      .catch((error) => console.error("[Orvanel] saving a memory edit failed", error));
  });
  actions.append(cancel, save);
  editor.append(labelInput, contentInput, actions);
  row.replaceChildren(editor);
  contentInput.focus();
  return editor;
}
