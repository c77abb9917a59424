// References to the page's elements, looked up once by id when the script runs (module scripts
// run after the page is parsed). An element missing from the page is simply absent.

// Every id the script looks up.
export const ELEMENT_IDS = [
  "terms-gate", "terms-text", "terms-decline", "terms-agree",
  "guide-overlay", "guide-close", "guide-done",
  "boot-fallback", "app-shell", "sidebar",
  "service-chatgpt", "service-claude",
  "new-local-thread", "open-provider-window", "refresh-provider-threads",
  "provider-status", "provider-status-dot", "provider-status-text", "provider-sign-out",
  "conversations-header", "thread-count", "thread-search-toggle", "thread-search-inline",
  "thread-search-all", "thread-search-close", "thread-search-results", "thread-list",
  "open-guide",
  "workspace", "workspace-header", "thread-eyebrow", "thread-title", "rename-thread", "thread-workspace-row",
  "thread-workspace-name", "rename-workspace", "thread-meta", "header-open-provider",
  "header-import-thread", "empty-state", "thread-shell", "thread-scroll",
  "thread-search", "thread-search-input", "thread-search-count", "thread-search-prev",
  "thread-search-next",
  "memory-review", "memory-review-count", "memory-review-prev", "memory-review-next",
  "memory-review-save", "memory-review-dismiss", "memory-review-done", "memory-review-badge",
  "memory-review-date", "memory-review-label", "memory-review-match",
  "memory-review-match-text", "memory-review-replace", "memory-review-keep",
  "memory-review-content",
  "jump-to-top", "jump-to-bottom", "jump-search", "jump-timestamps", "jump-memory",
  "memory-icon-badge", "turn-list",
  "composer-shell", "composer-form", "composer-file-input", "attachment-tray",
  "composer-attach", "composer-input", "composer-send", "composer-hint",
  "composer-thread-state",
  "memory-panel", "memory-count", "memory-panel-close", "memory-view-thread",
  "memory-view-global", "memory-global-back", "memory-review-open", "memory-list",
  "memory-file-input", "memory-drop", "memory-scan",
];

function camelCaseId(id) {
  return id.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
}

function collectElements() {
  const table = {};
  for (const id of ELEMENT_IDS) {
    const element = document.getElementById(id);
    if (element) table[camelCaseId(id)] = element;
  }
  table.serviceButtons = Array.from(document.querySelectorAll(".service-pill"));
  return table;
}

export const elements = collectElements();
