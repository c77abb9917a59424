// A small stand-in for the native memory store behind the recorded page API: the memory,
// collection and dismissal commands answer from plain arrays the test can look at.
import { openPage, reject, threadRecord, START_TIME } from "./harness.mjs";

export function memoryRecord(overrides = {}) {
  return {
    id: "mem_1",
    thread_id: "thread_a",
    category: "notes",
    label: null,
    content: "a note",
    created_at: START_TIME - 100000,
    source_ms: null,
    collection_name: null,
    ...overrides,
  };
}

export function memoryAnswers(store) {
  let next = 1;
  return {
    list_memories: (args) => store.memories.filter((m) => m.thread_id === args.threadId && m.collection_name === null),
    add_memory: (args, page) => {
      if (store.failAdd) return reject(store.failAdd);
      const record = memoryRecord({
        id: `mem_new_${next++}`, thread_id: args.threadId, category: args.category, label: args.label,
        content: args.content, created_at: page.clock.now, source_ms: args.sourceMs,
      });
      store.memories.push(record);
      return record;
    },
    update_memory: (args) => {
      if (store.failUpdate) return reject(store.failUpdate);
      const memory = store.memories.find((m) => m.id === args.memoryId);
      if (memory) {
        Object.assign(memory, { category: args.category, label: args.label, content: args.content });
        if (args.sourceMs !== null && args.sourceMs !== undefined) memory.source_ms = args.sourceMs;
      }
      return null;
    },
    delete_memory: (args) => {
      store.memories = store.memories.filter((m) => m.id !== args.memoryId);
      return null;
    },
    list_collection_memories: (args) => store.memories.filter((m) => m.collection_name === args.name),
    list_memory_collections: () => {
      const names = [...new Set(store.memories.map((m) => m.collection_name).filter((n) => n !== null))];
      return names.map((name) => ({ name, count: store.memories.filter((m) => m.collection_name === name).length, last_created: 0 }));
    },
    save_thread_memories_as_collection: (args) => {
      const name = args.name.trim();
      const own = store.memories.filter((m) => m.thread_id === args.threadId && m.collection_name === null);
      store.memories = store.memories.filter((m) => m.collection_name !== name)
        .concat(own.map((m, i) => ({ ...m, id: `memc_${i}`, collection_name: name })));
      return own.length;
    },
    list_memory_suggestion_dismissals: (args) => store.dismissals.filter((d) => d.threadId === args.threadId).map((d) => d.contentHash),
    dismiss_memory_suggestion: (args) => {
      store.dismissals.push(args);
      return null;
    },
  };
}

// A page with thread_a open. store.failAdd / store.failUpdate make those commands reject.
// Its turns are given; the memory store stands behind it.
export async function memoryPage({ memories = [], turns = [], answers = {}, thread = {} } = {}) {
  const store = { memories: memories.map((m) => ({ ...m })), dismissals: [] };
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord(thread)],
      list_turns_for_thread: turns,
      ...memoryAnswers(store),
      ...answers,
    },
  });
  await page.fn.selectThreadById("thread_a", { autoSync: false });
  await page.flush();
  return { page, store };
}

export function toastText(page) {
  const toast = page.$(".ov-toast");
  return toast ? toast.textContent : null;
}

// Answers the dialog on screen by its confirm or its cancel button.
export async function answerDialog(page, choice) {
  await page.flush();
  const modal = page.$(".ov-modal");
  if (!modal) throw new Error("no dialog is shown");
  const title = modal.querySelector("h3").textContent;
  const body = modal.querySelector("p") ? modal.querySelector("p").textContent : null;
  const button = choice === "confirm" ? modal.querySelector(".ov-modal-confirm") : modal.querySelector(".ov-modal-btn:not(.ov-modal-confirm)");
  page.click(button);
  await page.flush();
  return { title, body };
}

export function decodeDataUrl(dataUrl) {
  const [head, data] = dataUrl.split(",");
  return { head, text: Buffer.from(data, "base64").toString("utf8") };
}
