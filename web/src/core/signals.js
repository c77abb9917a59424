// How a feature reaches one above it. Features import only the features below them (the order is
// in web/tests/layout.test.mjs); when a lower one needs a job done above it (open a thread, sync
// it, re-render the memory panel) it sends the job's signal, and the one feature that does that
// job answers it. Every signal has exactly one answer, given when its module loads, so all of
// them are in place before boot.
const NAMES = [
  // threads: open a thread by id (options as selectThreadById takes them).
  "open-thread",
  // memory: the saved memories changed; the panel renders again.
  "memory-changed",
  // composer: add files to the tray of the next message.
  "attach-files",
  // composer: the open thread takes no message of its own (true) or does again (false).
  "close-composer",
  // composer: whose send or edit holds the composer (a thread id or null), and whether it is
  // another thread's than the open one.
  "composer-lock-thread",
  "composer-locked-elsewhere",
  // composer: say in the hint that the reply the composer waits for is another thread's.
  "show-locked-elsewhere",
  // composer: a failed send's text that came back goes into the open thread's empty composer.
  "return-text",
  // composer: retry a failed message; whether a turn's send was stopped in this page.
  "retry-turn",
  "stopped-turn",
  // composer: save the inline editor's new wording of a user turn.
  "save-turn-edit",
  // sync: one sync of a provider-backed thread, the sync on opening it, the wait for a sync's
  // outcome, the health badge and listing the active provider's conversations.
  "sync-thread",
  "sync-on-open",
  "sync-outcome",
  "sync-badge",
  "list-provider-threads",
];

const known = new Set(NAMES);
const answers = new Map();

function checkName(name) {
  if (!known.has(name)) throw new Error(`"${name}" is not a signal`);
}

// A second answer to one signal is a mistake in the layout, not something to choose between.
export function answerSignal(name, handler) {
  checkName(name);
  if (answers.has(name)) throw new Error(`the signal "${name}" is answered twice`);
  answers.set(name, handler);
}

// Gives what the answer gives (a promise for a job that waits).
export function signal(name, ...args) {
  checkName(name);
  const handler = answers.get(name);
  if (!handler) throw new Error(`nothing answers the signal "${name}"`);
  return handler(...args);
}
