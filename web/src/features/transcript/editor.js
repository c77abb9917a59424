// The inline editor of a user turn: the new wording is stored locally at once, and for a thread
// with a provider conversation the provider makes the edit, whose new branch arrives through
// the normal import.
import { elements } from "../../core/elements.js";
import { attempt, invoke } from "../../core/bridge.js";
import { buildActionButton } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import {
  errorMessage, errorText, extractTurnText, formatServiceName, isRealProviderThreadId, parseTurnRawJson,
} from "../../core/text.js";
import { renderVisibleTurns } from "./render.js";
import { loadSelectedThreadTurnsWithScroll } from "../threads/selection.js";
import { setComposerSending, setHint } from "../composer/composer.js";
import { pollForProviderReply } from "../composer/send.js";

const CLAUDE_EDIT_UNLOCK_MS = 2500;

function closeEditor() {
  STATE.openEditorTurnId = null;
  renderVisibleTurns({ preserveScroll: true });
}

export async function saveTurnEdit(turn, newText) {
  if (typeof newText !== "string" || newText.trim() === "") return;
  const thread = STATE.selectedThread;
  const oldText = extractTurnText(turn);
  const text = newText.trim();
  STATE.openEditorTurnId = null;
  if (text === oldText.trim()) {
    renderVisibleTurns({ preserveScroll: true });
    return;
  }
  try {
    await invoke("update_turn_text", { turnId: turn.id, text });
  } catch (error) {
    console.warn("[Orvanel] storing the edited text failed:", errorText(error));
  }
  if (!thread || !isRealProviderThreadId(thread)) {
    await loadSelectedThreadTurnsWithScroll("preserve");
    return;
  }
  await loadSelectedThreadTurnsWithScroll("preserve");
  const service = thread.service;
  const previousTurnCount = STATE.currentTurns.length;
  setComposerSending(true);
  setHint(`Editing your message in ${formatServiceName(service)}…`);
  const raw = parseTurnRawJson(turn);
  try {
    await attempt(() => invoke("edit_message_via_provider", {
      threadId: thread.id,
      service,
      remoteThreadId: thread.remote_thread_id,
      messageNodeId: raw && typeof raw.sourceNodeId === "string" && raw.sourceNodeId !== "" ? raw.sourceNodeId : null,
      oldText,
      newText: text,
    }));
  } catch (error) {
    setComposerSending(false);
    setHint(`Edit failed: ${errorMessage(error) || errorText(error)}`);
    return;
  }
  if (service === "claude") {
    setHint("Applying edit in Claude…");
    // Only the edit's own lock: a report may have ended it already and a send started since.
    setTimeout(() => {
      if (STATE.providerSendInFlight && !STATE.providerBridge) setComposerSending(false);
    }, CLAUDE_EDIT_UNLOCK_MS);
    return;
  }
  attempt(() => pollForProviderReply(thread.id, previousTurnCount))
    .catch((error) => console.warn("[Orvanel] waiting for the edited reply failed:", errorText(error)));
}

export function buildEditShell(turn) {
  const shell = document.createElement("div");
  shell.className = "turn-edit-shell";
  const input = document.createElement("textarea");
  input.className = "turn-edit-input";
  input.spellcheck = true;
  input.setAttribute("spellcheck", "true");
  input.value = extractTurnText(turn);
  const actions = document.createElement("div");
  actions.className = "turn-edit-actions";
  const cancel = buildActionButton("Cancel", "turn-edit-button", (event) => {
    event.stopPropagation();
    closeEditor();
  });
  const save = buildActionButton("Save", "turn-edit-button primary", (event) => {
    event.stopPropagation();
    attempt(() => saveTurnEdit(turn, input.value))
      .catch((error) => console.error("[Orvanel] saving the edit failed:", error));
  });
  actions.append(cancel, save);
  shell.append(input, actions);
  shell.addEventListener("click", (event) => event.stopPropagation());
  return shell;
}

// The editor's text box takes the focus when it opens.
export function focusOpenEditor() {
  const list = elements.turnList;
  const input = list ? list.querySelector(".turn-edit-input") : null;
  if (input) input.focus();
}
