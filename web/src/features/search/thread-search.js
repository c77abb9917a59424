// The in-thread search: every occurrence of a text in the open thread's stored turns, counted,
// highlighted and stepped through. Until it is built, binding it does nothing.
import { claimState } from "../../core/state.js";

claimState({
  threadSearch: {
    query: "",
    matches: [],
    activeIndex: -1,
    marks: [],
    marksByTurn: new Map(),
    highlightKey: "",
    activeMark: null,
  },
});

export function initThreadSearch() {}
