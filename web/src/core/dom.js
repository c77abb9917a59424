// Small page helpers: showing and hiding, binding listeners safely, buttons, and the composer
// box that grows with its text.
import { elements } from "./elements.js";

export function setHidden(element, hidden) {
  if (element) element.classList.toggle("hidden", Boolean(hidden));
}

export function isShown(element) {
  return Boolean(element) && !element.classList.contains("hidden");
}

export function on(element, type, handler, options) {
  if (element) element.addEventListener(type, handler, options);
}

// Runs a handler that may be asynchronous, so a failure is logged instead of escaping.
export function guarded(name, handler) {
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

// Enter as the end of an input-method composition only picks the composed text; it must not
// also confirm or send.
export function isComposingKey(event) {
  return Boolean(event) && (event.isComposing || event.keyCode === 229);
}

export function buildActionButton(label, className, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = label;
  if (typeof onClick === "function") button.addEventListener("click", onClick);
  return button;
}

export function resizeComposerInput() {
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
