// Orvanel workspace front end: free functions over one state record (STATE) and one table of
// element references (elements). The page talks to the native side only through the page API
// (invoke for commands, listen for events). Text from users, providers and command errors is
// always put into the page as text; the page never navigates.
"use strict";

console.log("[Orvanel] frontend marker provider-user-turn-v2");

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

const INITIAL_TURN_COUNT = 10;
const TURN_BATCH_SIZE = 10;
const PROVIDER_SYNC_SLOW_NOTICE_MS = 18000;
const PROVIDER_SYNC_TIMEOUT_MS = 90000;
const LAST_SERVICE_KEY = "localFirst:lastService";
const LAST_THREAD_KEY_PREFIX = "localFirst:lastThread:";
const EULA_VERSION = "1.0";
const LONG_MESSAGE_ATTACH_THRESHOLD = 5000;
const SESSION_TURN_THRESHOLD_DEFAULT = 100;
const MAX_HISTORY_CHARS = 100000;
const CODE_LANGUAGE_LABELS = [
  "bash", "css", "html", "javascript", "json", "jsx", "markdown", "python", "shell", "sql",
  "text", "tsx", "typescript", "xml", "yaml", "yml",
];
const IMAGE_MAX_DIM = 1568;
const IMAGE_DOWNSCALE_THRESHOLD = 700000;
const MEMORY_CATEGORIES = ["notes", "schema", "code", "config", "api", "rules", "other"];
const MEMORY_CATEGORY_LABELS = {
  notes: "Notes",
  schema: "Schema",
  code: "Code",
  config: "Config",
  api: "API",
  rules: "Rules",
  other: "Other",
  file: "File",
};
const SUGGESTION_CAP = 30;
const MEMORY_BUDGET_SOFT = 20000;
const MEMORY_BUDGET_HARD = 30000;
const MEMORY_DENSE_MAX_CHARS = 4000;
const MEMORY_FILE_BUNDLE_MAX_CHARS = 3000000;
const MEMORY_FILE_MAX_BYTES = 500000;
const SEARCH_HIGHLIGHT_ALL_LIMIT = 500;

// Preference keys besides the two above.
const EULA_ACCEPTED_KEY = "eula_accepted_version";
const SHOW_TIMESTAMPS_KEY = "show_timestamps";
const NATIVE_CONTINUATION_HINT_KEY = "hint_native_continuation_shown";
const SESSION_BASELINE_KEY_PREFIX = "session_baseline_";
const PENDING_ASSIGNMENT_KEY_PREFIX = "pending_assignment_";
const SESSION_TURN_THRESHOLD_KEY = "session_turn_threshold";

// Window-level file drags, as the desktop layer reports them to the page.
const FILE_DRAG_ENTER_EVENT = "orvanel://drag-enter";
const FILE_DRAG_LEAVE_EVENT = "orvanel://drag-leave";
const FILE_DROP_EVENT = "orvanel://drag-drop";

const RUNTIME_MISSING_MESSAGE =
  "This page needs the Orvanel desktop app runtime. Opening index.html directly in a browser will not activate buttons or local storage commands.";
const TOAST_LIFETIME_MS = 2200;
const CONTEXT_MENU_GRACE_MS = 350;
const CONTEXT_MENU_EDGE_MARGIN = 8;

// ---------------------------------------------------------------------------------------------
// State and element table
// ---------------------------------------------------------------------------------------------

let invoke = null;
let listen = null;

const STATE = {
  activeService: "chatgpt",
  threads: [],
  selectedThread: null,
  currentTurns: [],
  visibleStartIndex: 0,
  openEditorTurnId: null,
  providerSendInFlight: false,
  providerBridge: null,
  providerBridgeStatus: "",
  providerBridgeWatchdog: null,
  providerBridgeFailureNoticeTimer: null,
  bridgeDiagnostics: [],
  bridgeTimings: [],
  stoppingProviderSend: false,
  lastDirectStreamRenderAt: 0,
  lastFinalBridgeTurnByAttempt: new Map(),
  pendingSendConfirmations: new Map(),
  pendingAttachments: [],
  providerIndexInFlight: false,
  refreshingThreadIds: new Set(),
  silentRefreshThreadIds: new Set(),
  syncTimeoutsByThread: new Map(),
  syncSlowNoticeTimeoutsByThread: new Map(),
  syncDiagnosticsByThread: new Map(),
  providerImportOutcomeByThread: new Map(),
  syncBackoffUntilByThread: new Map(),
  lastProviderRefreshByThread: new Map(),
  lastProviderSendCompletedByThread: new Map(),
  pendingWorkspaceName: null,
  pendingWorkspaceGizmoId: null,
  pendingTransitionAttachments: null,
  providerIndexCompletedAt: null,
  providerIndexedServices: new Set(),
  threadSearch: {
    query: "",
    matches: [],
    activeIndex: -1,
    marks: [],
    marksByTurn: new Map(),
    highlightKey: "",
    activeMark: null,
  },
  expandedFolders: new Set(),
  showHiddenThreads: false,
  failedTurnIds: new Set(),
  memorySuggestions: [],
  suggestionDismissals: new Set(),
  branchSwitchPromptShown: new Set(),
  memoryContentHashes: new Set(),
  suggestScanCursor: {},
  sessionTransitionBaseline: {},
};

// Every id the script looks up, once, when it runs (the page is parsed by then).
const ELEMENT_IDS = [
  "terms-gate", "terms-text", "terms-decline", "terms-agree",
  "guide-overlay", "guide-close", "guide-done",
  "boot-fallback", "app-shell", "sidebar",
  "service-chatgpt", "service-claude",
  "new-local-thread", "open-provider-window", "refresh-provider-threads",
  "provider-status", "provider-status-dot", "provider-status-text", "provider-sign-out",
  "conversations-header", "thread-count", "thread-search-toggle", "thread-search-inline",
  "thread-search-all", "thread-search-close", "thread-search-results", "thread-list",
  "open-guide",
  "workspace", "workspace-header", "thread-title", "rename-thread", "thread-workspace-row",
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

const elements = collectElements();

let _contextMenuOpenTime = 0;
let bootStarted = false;
let eventsBound = false;
let activeModal = null;
let memorySaveQueue = Promise.resolve();

// ---------------------------------------------------------------------------------------------
// Small shared helpers
// ---------------------------------------------------------------------------------------------

// The text an error carries: command rejections are plain texts, thrown errors carry a message.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  if (error === undefined || error === null) return "";
  try {
    return String(error);
  } catch (_) {
    return "";
  }
}

