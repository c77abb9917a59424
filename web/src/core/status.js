// What every feature says to the user: the sidebar's provider status line with the progress words
// of a send, the composer's hint, and the open thread they are about.
import { elements } from "./elements.js";
import { setHidden } from "./dom.js";
import { STATE, activeProviderLabel } from "./state.js";
import { forgetProviderSession, markProviderAnswered } from "./reachability.js";

// For each progress word: the status line's state, its default text, and the pending bubble's
// label while the send runs (null: the send is over by then).
const BRIDGE_WORDS = {
  sent: { state: "loading", text: (p) => `Sending through ${p}...`, bubble: (p) => `Waiting for ${p}` },
  started: { state: "loading", text: (p) => `Preparing ${p} provider session...`, bubble: () => "Sending" },
  navigating: { state: "loading", text: (p) => `Opening ${p} thread...`, bubble: (p) => `Opening ${p} thread` },
  composer_found: { state: "loading", text: (p) => `${p} composer found...`, bubble: () => "Sending" },
  attaching: { state: "loading", text: (p) => `Uploading attachment to ${p}...`, bubble: () => "Uploading attachment" },
  prompt_ready: { state: "loading", text: (p) => `Prompt placed in ${p}...`, bubble: (p) => `Waiting for ${p}` },
  recovering: { state: "loading", text: (p) => `Checking ${p} send state...`, bubble: (p) => `Checking ${p}` },
  accepted: { state: "loading", text: (p) => `${p} accepted the prompt. Waiting for the reply...`, bubble: () => "Thinking" },
  streaming: { state: "loading", text: () => "Receiving reply...", bubble: () => "Thinking" },
  stream_final: { state: "connected", text: () => "Reply saved locally.", bubble: null },
  done: { state: "connected", text: (p) => `${p} connected.`, bubble: null },
  failed: {
    state: "error",
    text: (p) => `${p} needs attention.`,
    bubble: (p) => (STATE.providerBridge && STATE.providerBridge.accepted ? "Thinking" : `Waiting for ${p}`),
  },
  stalled_before_accept: { state: "error", text: (p) => `${p} did not confirm the send.`, bubble: null },
  stalled_after_accept: {
    state: "error",
    text: (p) => `${p} accepted the message, but the reply could not be confirmed.`,
    bubble: null,
  },
  needs_login: { state: "error", text: (p) => `${p} login required.`, bubble: null },
  stopped: { state: "connected", text: (p) => `Generation stopped in ${p}.`, bubble: null },
};

const PROVIDER_ANSWERED_WORDS = new Set(["accepted", "streaming", "stream_final", "done"]);

function bridgeWord(word) {
  return typeof word === "string" && Object.prototype.hasOwnProperty.call(BRIDGE_WORDS, word)
    ? BRIDGE_WORDS[word]
    : null;
}

// The thread a status text is about: the send's, else the open one.
function statusThread() {
  const threadId = STATE.providerBridge && STATE.providerBridge.threadId;
  const listed = threadId ? STATE.threads.find((thread) => thread && thread.id === threadId) : null;
  return listed || STATE.selectedThread || null;
}

// What the user reads names the provider and the thread: a web address in a report ("Reply
// saved locally from https://…/c/…") becomes the provider and the thread's title, and the
// words of our own plumbing go.
// A provider's HTTP refusal as a page script reports it ("404 Not Found from /backend-api/…")
// says in plain words what could not be had.
const HTTP_REFUSAL = /\b([45]\d\d)(?:\s+([A-Za-z][A-Za-z ]*?))?\s+from\s+(\/\S*)/;

// Blanks and the punctuation that joined the refusal to its text, trimmed from both ends by a
// walk: an anchored-at-the-end pattern retries at every blank of a long run.
const JOINER = /[\s:.,-]/;
function trimJoiners(text) {
  let start = 0;
  let end = text.length;
  while (start < end && JOINER.test(text[start])) start += 1;
  while (end > start && JOINER.test(text[end - 1])) end -= 1;
  return text.slice(start, end);
}

function plainRefusal(text) {
  const found = HTTP_REFUSAL.exec(text);
  if (!found) return text;
  const [whole, code, reason, path] = found;
  const what = /\/conversations\b/.test(path) ? "its list of conversations"
    : /\/conversation\b|\/chat_conversations\//.test(path) ? "this conversation"
      : "what Orvanel asked for";
  const said = reason ? `${code} ${reason.trim()}` : code;
  const plain = `${activeProviderLabel()} did not give ${what} (it answered ${said}). Try again in a moment.`;
  const rest = trimJoiners(text.replace(whole, ""));
  return rest ? `${rest}: ${plain}` : plain;
}

export function readableStatusText(message) {
  const text = plainRefusal(message == null ? "" : String(message));
  if (!/https?:\/\/|^Provider bridge started/i.test(text)) return text;
  const provider = activeProviderLabel();
  const thread = statusThread();
  const title = thread && typeof thread.title === "string" ? thread.title.trim() : "";
  const named = title ? `${provider} “${title}”` : provider;
  return text
    .replace(/https?:\/\/\S+/gi, named)
    .replace(/^Provider bridge started\.\s*/i, "");
}

// What the line and the hint already say is not written again: a streaming reply repeats its
// word several times a second, and each rewrite lays out and repaints the page under the keys
// the user is typing, which then wait for it.
function writeText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function writeData(element, key, value) {
  if (element.dataset[key] !== value) element.dataset[key] = value;
}

export function setProviderStatus(status, message) {
  if (elements.providerStatus) writeData(elements.providerStatus, "status", status);
  if (elements.providerStatusText) {
    writeText(elements.providerStatusText, readableStatusText(message));
    writeData(elements.providerStatusText, "idle", "0");
  }
  if (status === "connected") setHidden(elements.headerOpenProvider, true);
  else if (status === "error") setHidden(elements.headerOpenProvider, false);
  setHidden(elements.providerSignOut, status !== "connected");
}

// A progress word on the status line; the report's own text wins over the default one.
export function setBridgeHealth(status, message) {
  const entry = bridgeWord(status);
  if (!entry) return;
  // The provider took the send up: its page answers.
  const service = (STATE.providerBridge && STATE.providerBridge.service) || STATE.activeService;
  if (PROVIDER_ANSWERED_WORDS.has(status)) markProviderAnswered(service);
  else if (status === "needs_login") forgetProviderSession(service);
  const text = typeof message === "string" && message !== "" ? message : entry.text(activeProviderLabel());
  setProviderStatus(entry.state, text);
}

export function pendingReplyLabel() {
  const entry = bridgeWord(STATE.providerBridgeStatus);
  if (!entry || !entry.bubble) return "Sending";
  return entry.bubble(activeProviderLabel());
}

export function openThreadId() {
  return STATE.selectedThread ? STATE.selectedThread.id : null;
}

export function setHint(text) {
  if (elements.composerHint) writeText(elements.composerHint, readableStatusText(text));
}

// A hint about one send or edit: shown only while its thread is open (or it names none).
export function setThreadHint(threadId, text) {
  if (!threadId || threadId === openThreadId()) setHint(text);
}
