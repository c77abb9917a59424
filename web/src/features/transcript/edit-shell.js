// The inline editor of a user turn in the transcript: its text box and its two buttons. One
// editor is made per Edit and kept across renders, so what the user types, the caret and the
// undo history survive a streamed reply or a sync redrawing the turns around it.
import { elements } from "../../core/elements.js";
import { attempt } from "../../core/bridge.js";
import { buildActionButton } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { STATE, claimState } from "../../core/state.js";
import { extractTurnText, parseTurnRawJson } from "../../core/text.js";

claimState({
  // The inline editor open on a user turn: {turnId, draft, shell, marks, lost}; the draft is what
  // the user typed, and `marks` are the ids the turn is found by once a sync has renamed it.
  openEditor: null,
});

// `editor` is the open editor's record ({draft, shell}); `close` closes it and `save` hands the
// words on. A lost editor (its message gone from the thread) keeps the words but offers no Save.
function buildEditShell(editor, close, save) {
  const shell = document.createElement("div");
  shell.className = "turn-edit-shell";
  const notice = document.createElement("p");
  notice.className = "turn-edit-notice hidden";
  const input = document.createElement("textarea");
  input.className = "turn-edit-input";
  input.spellcheck = true;
  input.setAttribute("spellcheck", "true");
  input.value = editor.draft;
  input.addEventListener("input", () => {
    editor.draft = input.value;
  });
  const actions = document.createElement("div");
  actions.className = "turn-edit-actions";
  const cancel = buildActionButton("Cancel", "turn-edit-button", (event) => {
    event.stopPropagation();
    close();
  });
  const saveButton = buildActionButton("Save", "turn-edit-button primary", (event) => {
    event.stopPropagation();
    save(input.value);
  });
  actions.append(cancel, saveButton);
  shell.append(notice, input, actions);
  shell.addEventListener("click", (event) => event.stopPropagation());
  return shell;
}

// Shows or clears the note over a lost editor, whose Save has nothing left to change.
export function setEditShellLost(shell, text) {
  const notice = shell.querySelector(".turn-edit-notice");
  const save = shell.querySelector(".turn-edit-button.primary");
  if (notice) {
    notice.textContent = text || "";
    notice.classList.toggle("hidden", !text);
  }
  if (save) save.classList.toggle("hidden", Boolean(text));
}

// The editor's text box takes the focus when it opens.
export function focusOpenEditor() {
  const list = elements.turnList;
  const input = list ? list.querySelector(".turn-edit-input") : null;
  if (!input) return;
  // focus() without scrolling, so the whole editor, Save and Cancel below the text, comes into view.
  input.focus({ preventScroll: true });
  const actions = input.parentElement && input.parentElement.querySelector(".turn-edit-actions");
  const shown = actions || input;
  if (typeof shown.scrollIntoView === "function") shown.scrollIntoView({ block: "nearest", behavior: "auto" });
}

const EDITOR_LOST = "This message is no longer in the thread, so there is nothing to save it over. Your words are kept here.";

// The provider's names of a turn's message: its node id, and for a message this page sent, its
// attempt and the node id of the reply that answered it.
function providerMarks(turn) {
  const raw = parseTurnRawJson(turn) || {};
  const text = (value) => (typeof value === "string" && value !== "" ? value : null);
  return {
    nodeId: text(turn.provider_node_id) || text(raw.sourceNodeId),
    attemptId: text(turn.attempt_id) || text(raw.attemptId) || text(raw.repairedBridgeAttemptId),
  };
}

function replyNodeIdAfter(turn) {
  const turns = Array.isArray(STATE.currentTurns) ? STATE.currentTurns : [];
  const index = turns.findIndex((candidate) => candidate && candidate.id === turn.id);
  const next = index >= 0 ? turns[index + 1] : null;
  return next && next.role === "assistant" ? providerMarks(next).nodeId : null;
}

// The record of an editor opened on `turn` (the whole message); `close` closes it.
export function newEditor(turn, close) {
  const marks = providerMarks(turn);
  const editor = { turnId: turn.id, draft: extractTurnText(turn), shell: null, lost: false, marks };
  editor.marks.replyNodeId = replyNodeIdAfter(turn);
  editor.shell = buildEditShell(editor, close, (words) => saveOpenEditor(editor, words));
  return editor;
}

function saveOpenEditor(editor, words) {
  const turn = STATE.currentTurns.find((candidate) => candidate && candidate.id === editor.turnId);
  if (!turn || editor.lost) return;
  attempt(() => signal("save-turn-edit", turn, words))
    .catch((error) => console.error("[Orvanel] saving the edit failed:", error));
}

// After the turns were read again, the open editor finds its turn: by its id, else by the
// provider's names for the message (a sync renames the turns it confirms); a turn found by none
// leaves the editor open with a note, its words kept.
export function followOpenEditor(turns) {
  const editor = STATE.openEditor;
  if (!editor) return;
  const read = turns.filter(Boolean);
  if (read.some((turn) => turn.id === editor.turnId)) {
    editor.lost = false;
    return;
  }
  const { nodeId, attemptId, replyNodeId } = editor.marks;
  let found = read.find((turn) => {
    if (turn.role !== "user") return false;
    const marks = providerMarks(turn);
    return (nodeId && marks.nodeId === nodeId) || (attemptId && marks.attemptId === attemptId);
  });
  if (!found && replyNodeId) {
    const reply = read.findIndex((turn) => turn.role === "assistant" && providerMarks(turn).nodeId === replyNodeId);
    const before = reply > 0 ? read[reply - 1] : null;
    if (before && before.role === "user") found = before;
  }
  if (found) {
    editor.turnId = found.id;
    editor.marks = { ...providerMarks(found), replyNodeId: editor.marks.replyNodeId };
    editor.lost = false;
  } else {
    editor.lost = true;
  }
}

export function buildLostEditor(editor) {
  const article = document.createElement("article");
  article.className = "turn turn-user is-editing turn-edit-lost";
  const role = document.createElement("span");
  role.className = "turn-role";
  role.textContent = "You";
  article.appendChild(role);
  setEditShellLost(editor.shell, EDITOR_LOST);
  article.appendChild(editor.shell);
  return article;
}

// Moving the editor's box out of the page and back takes its focus; the caret is kept with it.
export function editorFocus() {
  const editor = STATE.openEditor;
  const input = editor && editor.shell ? editor.shell.querySelector(".turn-edit-input") : null;
  if (!input || document.activeElement !== input) return null;
  return { input, start: input.selectionStart, end: input.selectionEnd, direction: input.selectionDirection };
}

export function restoreEditorFocus(typing) {
  if (!typing || !typing.input.isConnected) return;
  typing.input.focus({ preventScroll: true });
  try {
    typing.input.setSelectionRange(typing.start, typing.end, typing.direction || "none");
  } catch (_) {
    // A box that takes no selection keeps the focus alone.
  }
}