// Only the message itself: a string rejection, or an error's message; empty otherwise.
function errorMessage(error) {
  if (typeof error === "string") return error;
  return error && typeof error.message === "string" ? error.message : "";
}

function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

function setHidden(element, hidden) {
  if (element) element.classList.toggle("hidden", Boolean(hidden));
}

function isShown(element) {
  return Boolean(element) && !element.classList.contains("hidden");
}

function setHint(text) {
  if (elements.composerHint) elements.composerHint.textContent = text;
}

// The promise of a call that may also throw before it returns one.
function attempt(call) {
  try {
    return Promise.resolve(call());
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls a command whose answer nobody waits for; its failure is only logged.
function invokeQuietly(command, args, failureNote) {
  return attempt(() => invoke(command, args))
    .catch((error) => {
      console.warn(`[Orvanel] ${failureNote || command + " failed"}:`, error);
      return null;
    });
}

function formatServiceName(service) {
  return service === "claude" ? "Claude" : "ChatGPT";
}

function activeProviderLabel() {
  const service =
    (STATE.providerBridge && STATE.providerBridge.service) ||
    (STATE.selectedThread && STATE.selectedThread.service) ||
    STATE.activeService;
  return formatServiceName(service);
}

function isRealProviderThreadId(thread) {
  const id = thread && typeof thread.remote_thread_id === "string" ? thread.remote_thread_id : "";
  return id !== "" && !id.startsWith("local-");
}

function isProviderBackedThread(thread) {
  return Boolean(thread) &&
    (thread.service === "chatgpt" || thread.service === "claude") &&
    isRealProviderThreadId(thread);
}

function formatTimestamp(milliseconds) {
  try {
    return new Date(milliseconds).toLocaleString(undefined, {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
    });
  } catch (_) {
    return String(milliseconds);
  }
}

function formatCaptureDate(milliseconds) {
  try {
    return new Date(milliseconds).toLocaleDateString(undefined, {
      month: "short",
      day: "numeric",
      year: "numeric",
    });
  } catch (_) {
    return String(milliseconds);
  }
}

function extractThreadId(address) {
  const text = typeof address === "string" ? address : "";
  const conversation = text.match(/\/c\/([A-Za-z0-9-]+)/);
  if (conversation) return conversation[1];
  const chat = text.match(/\/chat\/([A-Za-z0-9-]+)/);
  return chat ? chat[1] : null;
}

function parseTurnRawJson(turn) {
  const raw = turn && turn.content_raw_json;
  if (typeof raw !== "string" || raw === "") return null;
  try {
    const value = JSON.parse(raw);
    return value && typeof value === "object" ? value : null;
  } catch (_) {
    return null;
  }
}

function normalizeRenderedText(text) {
  return String(text == null ? "" : text).replace(/\s+/g, " ").trim();
}

// Canvas container markers (":::name{...}" and bare ":::" lines) that captured text carries.
function stripCanvasDirectives(text) {
  let out = String(text == null ? "" : text);
  out = out.replace(/:::[A-Za-z][A-Za-z0-9_-]*(?:[ \t]*\{[^}]*\})?/g, "");
  out = out.replace(/^[ \t]*:::[ \t]*$/gm, "");
  out = out.replace(/[ \t]*:::$/, "");
  out = out.replace(/\n{3,}/g, "\n\n");
  return out;
}

function extractTurnText(turn, renderedContent) {
  const raw = parseTurnRawJson(turn);
  if (raw && typeof raw.text === "string" && raw.text.trim() !== "") {
    const cleaned = stripCanvasDirectives(raw.text).trim();
    if (cleaned !== "") return cleaned;
  }
  if (renderedContent && typeof renderedContent.cloneNode === "function") {
    const copy = renderedContent.cloneNode(true);
    copy
      .querySelectorAll("style, script, .code-block-header, button, [role='button']")
      .forEach((node) => node.remove());
    const visible = normalizeRenderedText(copy.textContent);
    if (visible !== "") return visible;
  }
  if (turn && typeof turn.artifact_source === "string" && turn.artifact_source !== "") {
    return turn.artifact_source;
  }
  return "[Content not yet captured]";
}

function turnImages(turn) {
  const raw = parseTurnRawJson(turn);
  const seen = new Set();
  const images = [];
  const add = (url) => {
    if (typeof url === "string" && url !== "" && !seen.has(url)) {
      seen.add(url);
      images.push(url);
    }
  };
  if (raw && Array.isArray(raw.imageUrls)) raw.imageUrls.forEach(add);
  if (raw && Array.isArray(raw.attachments)) {
    for (const item of raw.attachments) {
      if (item && typeof item.mimeType === "string" && item.mimeType.startsWith("image/")) {
        add(item.dataUrl);
      }
    }
  }
  return images;
}

// The moment a turn was written: the provider's time (seconds or milliseconds) wins over the
// local import time.
function turnDisplayTime(turn) {
  if (!turn) return 0;
  let provider = Number(turn.provider_created_at);
  if (Number.isFinite(provider) && provider > 0) {
    if (provider < 100000000000) provider *= 1000;
    return provider;
  }
  const created = Number(turn.created_at);
  return Number.isFinite(created) ? created : 0;
}

function escapeHtml(text) {
  if (text === undefined || text === null) return "";
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function resizeComposerInput() {
  const input = elements.composerInput;
  if (!input) return;
  input.style.height = "auto";
  const declaredMax = parseFloat(window.getComputedStyle(input).maxHeight);
  const maxHeight = Number.isFinite(declaredMax) && declaredMax > 0 ? declaredMax : 220;
  const contentHeight = input.scrollHeight;
  const next = Math.max(28, Math.min(contentHeight, maxHeight));
  input.style.height = `${next}px`;
  input.style.overflowY = contentHeight > maxHeight ? "auto" : "hidden";
  const frame = input.closest(".composer-frame");
  if (frame) frame.classList.toggle("composer-frame-expanded", next > 48);
}

function buildActionButton(label, className, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = label;
  if (typeof onClick === "function") button.addEventListener("click", onClick);
  return button;
}

// ---------------------------------------------------------------------------------------------
// Page API, preferences and clipboard
// ---------------------------------------------------------------------------------------------

function isDesktopRuntimeAvailable() {
  const api = window.__ORVANEL__;
  const internals = window.__ORVANEL_INTERNALS__;
  return Boolean(
    (api && api.core && typeof api.core.invoke === "function") ||
      (internals && typeof internals.invoke === "function"),
  );
}

async function resolveDesktopBridge() {
  const internals = window.__ORVANEL_INTERNALS__;
  if (internals && typeof internals.invoke === "function") {
    if (!window.__ORVANEL__ || typeof window.__ORVANEL__ !== "object") window.__ORVANEL__ = {};
    const api = window.__ORVANEL__;
    if (!api.core || typeof api.core !== "object") api.core = {};
    if (typeof api.core.invoke !== "function") {
      api.core.invoke = (command, args) =>
        attempt(() => internals.invoke(command, args)).catch((error) => {
          throw errorText(error);
        });
    }
  }
  const api = window.__ORVANEL__;
  const core = api && api.core;
  const events = api && api.event;
  let resolvedInvoke = null;
  if (core && typeof core.invoke === "function") {
    resolvedInvoke = (command, args) => core.invoke(command, args);
  } else if (internals && typeof internals.invoke === "function") {
    // Rejections read as plain texts, as from the public API.
    resolvedInvoke = (command, args) =>
      attempt(() => internals.invoke(command, args)).catch((error) => {
        throw errorText(error);
      });
  }
  let resolvedListen = null;
  if (events && typeof events.listen === "function") {
    resolvedListen = (name, handler) => Promise.resolve(events.listen(name, handler));
  } else if (internals && typeof internals.listen === "function") {
    resolvedListen = (name, handler) => Promise.resolve(internals.listen(name, handler));
  }
  if (!resolvedInvoke) throw new Error(RUNTIME_MISSING_MESSAGE);
  return { invoke: resolvedInvoke, listen: resolvedListen };
}

async function getPreference(key) {
  try {
    const value = await invoke("get_preference", { key });
    return value === undefined ? null : value;
  } catch (error) {
    console.warn(`[Orvanel] Failed to load preference ${key}:`, error);
    return null;
  }
}

async function savePreference(key, value) {
  try {
    await invoke("save_preference", { key, value });
  } catch (error) {
    console.warn(`[Orvanel] Failed to save preference ${key}:`, error);
  }
}

async function copyTurnText(text) {
  try {
    await invoke("copy_to_clipboard", { text });
  } catch (error) {
    console.warn("[Orvanel] Failed to copy text:", error);
  }
}

// ---------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------

function setBootState(ready, transient, error) {
  if (ready) document.body.classList.add("app-ready");
  const hasError = error !== undefined && error !== null && error !== false;
  if (!transient && !hasError) return;
  const card = document.querySelector("#boot-fallback .boot-card");
  if (!card) return;
  const eyebrow = document.createElement("p");
  eyebrow.className = "boot-eyebrow";
  eyebrow.textContent = "Orvanel";
  const title = document.createElement("h1");
  title.className = "boot-title";
  const copy = document.createElement("p");
  copy.className = "boot-copy";
  if (transient) {
    title.textContent = "Hang tight…";
    copy.textContent = "Setting up your workspace…";
  } else {
    title.textContent = "Startup error";
    copy.textContent = errorText(error) || "Unknown startup error";
  }
  card.replaceChildren(eyebrow, title, copy);
}

async function bootApp() {
  if (bootStarted) return;
  bootStarted = true;
  try {
    setBootState(false, true);
    if (!isDesktopRuntimeAvailable()) throw new Error(RUNTIME_MISSING_MESSAGE);
    const bridge = await resolveDesktopBridge();
    invoke = bridge.invoke;
    listen = bridge.listen;
    await ensureTermsAccepted();
    bindEvents();
    await bindBackendEvents();
    const lastService = await getPreference(LAST_SERVICE_KEY);
    STATE.activeService = lastService === "claude" ? "claude" : "chatgpt";
    updateServiceButtons();
    updateServiceLabels();
    invokeQuietly("reveal_service_window", { service: STATE.activeService });
    await loadThreads();
    await restoreSelection({ autoSync: false });
    setBootState(true, false);
  } catch (error) {
    console.error("[Orvanel] failed to boot local-first shell:", error);
    setBootState(false, false, error);
  }
}

function ensureTermsAccepted() {
  return getPreference(EULA_ACCEPTED_KEY).then((accepted) => {
    if (accepted === EULA_VERSION) return undefined;
    const gate = elements.termsGate;
    if (!gate) return undefined;
    return new Promise((resolve) => {
      let answered = false;
      setHidden(gate, false);
      if (elements.termsText) elements.termsText.focus();
      if (elements.termsAgree) {
        elements.termsAgree.addEventListener("click", async () => {
          if (answered) return;
          answered = true;
          await savePreference(EULA_ACCEPTED_KEY, EULA_VERSION);
          setHidden(gate, true);
          resolve();
        });
      }
      if (elements.termsDecline) {
        elements.termsDecline.addEventListener("click", async () => {
          if (answered) return;
          answered = true;
          try {
            await invoke("quit_app", {});
          } catch (error) {
            console.warn("[Orvanel] quit_app failed:", error);
            window.close();
          }
        });
      }
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------------------------

function on(element, type, handler, options) {
  if (element) element.addEventListener(type, handler, options);
}

// Runs a handler that may be asynchronous, so a failure is logged instead of escaping.
function guarded(name, handler) {
  return (event) => {
    try {
      const result = handler(event);
      if (result && typeof result.then === "function") {
        result.catch((error) => console.error(`[Orvanel] ${name} failed:`, error));
      }
    } catch (error) {
      console.error(`[Orvanel] ${name} failed:`, error);
    }
  };
}

function bindEvents() {
  if (eventsBound) return;
  eventsBound = true;

  for (const pill of elements.serviceButtons) {
    on(pill, "click", guarded("switching service", () => {
      const service = pill.dataset.service;
      if (service && service !== STATE.activeService) return setActiveService(service);
      return undefined;
    }));
  }
  on(elements.newLocalThread, "click", guarded("creating a thread", () => createLocalThread()));
  on(elements.openProviderWindow, "click", guarded("opening the provider", () => {
    if (isProviderBackedThread(STATE.selectedThread)) return importSelectedProviderThread();
    return openProviderWindow();
  }));
  on(elements.headerOpenProvider, "click", guarded("opening the provider", () => openProviderWindow()));
  on(elements.headerImportThread, "click", guarded("importing the thread", () => importSelectedProviderThread()));
  on(elements.providerSignOut, "click", guarded("signing out", () => signOutActiveProvider()));
  on(elements.openGuide, "click", () => setHidden(elements.guideOverlay, false));
  on(elements.guideClose, "click", () => setHidden(elements.guideOverlay, true));
  on(elements.guideDone, "click", () => setHidden(elements.guideOverlay, true));
  on(elements.guideOverlay, "click", (event) => {
    if (event.target === elements.guideOverlay) setHidden(elements.guideOverlay, true);
  });
  on(elements.refreshProviderThreads, "click", guarded("refreshing threads", () => refreshProviderThreads()));
  on(elements.renameThread, "click", guarded("renaming the thread", () => renameSelectedThread()));
  on(elements.turnList, "contextmenu", handleTurnListContextMenu);

  document.addEventListener("click", handleDocumentLinkClick);
  document.addEventListener("mousedown", handleDocumentMouseDown);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    dismissContextMenu();
    if (STATE.memoryReviewMode) guarded("ending the review", () => endSuggestionReview())();
  });

  initThreadSearch();
  initCrossThreadSearch();
  on(elements.jumpTimestamps, "click", guarded("toggling timestamps", () => toggleTimestamps()));

  on(elements.jumpMemory, "click", guarded("opening memory", () => {
    const panel = elements.memoryPanel;
    if (!panel) return undefined;
    setHidden(panel, isShown(panel));
    return isShown(panel) ? renderMemoryPanel() : undefined;
  }));
  on(elements.memoryPanelClose, "click", () => setHidden(elements.memoryPanel, true));
  on(elements.memoryViewThread, "click", guarded("showing memory", () => {
    STATE.memoryView = "thread";
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
  on(elements.memoryViewGlobal, "click", guarded("showing memory", () => {
    STATE.memoryView = "global";
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
  on(elements.memoryGlobalBack, "click", guarded("showing memory", () => {
    STATE.memoryCollection = null;
    return renderMemoryPanel();
  }));
  on(elements.memoryScan, "click", guarded("scanning for suggestions", () => runGlobalSuggestionScan()));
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
  on(elements.memoryReviewOpen, "click", guarded("starting the review", () => startSuggestionReview()));
  on(elements.memoryReviewPrev, "click", guarded("moving the review", () => navigateReview(-1)));
  on(elements.memoryReviewNext, "click", guarded("moving the review", () => navigateReview(1)));
  on(elements.memoryReviewSave, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewKeep, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewReplace, "click", guarded("replacing a memory", () =>
    resolveReviewItem(true, { replace: true })));
  on(elements.memoryReviewDismiss, "click", guarded("dismissing a suggestion", () => resolveReviewItem(false)));
  on(elements.memoryReviewDone, "click", guarded("ending the review", () => endSuggestionReview()));
  on(elements.memoryReviewLabel, "input", guarded("labelling a suggestion", () =>
    setReviewItemLabel(elements.memoryReviewLabel.value)));

  on(elements.composerAttach, "click", () => {
    if (elements.composerFileInput) elements.composerFileInput.click();
  });
  on(elements.composerFileInput, "change", guarded("attaching files", () => handleComposerFilesPicked()));
  on(elements.threadScroll, "scroll", guarded("scrolling", () => {
    maybeLoadOlderTurns();
    updateJumpControls();
  }), { passive: true });
  on(elements.jumpToTop, "click", guarded("jumping", () => jumpToTop()));
  on(elements.jumpToBottom, "click", guarded("jumping", () => jumpToBottom()));
  on(elements.composerInput, "keydown", handleComposerKeydown);
  on(elements.composerInput, "input", () => resizeComposerInput());
  on(elements.composerInput, "paste", handleComposerPaste);
  on(elements.composerForm, "submit", handleComposerSubmit);
}

function bindFileDragEvents() {
  if (typeof listen !== "function") return;
  const subscribe = (name, handler) =>
    attempt(() => listen(name, handler))
      .catch((error) => console.warn(`[Orvanel] could not subscribe to ${name}:`, error));
  subscribe(FILE_DRAG_ENTER_EVENT, () => {
    if (isShown(elements.memoryPanel) && elements.memoryDrop) {
      elements.memoryDrop.classList.add("drag-active");
    }
  });
  subscribe(FILE_DRAG_LEAVE_EVENT, () => {
    if (elements.memoryDrop) elements.memoryDrop.classList.remove("drag-active");
  });
  subscribe(FILE_DROP_EVENT, guarded("dropping files", (event) => {
    if (elements.memoryDrop) elements.memoryDrop.classList.remove("drag-active");
    if (!isShown(elements.memoryPanel)) return undefined;
    const payload = event ? event.payload : null;
    const paths = Array.isArray(payload) ? payload : payload && payload.paths;
    if (!Array.isArray(paths) || paths.length === 0) return undefined;
    return handleDroppedPaths(paths);
  }));
}

// One listener for every message link, rendered now or later. Any other link is kept from
// navigating the workspace too.
function handleDocumentLinkClick(event) {
  const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const link = start && typeof start.closest === "function" ? start.closest("a") : null;
  if (!link) return;
  if (link.classList.contains("msg-link")) {
    event.preventDefault();
    const kind = link.dataset.kind;
    if (kind === "ext") openExternalLink(link);
    else if (kind === "sandbox") guarded("downloading a file", () => downloadSandboxLink(link))();
    return;
  }
  const href = link.getAttribute("href");
  if (href === null) return;
  event.preventDefault();
  if (/^https?:\/\//i.test(href)) openExternalLink(link);
}

function openExternalLink(link) {
  const url = link.getAttribute("href") || "";
  attempt(() => invoke("open_external", { url }))
    .catch((error) => {
      link.title = `Couldn't open link: ${errorText(error)}`;
    });
}

function handleDocumentMouseDown(event) {
  const menu = document.querySelector(".ov-context-menu");
  if (!menu) return;
  if (Date.now() - _contextMenuOpenTime < CONTEXT_MENU_GRACE_MS) return;
  if (event.target && menu.contains(event.target)) return;
  dismissContextMenu();
}

async function signOutActiveProvider() {
  const service = STATE.activeService;
  const name = formatServiceName(service);
  const confirmed = await showConfirmModal(
    `Sign out of ${name}?`,
    `This logs the provider window out of your ${name} account so you can sign into a different one. Your locally saved conversations are not affected.`,
    "Sign out",
  );
  if (!confirmed) return;
  try {
    await invoke("sign_out_provider", { service });
    setProviderStatus("error", `Signed out. Log into ${name} in the provider window, then refresh threads.`);
  } catch (error) {
    setProviderStatus("error", errorText(error));
  }
}

// ---------------------------------------------------------------------------------------------
// Composer submit, keys, paste and the file picker
// ---------------------------------------------------------------------------------------------

async function handleComposerSubmit(event) {
  if (event) event.preventDefault();
  if (STATE.providerSendInFlight) {
    try {
      await stopProviderSend();
    } catch (error) {
      console.error("[Orvanel] stopping the send failed:", error);
    }
    return;
  }
  if (!STATE.selectedThread) return;
  const input = elements.composerInput;
  const message = input ? input.value : "";
  if (isBlank(message) && STATE.pendingAttachments.length === 0) return;
  const attachments = STATE.pendingAttachments.slice();
  if (input) input.value = "";
  resizeComposerInput();
  try {
    await sendMessage(message);
  } catch (error) {
    const detail = (error && (error.stack || error.message)) || errorText(error);
    invokeQuietly("debug_log", { message: `[sendMessage] THREW: ${detail}` });
    try {
      setComposerSending(false);
    } catch (unlockError) {
      console.error("[Orvanel] unlocking the composer failed:", unlockError);
    }
    STATE.pendingAttachments = attachments;
    try {
      renderAttachmentTray();
    } catch (renderError) {
      console.error("[Orvanel] showing the attachments failed:", renderError);
    }
    if (input) input.value = message;
    resizeComposerInput();
    setHint(errorMessage(error) || "Message send failed before reaching ChatGPT.");
  }
}

function handleComposerKeydown(event) {
  if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  const form = elements.composerForm;
  if (!form) return;
  if (typeof form.requestSubmit === "function") form.requestSubmit();
  else form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
}

function handleComposerPaste(event) {
  const data = event.clipboardData;
  const files = data && data.files ? Array.from(data.files) : [];
  const images = files.filter((file) => file && typeof file.type === "string" && file.type.startsWith("image/"));
  if (images.length === 0) {
    window.requestAnimationFrame(() => resizeComposerInput());
    return;
  }
  event.preventDefault();
  attempt(() => addPendingFiles(images))
    .catch((error) => setHint(errorText(error)));
}

async function handleComposerFilesPicked() {
  const picker = elements.composerFileInput;
  const files = Array.from((picker && picker.files) || []);
  try {
    await addPendingFiles(files);
    const count = STATE.pendingAttachments.length;
    setHint(`${count} ${count === 1 ? "attachment" : "attachments"} ready to send.`);
  } catch (error) {
    setHint(errorText(error));
  } finally {
    if (picker) picker.value = "";
  }
}

// ---------------------------------------------------------------------------------------------
// Toasts, dialogs and context menus
// ---------------------------------------------------------------------------------------------

function showToast(text) {
  document.querySelectorAll(".ov-toast").forEach((toast) => toast.remove());
  const toast = document.createElement("div");
  toast.className = "ov-toast";
  toast.textContent = text == null ? "" : String(text);
  document.body.appendChild(toast);
  window.setTimeout(() => toast.remove(), TOAST_LIFETIME_MS);
  return toast;
}

// A new dialog replaces the one on screen; the replaced one answers as cancelled so that
// nobody waits on it forever.
function closeActiveModal() {
  if (activeModal) activeModal.cancel();
  document.querySelectorAll(".ov-modal-overlay").forEach((overlay) => overlay.remove());
}

function openModal(title, body, { confirmLabel, cancelLabel, danger, input, cancelValue, confirmValue }) {
  closeActiveModal();
  return new Promise((resolve) => {
    const overlay = document.createElement("div");
    overlay.className = "ov-modal-overlay";
    const box = document.createElement("div");
    box.className = "ov-modal";
    const heading = document.createElement("h3");
    heading.className = "ov-modal-title";
    heading.textContent = title == null ? "" : String(title);
    box.appendChild(heading);
    if (body !== null) {
      const paragraph = document.createElement("p");
      paragraph.className = "ov-modal-text";
      paragraph.textContent = String(body);
      box.appendChild(paragraph);
    }
    if (input) box.appendChild(input);
    const actions = document.createElement("div");
    actions.className = "ov-modal-actions";
    const cancelButton = buildActionButton(cancelLabel, "ov-modal-btn");
    const confirmButton = buildActionButton(
      confirmLabel,
      danger ? "ov-modal-btn ov-modal-confirm ov-modal-danger" : "ov-modal-btn ov-modal-confirm",
    );
    actions.append(cancelButton, confirmButton);
    box.appendChild(actions);
    overlay.appendChild(box);

    const record = {};
    const finish = (value) => {
      if (record.done) return;
      record.done = true;
      document.removeEventListener("keydown", onKey, true);
      overlay.remove();
      if (activeModal === record) activeModal = null;
      resolve(value);
    };
    const onKey = (event) => {
      if (event.key === "Escape") {
        // The Escape that closes a dialog is not also meant for the page behind it.
        event.preventDefault();
        event.stopPropagation();
        finish(cancelValue);
      }
    };
    record.cancel = () => finish(cancelValue);
    record.confirm = () => finish(confirmValue());
    activeModal = record;

    cancelButton.addEventListener("click", () => finish(cancelValue));
    confirmButton.addEventListener("click", () => record.confirm());
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay) finish(cancelValue);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(overlay);
    if (input) {
      input.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          record.confirm();
        }
      });
      input.focus();
      input.select();
    } else {
      cancelButton.focus();
    }
  });
}

function showConfirmModal(title, body, confirmLabel = "Confirm", cancelLabel = "Cancel", danger = false) {
  return openModal(title, body == null ? "" : body, {
    confirmLabel,
    cancelLabel,
    danger,
    cancelValue: false,
    confirmValue: () => true,
  });
}

function showPromptModal(
  title,
  body = "",
  placeholder = "",
  defaultValue = "",
  confirmLabel = "Save",
  cancelLabel = "Cancel",
) {
  const input = document.createElement("input");
  input.type = "text";
  input.className = "ov-modal-input";
  input.value = defaultValue == null ? "" : String(defaultValue);
  input.placeholder = placeholder == null ? "" : String(placeholder);
  input.spellcheck = false;
  input.setAttribute("autocomplete", "off");
  input.setAttribute("autocorrect", "off");
  input.setAttribute("autocapitalize", "off");
  return openModal(title, isBlank(body) ? null : body, {
    confirmLabel,
    cancelLabel,
    danger: false,
    input,
    cancelValue: null,
    confirmValue: () => {
      const text = input.value.trim();
      return text === "" ? null : text;
    },
  });
}

function dismissContextMenu() {
  document.querySelectorAll(".ov-context-menu").forEach((menu) => menu.remove());
}

// Opens an empty menu at the pointer; the caller fills it and then calls placeContextMenu.
function openContextMenu() {
  dismissContextMenu();
  _contextMenuOpenTime = Date.now();
  const menu = document.createElement("div");
  menu.className = "ov-context-menu";
  return menu;
}

function placeContextMenu(menu, x, y) {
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

function buildContextMenuHeader(text) {
  const header = document.createElement("div");
  header.className = "ov-context-menu-header";
  header.textContent = text;
  return header;
}

// Items act on the press itself and keep it from the page, so a text selection survives.
function buildContextMenuItem(content, onPress, extraClass) {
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

function buildMemoryBadge(category, label) {
  const badge = document.createElement("span");
  badge.className = `memory-badge memory-badge-${category}`;
  badge.textContent = label;
  return badge;
}

function handleTurnListContextMenu(event) {
  const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
  const selected = selection ? String(selection.toString()).trim() : "";
  if (selected === "" || !STATE.selectedThread) return;
  event.preventDefault();
  const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  const turnElement = start && start.closest ? start.closest(".turn[data-turn-id]") : null;
  let sourceMs = null;
  if (turnElement) {
    const turnId = turnElement.getAttribute("data-turn-id");
    const turn = STATE.currentTurns.find((candidate) => candidate && candidate.id === turnId);
    const time = turnDisplayTime(turn);
    if (time > 0) sourceMs = time;
  }
  showMemoryContextMenu({ x: event.clientX, y: event.clientY }, selected, sourceMs);
}

function showMemoryContextMenu(position, selectedText, sourceMs) {
  const x = (position && Number(position.x)) || 0;
  const y = (position && Number(position.y)) || 0;
  const menu = openContextMenu();
  const save = async (category, label) => {
    dismissContextMenu();
    const stored = await saveMemoryWithGuard(category, label, selectedText, sourceMs);
    if (stored) await renderMemoryPanel();
  };
  menu.appendChild(buildContextMenuHeader("Save to Memory"));
  menu.appendChild(buildContextMenuItem(buildMemoryBadge("plan", "Plan"), () => save("rules", "plan")));
  const separator = document.createElement("div");
  separator.className = "ov-context-menu-separator";
  menu.appendChild(separator);
  for (const category of MEMORY_CATEGORIES) {
    const badge = buildMemoryBadge(category, MEMORY_CATEGORY_LABELS[category]);
    const action = category === "other"
      ? () => showOtherLabelInput(menu, (label) => save("other", label))
      : () => save(category, null);
    menu.appendChild(buildContextMenuItem(badge, action));
  }
  placeContextMenu(menu, x, y);
  return menu;
}

function showOtherLabelInput(menu, onSave) {
  const input = document.createElement("input");
  input.type = "text";
  input.className = "ov-other-label-input";
  input.placeholder = "Press Enter to save";
  input.spellcheck = false;
  input.setAttribute("autocomplete", "off");
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      const label = input.value.trim();
      guarded("saving memory", () => onSave(label === "" ? null : label))();
    } else if (event.key === "Escape") {
      event.preventDefault();
      dismissContextMenu();
    }
  });
  menu.replaceChildren(buildContextMenuHeader("Label (optional)"), input);
  window.setTimeout(() => input.focus(), 30);
}

// Keeps labels unique within a thread and a single plan. Saves run one after another, so a
// second save always sees the memory the first one stored.
function saveMemoryWithGuard(category, label, content, sourceMs) {
  const run = memorySaveQueue.then(() => saveMemoryChecked(category, label, content, sourceMs));
  memorySaveQueue = run.catch(() => false);
  return run;
}

function rememberSavedMemory(record) {
  if (Array.isArray(STATE.savedMemories) && record && typeof record === "object" && record.id) {
    STATE.savedMemories.push(record);
  }
}

function refreshSavedMemory(existing, category, label, content, sourceMs) {
  existing.category = category;
  existing.label = label;
  existing.content = content;
  if (sourceMs !== null) existing.source_ms = sourceMs;
}

// Overwrites a saved memory in place; the texts say what is being replaced.
async function replaceSavedMemory(existing, category, label, content, sourceMs, texts) {
  try {
    await invoke("update_memory", { memoryId: existing.id, category, label, content, sourceMs });
  } catch (error) {
    console.error(texts.failLog, error);
    showToast(texts.failToast);
    return false;
  }
  refreshSavedMemory(existing, category, label, content, sourceMs);
  showToast(texts.doneToast);
  return true;
}

async function saveMemoryChecked(category, label, content, sourceMs) {
  try {
    const thread = STATE.selectedThread;
    if (!thread || isBlank(content)) return false;
    const cleanLabel = typeof label === "string" ? label.trim() : "";
    const compared = cleanLabel.toLowerCase();
    const time = Number.isFinite(Number(sourceMs)) && sourceMs !== null ? Math.round(Number(sourceMs)) : null;
    const memories = Array.isArray(STATE.savedMemories) ? STATE.savedMemories : [];
    const existing = compared === ""
      ? null
      : memories.find((memory) =>
        memory && typeof memory.label === "string" && memory.label.trim().toLowerCase() === compared) || null;

    if (existing && compared === "plan") {
      const replace = await showConfirmModal(
        "Only one Plan can live in memory",
        "The Plan is the single living checklist the next session reads and updates at each transition — keeping two would split that source of truth. To capture other important details, save them as Notes instead.",
        "Replace existing Plan",
        "Cancel",
      );
      if (!replace) return false;
      const planTime = time === null ? Date.now() : time;
      return replaceSavedMemory(existing, category, cleanLabel, content, planTime, {
        failLog: "[Orvanel] plan replace failed",
        failToast: "Failed to save plan",
        doneToast: "Plan replaced",
      });
    }

    if (existing) {
      const captured = existing.source_ms === null || existing.source_ms === undefined
        ? "capture date unknown"
        : `captured ${formatCaptureDate(Number(existing.source_ms))}`;
      const replace = await showConfirmModal(
        `Replace "${cleanLabel}"?`,
        `A memory labeled "${cleanLabel}" already exists (${captured}). Replace it with this version, or keep both?`,
        "Replace",
        "Keep both",
      );
      if (replace) {
        return replaceSavedMemory(existing, category, cleanLabel, content, time, {
          failLog: "[Orvanel] memory replace failed",
          failToast: "Failed to update memory",
          doneToast: "Memory updated",
        });
      }
    }

    let record;
    try {
      record = await invoke("add_memory", {
        threadId: thread.id,
        category,
        label: cleanLabel === "" ? null : cleanLabel,
        content,
        sourceMs: time,
      });
    } catch (error) {
      console.error("[Orvanel] add_memory failed", error);
      showToast("Failed to save memory");
      return false;
    }
    rememberSavedMemory(record);
    showToast(compared === "plan" ? "Saved as project plan" : "Saved to memory");
    return true;
  } catch (error) {
    console.error("[Orvanel] memory save failed", error);
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Service tabs, status line, thread list and selection: what boot needs
// ---------------------------------------------------------------------------------------------

function updateServiceButtons() {
  for (const pill of elements.serviceButtons) {
    pill.classList.toggle("active", pill.dataset.service === STATE.activeService);
  }
}

function updateServiceLabels() {
  const name = formatServiceName(STATE.activeService);
  if (elements.refreshProviderThreads) elements.refreshProviderThreads.textContent = `Refresh ${name} Threads`;
  if (elements.headerOpenProvider) elements.headerOpenProvider.textContent = `Open ${name}`;
  if (elements.providerStatusText) {
    elements.providerStatusText.textContent = `Open ${name} to connect your session.`;
    elements.providerStatusText.dataset.idle = "1";
  }
}

function setProviderStatus(status, message) {
  if (elements.providerStatus) elements.providerStatus.dataset.status = status;
  if (elements.providerStatusText) {
    elements.providerStatusText.textContent = message == null ? "" : String(message);
    elements.providerStatusText.dataset.idle = "0";
  }
  if (status === "connected") setHidden(elements.headerOpenProvider, true);
  else if (status === "error") setHidden(elements.headerOpenProvider, false);
  setHidden(elements.providerSignOut, status !== "connected");
}

function currentServiceThreads() {
  const summarizers = new Set(
    STATE.threads.map((thread) => thread && thread.summarizer_thread_id).filter(Boolean),
  );
  return STATE.threads.filter((thread) => {
    if (!thread || thread.service !== STATE.activeService) return false;
    if (summarizers.has(thread.id)) return false;
    if (thread.origin_kind === "remote_available" &&
        typeof thread.title === "string" && thread.title.startsWith("Cached thread ")) {
      return false;
    }
    return true;
  });
}

async function loadThreads() {
  try {
    const threads = await invoke("list_cached_threads", {});
    STATE.threads = Array.isArray(threads) ? threads : [];
  } catch (error) {
    console.error("[Orvanel] Failed to load threads:", error);
    STATE.threads = [];
  }
  renderThreadList();
}

async function restoreSelection({ autoSync = false } = {}) {
  const remembered = await getPreference(LAST_THREAD_KEY_PREFIX + STATE.activeService);
  const listable = currentServiceThreads();
  const thread = listable.find((candidate) => candidate.id === remembered) || listable[0] || null;
  if (!thread) {
    const name = formatServiceName(STATE.activeService);
    showEmptyState(
      `${name} workspace`,
      "Start a chat or open the provider window to sync existing threads into Orvanel.",
    );
    return;
  }
  await selectThreadById(thread.id, { autoSync });
}

function showEmptyState(title, message) {
  if (elements.threadTitle) elements.threadTitle.textContent = title;
  if (elements.threadMeta) elements.threadMeta.textContent = message;
  setHidden(elements.renameThread, true);
  setHidden(elements.threadWorkspaceRow, true);
  setHidden(elements.headerImportThread, true);
  setHidden(elements.headerOpenProvider, false);
  setHidden(elements.emptyState, false);
  setHidden(elements.threadShell, true);
  STATE.selectedThread = null;
  STATE.currentTurns = [];
  STATE.openEditorTurnId = null;
  if (elements.turnList) elements.turnList.replaceChildren();
  updateThreadHealthBadge();
  if (elements.threadList) {
    elements.threadList.querySelectorAll(".thread-item.active").forEach((row) => row.classList.remove("active"));
  }
}

// A plain list of the active service's threads; the sectioned list replaces it.
function renderThreadList() {
  const list = elements.threadList;
  const threads = currentServiceThreads().filter((thread) => !thread.user_hidden);
  if (elements.threadCount) elements.threadCount.textContent = String(threads.length);
  if (!list) return;
  list.replaceChildren();
  for (const thread of threads) {
    const row = document.createElement("button");
    row.type = "button";
    row.className = "thread-item";
    row.dataset.threadId = thread.id;
    if (STATE.selectedThread && STATE.selectedThread.id === thread.id) row.classList.add("active");
    const title = document.createElement("span");
    title.className = "thread-item-title";
    title.textContent = thread.title || "";
    const meta = document.createElement("span");
    meta.className = "thread-item-meta";
    meta.textContent = formatTimestamp(thread.last_updated);
    row.append(title, meta);
    row.addEventListener("click", guarded("opening a thread", () => selectThreadById(thread.id, { autoSync: true })));
    list.appendChild(row);
  }
}

// Opens a thread: header, remembered selection and its turns; syncing and the rest of the
// thread view come with the full thread list.
async function selectThreadById(threadId, { autoSync = true, scrollBehavior = "bottom" } = {}) {
  const thread = STATE.threads.find((candidate) => candidate && candidate.id === threadId);
  if (!thread) return;
  STATE.selectedThread = thread;
  STATE.openEditorTurnId = null;
  setHidden(elements.emptyState, true);
  setHidden(elements.threadShell, false);
  if (elements.threadTitle) elements.threadTitle.textContent = thread.title || "";
  if (elements.threadMeta) {
    elements.threadMeta.textContent = `${formatServiceName(thread.service)} · Updated ${formatTimestamp(thread.last_updated)}`;
  }
  setHidden(elements.renameThread, thread.origin_kind === "remote_available");
  setHidden(elements.headerImportThread, !isProviderBackedThread(thread));
  setHidden(elements.headerOpenProvider, true);
  if (elements.threadList) {
    elements.threadList.querySelectorAll(".thread-item").forEach((row) =>
      row.classList.toggle("active", row.dataset.threadId === thread.id));
  }
  await savePreference(LAST_THREAD_KEY_PREFIX + STATE.activeService, thread.id);
  await loadSelectedThreadTurnsWithScroll(scrollBehavior);
  if (autoSync) maybeSyncProviderThread(thread, { reason: "select", force: true });
}

async function loadSelectedThreadTurnsWithScroll(scrollBehavior = "bottom") {
  const thread = STATE.selectedThread;
  if (!thread) return;
  let turns = [];
  try {
    const answer = await invoke("list_turns_for_thread", { threadId: thread.id });
    turns = Array.isArray(answer) ? answer : [];
  } catch (error) {
    console.error("[Orvanel] Failed to load turns:", error);
    return;
  }
  if (STATE.selectedThread !== thread) return;
  STATE.currentTurns = turns;
  STATE.visibleStartIndex = Math.max(0, turns.length - INITIAL_TURN_COUNT);
  renderVisibleTurns({ preserveScroll: scrollBehavior === "preserve" });
}

function loadSelectedThreadTurns() {
  return loadSelectedThreadTurnsWithScroll("bottom");
}

// Plain-text transcript; the full renderer replaces it.
function renderVisibleTurns() {
  const list = elements.turnList;
  if (!list) return;
  list.replaceChildren();
  for (const turn of STATE.currentTurns.slice(STATE.visibleStartIndex)) {
    const article = document.createElement("article");
    article.className = `turn ${turn.role === "user" ? "turn-user" : "turn-assistant"}`;
    article.setAttribute("data-turn-id", turn.id);
    const content = document.createElement("div");
    content.className = "turn-content";
    content.textContent = extractTurnText(turn);
    article.appendChild(content);
    list.appendChild(article);
  }
}

function setComposerSending(isSending) {
  STATE.providerSendInFlight = Boolean(isSending);
  STATE.stoppingProviderSend = false;
  if (!isSending) {
    STATE.providerBridge = null;
    STATE.providerBridgeStatus = "";
  }
  if (elements.composerInput) elements.composerInput.disabled = Boolean(isSending);
  if (elements.composerAttach) elements.composerAttach.disabled = Boolean(isSending);
  if (elements.composerSend) {
    elements.composerSend.textContent = isSending ? "■" : "↑";
    elements.composerSend.setAttribute("aria-label", isSending ? "Stop generating" : "Send message");
    elements.composerSend.classList.toggle("is-stopping", Boolean(isSending));
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points of the later features. Each keeps its name so the bindings above stay as they
// are; each does nothing (or says it is not available) until its feature is in.
// ---------------------------------------------------------------------------------------------

async function bindBackendEvents() {}
async function setActiveService() {}
async function createLocalThread() {}
async function importSelectedProviderThread() {}
async function openProviderWindow() {}
async function refreshProviderThreads() {}
async function renameSelectedThread() {}
function maybeSyncProviderThread() {}
function updateThreadHealthBadge() {}
async function downloadSandboxLink() {}
function initThreadSearch() {}
function initCrossThreadSearch() {}
async function toggleTimestamps() {}
function maybeLoadOlderTurns() {}
function updateJumpControls() {}
function jumpToTop() {}
function jumpToBottom() {}
async function renderMemoryPanel() {}
async function runGlobalSuggestionScan() {}
async function handleDroppedPaths() {}
async function handleMemoryFileDrop() {}
async function startSuggestionReview() {}
function navigateReview() {}
async function resolveReviewItem() {}
function endSuggestionReview() {}
function setReviewItemLabel() {}
function renderAttachmentTray() {}
async function stopProviderSend() {}

async function addPendingFiles() {
  throw new Error("Attachments are not available yet.");
}

async function sendMessage() {
  throw new Error("Sending through the provider is not available yet.");
}

// ---------------------------------------------------------------------------------------------

document.addEventListener("DOMContentLoaded", () => {
  bootApp().catch((error) => {
    console.error("[Orvanel] failed to boot local-first shell:", error);
    setBootState(false, false, error);
  });
});
