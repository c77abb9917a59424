// The transcript: how the open thread's turns become page content. Until the full renderer is
// in, each turn shows as plain text.
import { elements } from "../../core/elements.js";
import { STATE, claimState } from "../../core/state.js";
import { extractTurnText } from "../../core/text.js";

claimState({
  visibleStartIndex: 0,
  openEditorTurnId: null,
  lastDirectStreamRenderAt: 0,
  failedTurnIds: new Set(),
});

export function renderVisibleTurns() {
  const list = elements.turnList;
  if (!list) return;
  list.replaceChildren();
  for (const turn of STATE.currentTurns.slice(STATE.visibleStartIndex)) {
    const article = document.createElement("article");
    article.className = `turn ${turn.role === "user" ? "turn-user" : "turn-assistant"}`;
    article.setAttribute("data-turn-id", turn.id);
    const content = document.createElement("div");
    content.className = "turn-content";
    content.textContent = extractTurnText(turn);
    article.appendChild(content);
    list.appendChild(article);
  }
}

// Until streamed replies are rendered in place, a streamed turn shows when the thread reloads.
export function upsertStreamedProviderTurn() {}
