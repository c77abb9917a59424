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

// The composer grows with its text up to its maximum. Typing only asks for a fit, which runs
// once a frame at most; the fit measures the text in a twin box off screen, so the field itself
// never collapses to measure (a collapse and a read of its height lay the whole page out again,
// twice a key), and writes the field's height only when the text's height changed.
const COMPOSER_MIN_HEIGHT = 28;
const COMPOSER_FALLBACK_MAX = 220;
let fitFrame = 0;
let fittedHeight = -1;
let twin = null;

function composerTwin(input) {
  if (!twin || !twin.isConnected) {
    twin = document.createElement("textarea");
    twin.className = "composer-input composer-measure";
    twin.setAttribute("aria-hidden", "true");
    twin.tabIndex = -1;
    twin.rows = 1;
    document.body.appendChild(twin);
  }
  twin.style.width = `${input.clientWidth}px`;
  twin.value = input.value;
  return twin;
}

export function resizeComposerInput() {
  if (fitFrame) return;
  fitFrame = window.requestAnimationFrame(() => {
    fitFrame = 0;
    fitComposerInput();
  });
}

export function fitComposerInput() {
  const input = elements.composerInput;
  if (!input) return;
  const contentHeight = composerTwin(input).scrollHeight;
  if (contentHeight === fittedHeight) return;
  fittedHeight = contentHeight;
  const declaredMax = parseFloat(window.getComputedStyle(input).maxHeight);
  const maxHeight = Number.isFinite(declaredMax) && declaredMax > 0 ? declaredMax : COMPOSER_FALLBACK_MAX;
  const next = Math.max(COMPOSER_MIN_HEIGHT, Math.min(contentHeight, maxHeight));
  input.style.height = `${next}px`;
  input.style.overflowY = contentHeight > maxHeight ? "auto" : "hidden";
  const frame = input.closest(".composer-frame");
  if (frame) frame.classList.toggle("composer-frame-expanded", next > 48);
}
