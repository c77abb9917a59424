// Memory suggestions found in the thread's own turns, and the review bar that saves or
// dismisses them one by one. Until they are built, each entry point does nothing.
import { elements } from "../../core/elements.js";
import { guarded, on } from "../../core/dom.js";
import { STATE, claimState } from "../../core/state.js";

claimState({
  memorySuggestions: [],
  suggestionDismissals: new Set(),
  suggestScanCursor: {},
});

export async function loadSuggestionState() {}
export function maybeLiveScanNewTurns() {}
export async function runGlobalSuggestionScan() {}
export async function startSuggestionReview() {}
export function navigateReview() {}
export async function resolveReviewItem() {}
export function endSuggestionReview() {}
export function setReviewItemLabel() {}

export function bindSuggestionReview() {
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && STATE.memoryReviewMode) {
      guarded("ending the review", () => endSuggestionReview())();
    }
  });
  on(elements.memoryScan, "click", guarded("scanning for suggestions", () => runGlobalSuggestionScan()));
  on(elements.memoryReviewOpen, "click", guarded("starting the review", () => startSuggestionReview()));
  on(elements.memoryReviewPrev, "click", guarded("moving the review", () => navigateReview(-1)));
  on(elements.memoryReviewNext, "click", guarded("moving the review", () => navigateReview(1)));
  on(elements.memoryReviewSave, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewKeep, "click", guarded("saving a suggestion", () => resolveReviewItem(true)));
  on(elements.memoryReviewReplace, "click", guarded("replacing a memory", () =>
    resolveReviewItem(true, { replace: true })));
  on(elements.memoryReviewDismiss, "click", guarded("dismissing a suggestion", () => resolveReviewItem(false)));
  on(elements.memoryReviewDone, "click", guarded("ending the review", () => endSuggestionReview()));
  on(elements.memoryReviewLabel, "input", guarded("labelling a suggestion", () =>
    setReviewItemLabel(elements.memoryReviewLabel.value)));
}
