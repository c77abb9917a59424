// The inline editor of a user turn in the transcript: its text box and its two buttons.
import { elements } from "../../core/elements.js";
import { attempt } from "../../core/bridge.js";
import { buildActionButton } from "../../core/dom.js";
import { signal } from "../../core/signals.js";
import { extractTurnText } from "../../core/text.js";

// `close` closes the editor; Save hands the new wording to the composer, whose edit it is.
export function buildEditShell(turn, close) {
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
    close();
  });
  const save = buildActionButton("Save", "turn-edit-button primary", (event) => {
    event.stopPropagation();
    attempt(() => signal("save-turn-edit", turn, input.value))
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
  if (!input) return;
  // focus() without scrolling, so the whole editor, Save and Cancel below the text, comes into view.
  input.focus({ preventScroll: true });
  const actions = input.parentElement && input.parentElement.querySelector(".turn-edit-actions");
  const shown = actions || input;
  if (typeof shown.scrollIntoView === "function") shown.scrollIntoView({ block: "nearest", behavior: "auto" });
}
