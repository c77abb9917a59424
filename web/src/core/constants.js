// Fixed values of the front end: limits, preference keys and the names of window-level events.

export const INITIAL_TURN_COUNT = 10;
export const TURN_BATCH_SIZE = 10;
export const PROVIDER_SYNC_SLOW_NOTICE_MS = 18000;
export const PROVIDER_SYNC_TIMEOUT_MS = 90000;
export const LAST_SERVICE_KEY = "localFirst:lastService";
export const LAST_THREAD_KEY_PREFIX = "localFirst:lastThread:";
export const EULA_VERSION = "1.0";
export const LONG_MESSAGE_ATTACH_THRESHOLD = 5000;
export const SESSION_TURN_THRESHOLD_DEFAULT = 100;
export const MAX_HISTORY_CHARS = 100000;
export const CODE_LANGUAGE_LABELS = [
  "bash", "css", "html", "javascript", "json", "jsx", "markdown", "python", "shell", "sql",
  "text", "tsx", "typescript", "xml", "yaml", "yml",
];
export const IMAGE_MAX_DIM = 1568;
export const IMAGE_DOWNSCALE_THRESHOLD = 700000;
export const MEMORY_CATEGORIES = ["notes", "schema", "code", "config", "api", "rules", "other"];
export const MEMORY_CATEGORY_LABELS = {
  notes: "Notes",
  schema: "Schema",
  code: "Code",
  config: "Config",
  api: "API",
  rules: "Rules",
  other: "Other",
  file: "File",
};
export const SUGGESTION_CAP = 30;
export const MEMORY_BUDGET_SOFT = 20000;
export const MEMORY_BUDGET_HARD = 30000;
export const MEMORY_DENSE_MAX_CHARS = 4000;
export const MEMORY_FILE_BUNDLE_MAX_CHARS = 3000000;
export const MEMORY_FILE_MAX_BYTES = 500000;
export const SEARCH_HIGHLIGHT_ALL_LIMIT = 500;

// Preference keys besides the two above.
export const EULA_ACCEPTED_KEY = "eula_accepted_version";
export const SHOW_TIMESTAMPS_KEY = "show_timestamps";
export const NATIVE_CONTINUATION_HINT_KEY = "hint_native_continuation_shown";
export const SESSION_BASELINE_KEY_PREFIX = "session_baseline_";
export const PENDING_ASSIGNMENT_KEY_PREFIX = "pending_assignment_";
export const SESSION_TURN_THRESHOLD_KEY = "session_turn_threshold";

// Window-level file drags, as the desktop layer reports them to the page.
export const FILE_DRAG_ENTER_EVENT = "orvanel://drag-enter";
export const FILE_DRAG_LEAVE_EVENT = "orvanel://drag-leave";
export const FILE_DROP_EVENT = "orvanel://drag-drop";

export const RUNTIME_MISSING_MESSAGE =
  "This page needs the Orvanel desktop app runtime. Opening index.html directly in a browser will not activate buttons or local storage commands.";
