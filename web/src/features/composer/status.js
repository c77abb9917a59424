// The sidebar's provider status line.
import { elements } from "../../core/elements.js";
import { setHidden } from "../../core/dom.js";

export function setProviderStatus(status, message) {
  if (elements.providerStatus) elements.providerStatus.dataset.status = status;
  if (elements.providerStatusText) {
    elements.providerStatusText.textContent = message == null ? "" : String(message);
    elements.providerStatusText.dataset.idle = "0";
  }
  if (status === "connected") setHidden(elements.headerOpenProvider, true);
  else if (status === "error") setHidden(elements.headerOpenProvider, false);
  setHidden(elements.providerSignOut, status !== "connected");
}
