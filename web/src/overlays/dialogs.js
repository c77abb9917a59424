// The page's own confirm and prompt dialogs (the web view's native boxes are never used). At
// most one is on screen; a new one replaces it.
import { buildActionButton, isComposingKey } from "../core/dom.js";
import { isBlank } from "../core/text.js";

let activeModal = null;

// The replaced dialog answers as cancelled so that nobody waits on it forever.
function closeActiveModal() {
  if (activeModal) activeModal.cancel();
  document.querySelectorAll(".ov-modal-overlay").forEach((overlay) => overlay.remove());
}

function openModal(title, body, { confirmLabel, cancelLabel, danger, input, cancelValue, confirmValue, outsideCancels = true }) {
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
    // A question that must be answered by its own buttons keeps a press beside it from counting.
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay && outsideCancels) finish(cancelValue);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(overlay);
    if (input) {
      input.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && !isComposingKey(event)) {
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

// `outsideCancels` false: a press beside the dialog answers nothing (a press that only brings
// the window forward must not answer a question the user has not read).
export function showConfirmModal(title, body, confirmLabel = "Confirm", cancelLabel = "Cancel", danger = false,
  { outsideCancels = true } = {}) {
  return openModal(title, body == null ? "" : body, {
    confirmLabel,
    cancelLabel,
    danger,
    outsideCancels,
    cancelValue: false,
    confirmValue: () => true,
  });
}

export function showPromptModal(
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
