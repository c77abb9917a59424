// File memories: files dropped on the window or picked in the memory panel. Until they are
// built, saving them does nothing; the drag highlight and the picker already work.
import { FILE_DRAG_ENTER_EVENT, FILE_DRAG_LEAVE_EVENT, FILE_DROP_EVENT } from "../../core/constants.js";
import { subscribeQuietly } from "../../core/bridge.js";
import { elements } from "../../core/elements.js";
import { guarded, isShown, on } from "../../core/dom.js";

export async function handleDroppedPaths() {}
export async function handleMemoryFileDrop() {}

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
    if (!isShown(elements.memoryPanel)) return undefined;
    const payload = event ? event.payload : null;
    const paths = Array.isArray(payload) ? payload : payload && payload.paths;
    if (!Array.isArray(paths) || paths.length === 0) return undefined;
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
