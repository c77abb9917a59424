// Short notices: at most one on screen, removed after a fixed time.

const TOAST_LIFETIME_MS = 2200;

export function showToast(text) {
  document.querySelectorAll(".ov-toast").forEach((toast) => toast.remove());
  const toast = document.createElement("div");
  toast.className = "ov-toast";
  toast.textContent = text == null ? "" : String(text);
  document.body.appendChild(toast);
  window.setTimeout(() => toast.remove(), TOAST_LIFETIME_MS);
  return toast;
}
