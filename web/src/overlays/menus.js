// Context menus (the memory menu and the thread menu build on these): at most one open, placed
// at the pointer and kept inside the window, acting on the press itself. A menu opened from the
// keyboard takes the focus: arrows move through its items, Enter or Space picks, Escape closes
// and gives the focus back to what opened it.
import { guarded } from "../core/dom.js";

const CONTEXT_MENU_GRACE_MS = 350;
const CONTEXT_MENU_EDGE_MARGIN = 8;

let _contextMenuOpenTime = 0;
let returnFocusTo = null;
const itemActions = new WeakMap();

export function dismissContextMenu() {
  const menus = document.querySelectorAll(".ov-context-menu");
  const hadFocus = Array.from(menus).some((menu) => menu.contains(document.activeElement));
  menus.forEach((menu) => menu.remove());
  const opener = returnFocusTo;
  returnFocusTo = null;
  if (hadFocus && opener && opener.isConnected) opener.focus({ preventScroll: true });
}

function menuItems(menu) {
  return Array.from(menu.querySelectorAll(".ov-context-menu-item"));
}

function moveInMenu(menu, step) {
  const items = menuItems(menu);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  items[next].focus({ preventScroll: true });
}

function handleMenuKey(menu, event) {
  const items = menuItems(menu);
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    moveInMenu(menu, event.key === "ArrowDown" ? 1 : -1);
  } else if (event.key === "Home" || event.key === "End") {
    if (items.length) items[event.key === "Home" ? 0 : items.length - 1].focus({ preventScroll: true });
  } else if (event.key === "Enter" || event.key === " ") {
    const item = items.find((candidate) => candidate === document.activeElement);
    if (item && itemActions.has(item)) guarded("menu action", itemActions.get(item))(event);
  } else if (event.key === "Escape" || event.key === "Tab") {
    dismissContextMenu();
  } else {
    return;
  }
  event.preventDefault();
  event.stopPropagation();
}

// Gives an open menu the focus on its first item; the focus goes back to `opener` when it closes.
export function focusContextMenu(menu, opener) {
  returnFocusTo = opener || null;
  moveInMenu(menu, 1);
}

// Where a menu opened from the keyboard stands: under the element it is for.
export function placeContextMenuAt(menu, element) {
  const rect = element.getBoundingClientRect();
  placeContextMenu(menu, Math.round(rect.left + Math.min(24, rect.width / 2)), Math.round(rect.bottom));
}

// The keys of a GTK desktop that open a context menu: the Menu key and Shift+F10.
export function isContextMenuKey(event) {
  return event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey && !event.ctrlKey && !event.altKey);
}

// Opens an empty menu at the pointer; the caller fills it and then calls placeContextMenu.
export function openContextMenu() {
  dismissContextMenu();
  _contextMenuOpenTime = Date.now();
  const menu = document.createElement("div");
  menu.className = "ov-context-menu";
  menu.setAttribute("role", "menu");
  menu.addEventListener("keydown", (event) => handleMenuKey(menu, event));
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
  item.setAttribute("role", "menuitem");
  item.tabIndex = -1;
  itemActions.set(item, onPress);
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
