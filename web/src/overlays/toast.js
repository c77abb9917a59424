// Short notices: at most one on screen, removed after a fixed time.

const TOAST_LIFETIME_MS = 2200;
const TOAST_GAP_PX = 12;

// Above the composer bar when the page shows one, so a notice never covers what is typed.
function placeClearOfComposer(toast) {
  const composer = document.getElementById("composer-shell");
  if (!composer) return;
  const rect = composer.getBoundingClientRect();
  const viewport = window.innerHeight || 0;
  if (!rect || rect.height <= 0 || viewport <= 0) return;
  toast.style.bottom = `${Math.max(0, viewport - rect.top) + TOAST_GAP_PX}px`;
}

export function showToast(text) {
  document.querySelectorAll(".ov-toast").forEach((toast) => toast.remove());
  const toast = document.createElement("div");
  toast.className = "ov-toast";
  toast.textContent = text == null ? "" : String(text);
  document.body.appendChild(toast);
  placeClearOfComposer(toast);
  window.setTimeout(() => toast.remove(), TOAST_LIFETIME_MS);
  return toast;
}
