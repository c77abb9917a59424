// An artifact's preview: the artifact runs in a window of its own, in a web process of its own,
// so that its script, however long it runs, never holds up this page. Its card in the transcript
// opens it, says how it is doing, and stops it; a preview that stops answering is offered to be
// stopped. Only one preview is open at a time; re-rendering a card never reloads the preview.
import { attempt, invoke } from "../../core/bridge.js";
import { errorText } from "../../core/text.js";
import { showConfirmModal } from "../../overlays/dialogs.js";

// The preview the native side reported last: its turn and "running", "not_responding" or
// "closed".
const PREVIEW = { turnId: null, state: "closed", offered: false };

const NOTES = {
  closed: "Runs in a preview window of its own, apart from the workspace.",
  running: "Running in the preview window.",
  not_responding: "The preview is not answering: its script may be stuck. Stop it here; the workspace goes on either way.",
};

function previewStateOf(turnId) {
  return PREVIEW.turnId === turnId ? PREVIEW.state : "closed";
}

function refreshCard(card) {
  const turnId = card.dataset.artifactTurnId;
  const state = previewStateOf(turnId);
  card.dataset.previewState = state;
  card.querySelector(".artifact-preview-note").textContent = NOTES[state] || NOTES.closed;
  card.querySelector(".artifact-open").classList.toggle("hidden", state !== "closed");
  card.querySelector(".artifact-stop").classList.toggle("hidden", state === "closed");
}

function refreshCards() {
  document.querySelectorAll(".turn-artifact-preview").forEach(refreshCard);
}

export function openArtifactPreview(turnId, card) {
  return attempt(() => invoke("open_artifact_preview", { turnId }))
    .catch((error) => {
      if (card) card.querySelector(".artifact-preview-note").textContent = `✗ ${errorText(error)}`;
    });
}

export function stopArtifactPreview() {
  return attempt(() => invoke("close_artifact_preview", {}))
    .catch((error) => console.warn("[Orvanel] close_artifact_preview failed:", error));
}

function offerStop(turnId) {
  PREVIEW.offered = true;
  return showConfirmModal(
    "The artifact preview is not answering",
    "Its script has not answered for several seconds and may never finish. Stop the preview? The workspace goes on either way.",
    "Stop preview",
    "Wait",
    true,
    { outsideCancels: false },
  ).then((stop) => {
    if (stop && PREVIEW.turnId === turnId && PREVIEW.state !== "closed") return stopArtifactPreview();
    return undefined;
  });
}

// "artifact-preview-status" from the native side.
export function handleArtifactPreviewStatus(payload) {
  const changedTurn = PREVIEW.turnId !== payload.turn_id;
  PREVIEW.turnId = payload.turn_id;
  PREVIEW.state = NOTES[payload.state] ? payload.state : "closed";
  if (changedTurn || PREVIEW.state !== "not_responding") PREVIEW.offered = false;
  refreshCards();
  if (PREVIEW.state === "not_responding" && !PREVIEW.offered) return offerStop(payload.turn_id);
  return undefined;
}

// One of the artifact's own buttons; its press does not reach the turn.
export function buildArtifactButton(doc, className, label, title, onPress) {
  const button = doc.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = label;
  button.title = title;
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    onPress();
  });
  return button;
}

// The card that stands where the artifact shows: a note, Open preview / Stop preview.
export function buildArtifactPreviewCard(doc, turn) {
  const card = doc.createElement("div");
  card.className = "turn-artifact-preview";
  card.dataset.artifactTurnId = String(turn.id);
  const note = doc.createElement("p");
  note.className = "artifact-preview-note";
  const open = buildArtifactButton(doc, "artifact-open", "Open preview",
    "Run this artifact in a preview window of its own", () => openArtifactPreview(String(turn.id), card));
  const stop = buildArtifactButton(doc, "artifact-stop", "Stop preview",
    "Stop the artifact's script and close its preview window", () => stopArtifactPreview());
  card.append(note, open, stop);
  refreshCard(card);
  return card;
}
