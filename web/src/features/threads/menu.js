// The thread menu: rename, hide or unhide. Hiding itself is hidden.js.
import { STATE } from "../../core/state.js";
import {
  buildContextMenuItem, dismissContextMenu, focusContextMenu, openContextMenu, placeContextMenu, placeContextMenuAt,
} from "../../overlays/menus.js";
import { setThreadHidden } from "./hidden.js";
import { selectThreadById } from "./selection.js";
import { renameSelectedThread } from "./titles.js";

// At the pointer, or with `row` (opened from the keyboard) under that row, taking the focus.
export function showThreadContextMenu(x, y, thread, row = null) {
  const menu = openContextMenu();
  menu.dataset.threadId = thread.id;
  menu.appendChild(buildContextMenuItem("Rename", async () => {
    dismissContextMenu();
    await selectThreadById(thread.id);
    if (STATE.selectedThread && STATE.selectedThread.id === thread.id) await renameSelectedThread();
  }));
  const hidden = Boolean(thread.user_hidden);
  menu.appendChild(buildContextMenuItem(hidden ? "Unhide thread" : "Hide thread", () => {
    dismissContextMenu();
    return setThreadHidden(thread.id, !hidden);
  }));
  if (row) {
    placeContextMenuAt(menu, row);
    focusContextMenu(menu, row);
  } else {
    placeContextMenu(menu, x, y);
  }
  return menu;
}
