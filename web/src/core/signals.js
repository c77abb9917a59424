// How a feature reaches one above it. Features import only the features below them (the order is
// in web/tests/layout.test.mjs); when a lower one needs a job done above it (open a thread, sync
// it, re-render the memory panel) it sends the job's signal, and the one feature that does that
// job answers it. Every signal has exactly one answer, given when its module loads, so all of
// them are in place before boot. Signals are for jobs: what a feature above keeps for others to
// read lives in core/ (status.js, composer-lock.js, sync-outcome.js), where the reader imports
// it. A job's promise may be waited on, never steered by (see web/tests/layout.test.mjs): even
// whether a sync asked for started is read in core/sync-outcome.js.
const NAMES = [
  // threads: open a thread by id (options as selectThreadById takes them).
  "open-thread",
  // memory: the saved memories changed; the panel renders again.
  "memory-changed",
  // composer: add files to the tray of the next message.
  "attach-files",
  // composer: the open thread takes no message of its own (true) or does again (false).
  "close-composer",
  // composer: say in the hint that the reply the composer waits for is another thread's.
  "show-locked-elsewhere",
  // composer: a failed send's text that came back goes into the open thread's empty composer.
  "return-text",
  // composer: the newest failed message of a thread with no provider conversation goes back
  // into its composer, its turn taken back.
  "take-back-unsent",
  // composer: retry a failed message.
  "retry-turn",
  // composer: save the inline editor's new wording of a user turn.
  "save-turn-edit",
  // sync: one sync of a provider-backed thread (whether it started: core/sync-outcome.js), the
  // sync on opening it, the health badge and listing the active provider's conversations.
  "sync-thread",
  "sync-on-open",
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
