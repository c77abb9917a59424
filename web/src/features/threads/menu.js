// The thread menu: rename, hide or unhide. Hiding itself is hidden.js.
import { STATE } from "../../core/state.js";
import { buildContextMenuItem, dismissContextMenu, openContextMenu, placeContextMenu } from "../../overlays/menus.js";
import { setThreadHidden } from "./hidden.js";
import { selectThreadById } from "./selection.js";
import { renameSelectedThread } from "./titles.js";

export function showThreadContextMenu(x, y, thread) {
  const menu = openContextMenu();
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
  placeContextMenu(menu, x, y);
  return menu;
}
