// The boot card, the terms-of-use gate and the guide overlay. The boot sequence itself is the
// entry's (main.js), because it reaches every area.
import { EULA_ACCEPTED_KEY, EULA_VERSION } from "./constants.js";
import { invoke, getPreference, savePreference } from "./bridge.js";
import { elements } from "./elements.js";
import { on, setHidden } from "./dom.js";
import { errorText } from "./text.js";

export function setBootState(ready, transient, error) {
  if (ready) document.body.classList.add("app-ready");
  const hasError = error !== undefined && error !== null && error !== false;
  if (!transient && !hasError) return;
  const card = document.querySelector("#boot-fallback .boot-card");
  if (!card) return;
  const eyebrow = document.createElement("p");
  eyebrow.className = "boot-eyebrow";
  eyebrow.textContent = "Orvanel";
  const title = document.createElement("h1");
  title.className = "boot-title";
  const copy = document.createElement("p");
  copy.className = "boot-copy";
  if (transient) {
    title.textContent = "Hang tight…";
    copy.textContent = "Setting up your workspace…";
  } else {
    title.textContent = "Startup error";
    copy.textContent = errorText(error) || "Unknown startup error";
  }
  card.replaceChildren(eyebrow, title, copy);
}

export function ensureTermsAccepted() {
  return getPreference(EULA_ACCEPTED_KEY).then((accepted) => {
    if (accepted === EULA_VERSION) return undefined;
    const gate = elements.termsGate;
    if (!gate) return undefined;
    return new Promise((resolve) => {
      let answered = false;
      setHidden(gate, false);
      if (elements.termsText) elements.termsText.focus();
      if (elements.termsAgree) {
        elements.termsAgree.addEventListener("click", async () => {
          if (answered) return;
          answered = true;
          await savePreference(EULA_ACCEPTED_KEY, EULA_VERSION);
          setHidden(gate, true);
          resolve();
        });
      }
      if (elements.termsDecline) {
        elements.termsDecline.addEventListener("click", async () => {
          if (answered) return;
          answered = true;
          try {
            await invoke("quit_app", {});
          } catch (error) {
            console.warn("[Orvanel] quit_app failed:", error);
            window.close();
          }
        });
      }
    });
  });
}

export function bindGuide() {
  on(elements.openGuide, "click", () => setHidden(elements.guideOverlay, false));
  on(elements.guideClose, "click", () => setHidden(elements.guideOverlay, true));
  on(elements.guideDone, "click", () => setHidden(elements.guideOverlay, true));
  on(elements.guideOverlay, "click", (event) => {
    if (event.target === elements.guideOverlay) setHidden(elements.guideOverlay, true);
  });
}

// Restores of the local database since the last start, which the native side puts into the
// page before it loads; each boot takes them once.
export function takeRestoreNotice() {
  const notices = window.__orvanelRestoreNotices;
  delete window.__orvanelRestoreNotices;
  if (!Array.isArray(notices)) return "";
  return notices.filter((text) => typeof text === "string" && text).join(" ");
}
