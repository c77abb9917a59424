// Context menus (the memory menu and the thread menu build on these): at most one open, placed
// at the pointer and kept inside the window, acting on the press itself.
import { guarded } from "../core/dom.js";

const CONTEXT_MENU_GRACE_MS = 350;
const CONTEXT_MENU_EDGE_MARGIN = 8;

let _contextMenuOpenTime = 0;

export function dismissContextMenu() {
  document.querySelectorAll(".ov-context-menu").forEach((menu) => menu.remove());
}

// Opens an empty menu at the pointer; the caller fills it and then calls placeContextMenu.
export function openContextMenu() {
  dismissContextMenu();
  _contextMenuOpenTime = Date.now();
  const menu = document.createElement("div");
  menu.className = "ov-context-menu";
  return menu;
}

export function placeContextMenu(menu, x, y) {
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  if (!menu.isConnected) document.body.appendChild(menu);
  const rect = menu.getBoundingClientRect();
  if (x + rect.width > window.innerWidth) {
    menu.style.left = `${window.innerWidth - rect.width - CONTEXT_MENU_EDGE_MARGIN}px`;
  }
  if (y + rect.height > window.innerHeight) {
    menu.style.top = `${window.innerHeight - rect.height - CONTEXT_MENU_EDGE_MARGIN}px`;
  }
}

export function buildContextMenuHeader(text) {
  const header = document.createElement("div");
  header.className = "ov-context-menu-header";
  header.textContent = text;
  return header;
}

export function buildContextMenuSeparator() {
  const separator = document.createElement("div");
  separator.className = "ov-context-menu-separator";
  return separator;
}

// Items act on the press itself and keep it from the page, so a text selection survives.
export function buildContextMenuItem(content, onPress, extraClass) {
  const item = document.createElement("div");
  item.className = extraClass ? `ov-context-menu-item ${extraClass}` : "ov-context-menu-item";
  if (typeof content === "string") item.textContent = content;
  else if (content) item.appendChild(content);
  item.addEventListener("mousedown", (event) => {
    event.preventDefault();
    event.stopPropagation();
    guarded("menu action", onPress)(event);
  });
  return item;
}

// A press dismisses the open menu, except the press that opened it and presses inside it.
function handleDocumentMouseDown(event) {
  const menu = document.querySelector(".ov-context-menu");
  if (!menu) return;
  if (Date.now() - _contextMenuOpenTime < CONTEXT_MENU_GRACE_MS) return;
  if (event.target && menu.contains(event.target)) return;
  dismissContextMenu();
}

export function bindContextMenus() {
  document.addEventListener("mousedown", handleDocumentMouseDown);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") dismissContextMenu();
  });
}
