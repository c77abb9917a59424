// The thread list, opening threads, the service tabs, titles, rename and the thread menu.
import { test } from "node:test";
import assert from "node:assert/strict";
import { START_TIME, deferred, openPage, reject, threadRecord, turnRecord } from "./harness.mjs";

const DAY = 24 * 60 * 60 * 1000;

function rows(page) {
  return page.$$("#thread-list .thread-item[data-thread-id]").map((row) => row.dataset.threadId);
}

// The list as a reader sees it: section labels, folder headers and rows in order.
function outline(page) {
  const out = [];
  const walk = (node) => {
    for (const child of node.children) {
      if (child.classList.contains("thread-section-label")) out.push(`# ${child.textContent}`);
      else if (child.classList.contains("thread-folder")) {
        const header = child.querySelector(".thread-folder-header");
        out.push(`> ${header.querySelector(".thread-folder-chevron").textContent} ${header.querySelector(".thread-folder-name").textContent} (${header.querySelector(".thread-folder-count").textContent})`);
        const items = child.querySelector(".thread-folder-items");
        if (items) walk(items);
      } else if (child.classList.contains("thread-item")) {
        out.push(child.dataset.threadId || `- ${child.querySelector(".thread-item-title").textContent}`);
      } else if (child.classList.contains("show-hidden-toggle")) out.push(`[${child.textContent}]`);
    }
  };
  walk(page.byId("thread-list"));
  return out;
}

function withThreads(threads, extra = {}) {
  const { answers = {}, prefs = {}, ...rest } = extra;
  return openPage({
    answers: { list_cached_threads: threads, ...answers },
    prefs: { eula_accepted_version: "1.0", ...prefs },
    ...rest,
  });
}

function warnings(page) {
  return page.consoleLines.filter((line) => line.level === "warn" || line.level === "error").map((line) => line.text);
}

test("listing: summariser threads and untitled cached entries stay out; sections keep the store's order", async () => {
  const t = (id, fields) => threadRecord({ id, remote_thread_id: `r-${id}`, title: id, ...fields });
  const page = await withThreads([
    t("local_new", { origin_kind: "local", remote_thread_id: "local-chatgpt-1" }),
    t("moved", { project_name: "Research", workspace_id: "g-1" }),
    t("research_a", { project_name: "Research", last_updated: START_TIME - DAY }),
    t("adopted", { project_name: "Research", workspace_id: "g-2", workspace_origin: "adopted" }),
    t("parent", { summarizer_thread_id: "summariser" }),
    t("summariser"),
    t("cached_remote", { origin_kind: "remote_available", title: "Cached thread abc" }),
    t("cached_imported", { title: "Cached thread abc" }),
    t("claude_one", { service: "claude" }),
  ]);
  await page.fn.showEmptyState("x", "y");
  page.fn.renderThreadList();
  assert.deepEqual(outline(page), [
    "# Active", "local_new", "moved",
    "# Projects", "> ▸ Research (2)",
    "# ChatGPT Threads", "parent", "cached_imported",
  ]);
  assert.equal(page.byId("thread-count").textContent, "6");

  page.click(page.$(".thread-folder-header"));
  assert.deepEqual(outline(page).slice(3, 7), ["# Projects", "> ▾ Research (2)", "research_a", "adopted"]);
  page.click(page.$(".thread-folder-header"));
  assert.equal(page.$(".thread-folder-items"), null);
});

test("folders: the newest folder comes first and the open thread's folder is always expanded", async () => {
  const monday = START_TIME - 2 * DAY;
  const tuesday = START_TIME - DAY;
  const page = await withThreads([
    threadRecord({ id: "a1", project_name: "Alpha", last_updated: monday }),
    threadRecord({ id: "b1", project_name: "Beta", last_updated: tuesday }),
    threadRecord({ id: "b2", project_name: "Beta", last_updated: monday - DAY }),
  ], { prefs: { "localFirst:lastThread:chatgpt": "a1" } });
  assert.deepEqual(outline(page), ["# Projects", "> ▸ Beta (2)", "> ▾ Alpha (1)", "a1"]);
  assert.ok(page.$('[data-thread-id="a1"]').classList.contains("active"));

  page.click(page.$$(".thread-folder-header")[1]);
  assert.deepEqual(outline(page).slice(2), ["> ▾ Alpha (1)", "a1"], "the open thread's folder stays open");

  page.click(page.$$(".thread-folder-header")[0]);
  await page.flush();
  page.click(page.$('[data-thread-id="b2"]'));
  await page.flush();
  assert.equal(page.state().selectedThread.id, "b2");
  assert.ok(page.state().expandedFolders.has("Beta"));
  assert.deepEqual(page.$$(".thread-item.active").map((row) => row.dataset.threadId), ["b2"]);
});

test("hidden threads: counted out, shown faded on request, and the list is never empty-handed", async () => {
  const page = await withThreads([
    threadRecord({ id: "one" }),
    threadRecord({ id: "two", user_hidden: 1 }),
    threadRecord({ id: "three" }),
  ]);
  assert.equal(page.byId("thread-count").textContent, "2");
  assert.deepEqual(outline(page), ["# ChatGPT Threads", "one", "three", "[Show hidden (1)]"]);
  page.click(page.$(".show-hidden-toggle"));
  assert.deepEqual(outline(page), ["# ChatGPT Threads", "one", "two", "three", "[Hide hidden threads]"]);
  assert.ok(page.$('[data-thread-id="two"]').classList.contains("thread-item-hidden"));
  assert.equal(page.byId("thread-count").textContent, "2");

  const allHidden = await withThreads([threadRecord({ id: "one", user_hidden: 1 })]);
  assert.deepEqual(outline(allHidden), ["- No conversations yet", "[Show hidden (1)]"]);
  assert.equal(allHidden.$("#thread-list .thread-item .thread-item-meta").textContent,
    "Open the provider window to connect ChatGPT, or start a new chat.");
  assert.equal(allHidden.state().selectedThread.id, "one", "restore opens a hidden thread when it is all there is");

  const none = await withThreads([]);
  assert.deepEqual(outline(none), ["- No conversations yet"]);
});

test("rows show text only: titles, folder names and the dead badge never become markup", async () => {
  const page = await withThreads([
    threadRecord({ id: "x", title: "<img src=x onerror=alert(1)>", is_deleted: 1 }),
    threadRecord({ id: "y", project_name: "<b>Folder</b>", title: "&amp; plain" }),
  ]);
  const row = page.$('[data-thread-id="x"]');
  assert.equal(row.querySelector(".thread-item-title").textContent, "<img src=x onerror=alert(1)>");
  assert.equal(row.querySelector("img"), null);
  assert.equal(row.querySelector(".thread-dead-badge").textContent, "Not in ChatGPT");
  assert.equal(page.$(".thread-folder-name").textContent, "<b>Folder</b>");
  assert.equal(page.$("#thread-list b"), null);
  assert.equal(page.byId("thread-title").textContent, "<img src=x onerror=alert(1)>");
  assert.deepEqual(page.nativeDialogs, []);
});

test("restore: the remembered thread, else the newest listable one, else the empty state", async () => {
  const threads = [threadRecord({ id: "newest" }), threadRecord({ id: "older" })];
  const remembered = await withThreads(threads, { prefs: { "localFirst:lastThread:chatgpt": "older" } });
  assert.equal(remembered.state().selectedThread.id, "older");
  const gone = await withThreads(threads, { prefs: { "localFirst:lastThread:chatgpt": "deleted-long-ago" } });
  assert.equal(gone.state().selectedThread.id, "newest");
  const unreadable = await withThreads(threads, { answers: { get_preference: (args, page) =>
    (args.key.startsWith("localFirst:lastThread:") ? reject("store locked") : page.prefs[args.key] ?? null) } });
  assert.equal(unreadable.state().selectedThread.id, "newest");

  for (const [service, title] of [["chatgpt", "ChatGPT workspace"], ["claude", "Claude workspace"]]) {
    const empty = await withThreads([threadRecord({ service: service === "claude" ? "chatgpt" : "claude" })],
      { prefs: { "localFirst:lastService": service } });
    assert.equal(empty.byId("thread-title").textContent, title);
    assert.equal(empty.byId("thread-meta").textContent,
      "Start a chat or open the provider window to sync existing threads into Orvanel.");
    assert.ok(!empty.byId("empty-state").classList.contains("hidden"));
    assert.ok(empty.byId("thread-shell").classList.contains("hidden"));
    assert.ok(empty.byId("rename-thread").classList.contains("hidden"));
    assert.ok(!empty.byId("header-open-provider").classList.contains("hidden"));
    assert.equal(empty.state().selectedThread, null);
  }
});

test("opening a thread: header, remembered id, turns window, failed ids, Claude page, sync", async () => {
  const turns = Array.from({ length: 14 }, (_, i) => turnRecord({ id: `turn_${i}`, thread_id: "cl", text: `t${i}` }));
  const page = await withThreads([
    threadRecord({ id: "gpt" }),
    threadRecord({ id: "cl", service: "claude", remote_thread_id: "claude-uuid", title: "Claude chat" }),
  ], {
    answers: {
      list_turns_for_thread: (args) => (args.threadId === "cl" ? turns : []),
      list_failed_turn_ids: (args) => (args.threadId === "cl" ? [7, "turn_9"] : []),
    },
    prefs: { "session_baseline_cl": "42" },
  });
  const syncs = page.spy("maybeSyncProviderThread");
  page.spy("closeThreadSearch");
  page.spy("endSuggestionReview");
  const before = page.calls.length;
  await page.fn.selectThreadById("cl");
  assert.deepEqual(page.calls.slice(before).map((call) => call.cmd === "get_preference" ? `get:${call.args.key}` : call.cmd), [
    "list_turn_page_for_thread", "list_failed_turn_ids", "list_memory_suggestion_dismissals", "list_memories",
    "save_preference", "get:session_baseline_cl", "open_claude_conversation",
  ]);
  assert.deepEqual(page.prefs["localFirst:lastThread:chatgpt"], "cl", "remembered under the active tab");
  assert.deepEqual(page.callsOf("open_claude_conversation")[0].args, { remoteThreadId: "claude-uuid" });
  assert.equal(page.byId("thread-meta").textContent.startsWith("Claude · Updated "), true);
  assert.equal(page.byId("header-import-thread").textContent, "Sync Thread");
  assert.ok(!page.byId("header-import-thread").classList.contains("hidden"));
  assert.ok(page.byId("header-open-provider").classList.contains("hidden"));
  assert.equal(page.state().visibleStartIndex, 4);
  assert.deepEqual([...page.state().failedTurnIds].sort(), ["7", "turn_9"]);
  assert.equal(page.state().sessionTransitionBaseline.cl, 42);
  assert.equal(page.spies.closeThreadSearch.length, 1);
  assert.equal(page.spies.endSuggestionReview.length, 1);
  assert.deepEqual(syncs.map(([thread, options]) => [thread.id, options]), [["cl", { reason: "select", force: true }]]);

});

test("opening paints the turns before the memory, the remembered thread and the send baseline answer; a switch meanwhile wins", async () => {
  const turnsOf = (thread) => Array.from({ length: 30 }, (_, i) => turnRecord({ id: `turn_${thread}_${i}`, thread_id: thread, role: i % 2 ? "assistant" : "user", text: `${thread} ${i}` }));
  const held = { dismissals: deferred(), memories: deferred(), saved: deferred(), baseline: deferred() };
  const page = await withThreads([threadRecord({ id: "a", title: "A" }), threadRecord({ id: "b", title: "B" })], {
    answers: {
      list_turns_for_thread: (args) => turnsOf(args.threadId),
      list_failed_turn_ids: (args) => (args.threadId === "a" ? ["turn_a_28"] : []),
      list_memory_suggestion_dismissals: (args) => (args.threadId === "a" ? held.dismissals.promise : []),
      list_memories: (args) => (args.threadId === "a" ? held.memories.promise : []),
      save_preference: (args, p) => (args.value === "a" ? held.saved.promise.then(() => { p.prefs[args.key] = args.value; }) : null),
      get_preference: (args, p) => (args.key === "session_baseline_a" ? held.baseline.promise
        : Object.prototype.hasOwnProperty.call(p.prefs, args.key) ? p.prefs[args.key] : null),
    },
  });
  const syncs = page.spy("maybeSyncProviderThread");
  const before = page.calls.length;
  const opening = page.fn.selectThreadById("a");
  await page.flush();
  const shown = () => Array.from(page.$$("#turn-list article.turn")).map((turn) => turn.getAttribute("data-turn-id"));
  assert.equal(page.calls[before].cmd, "list_turn_page_for_thread", "the turns are asked for first");
  assert.equal(shown().length, 10);
  assert.equal(shown()[9], "turn_a_29");
  assert.ok(page.$('[data-turn-id="turn_a_28"]').classList.contains("turn-failed"), "failed ids are in the first paint");
  assert.equal(syncs.length, 0, "the sync waits for the rest of the opening");

  held.dismissals.resolve(["hash-1"]);
  held.memories.resolve([]);
  held.saved.resolve();
  held.baseline.resolve("42");
  await opening;
  await page.flush();
  assert.deepEqual([...page.state().suggestionDismissals], ["hash-1"]);
  assert.equal(page.prefs["localFirst:lastThread:chatgpt"], "a");
  assert.equal(page.state().sessionTransitionBaseline.a, 42);
  assert.deepEqual(syncs.map(([thread]) => thread.id), ["a"]);

  // B opened while A's preference write hangs: A's opening ends without a sync, B is shown.
  const late = deferred();
  held.saved = late;
  const again = page.fn.selectThreadById("a");
  await page.flush();
  await page.fn.selectThreadById("b");
  late.resolve();
  await again;
  await page.flush();
  assert.equal(page.state().selectedThread.id, "b");
  assert.equal(shown()[9], "turn_b_29");
  assert.deepEqual(syncs.map(([thread]) => thread.id), ["a", "b"]);
});

test("in a shown page the rest of the opening waits for the turns' paint; a thread opened before that paint does it only for itself", async () => {
  const turnsOf = (thread) => Array.from({ length: 30 }, (_, i) => turnRecord({ id: `turn_${thread}_${i}`, thread_id: thread, text: `${thread} ${i}` }));
  let cFails = true;
  const page = await withThreads([threadRecord({ id: "a" }), threadRecord({ id: "b" }), threadRecord({ id: "c" })], {
    answers: {
      list_turns_for_thread: (args) => (args.threadId === "c" && cFails ? reject("disk I/O") : turnsOf(args.threadId)),
    },
  });
  Object.defineProperty(page.document, "visibilityState", { configurable: true, get: () => "visible" });
  const syncs = page.spy("maybeSyncProviderThread");
  const shown = () => page.$$("#turn-list article.turn").map((turn) => turn.getAttribute("data-turn-id"));
  const since = (from) => page.calls.slice(from).map((call) => (call.cmd === "get_preference" || call.cmd === "save_preference"
    ? `${call.cmd}:${call.args.key}${call.args.value ? `=${call.args.value}` : ""}` : `${call.cmd}:${call.args && call.args.threadId}`));
  const side = (thread) => [
    `list_memory_suggestion_dismissals:${thread}`, `list_memories:${thread}`,
    `save_preference:localFirst:lastThread:chatgpt=${thread}`, `get_preference:session_baseline_${thread}`,
  ];

  let from = page.calls.length;
  const opening = page.fn.selectThreadById("a");
  await page.flush();
  assert.deepEqual(shown().slice(-1), ["turn_a_29"]);
  assert.deepEqual(since(from), ["list_turn_page_for_thread:a", "list_failed_turn_ids:a"], "nothing else before the paint");
  await page.clock.tick(40);
  await opening;
  assert.deepEqual(since(from).slice(2), side("a"));
  assert.deepEqual(syncs.map(([thread]) => thread.id), ["a"]);

  // B is painted, then C and A are opened before B's frame: only A does the rest of its opening.
  from = page.calls.length;
  const openings = [page.fn.selectThreadById("b")];
  await page.flush();
  assert.deepEqual(shown().slice(-1), ["turn_b_29"]);
  openings.push(page.fn.selectThreadById("c"));
  await page.flush();
  openings.push(page.fn.selectThreadById("a"));
  await page.flush();
  await page.clock.tick(40);
  await Promise.all(openings);
  assert.deepEqual(since(from).filter((entry) => !/^list_(turn_page_for_thread|failed_turn_ids)/.test(entry)), side("a"));
  assert.equal(page.prefs["localFirst:lastThread:chatgpt"], "a");
  assert.deepEqual(shown().slice(-1), ["turn_a_29"]);
  assert.deepEqual(syncs.map(([thread]) => thread.id), ["a", "a"]);

  // A failed listing is shown at once; the memory and the remembered thread follow its paint.
  from = page.calls.length;
  const failing = page.fn.selectThreadById("c");
  await page.flush();
  assert.ok(page.$("#turn-list .turn-list-error .turn-list-retry"));
  assert.deepEqual(shown(), []);
  assert.deepEqual(since(from), ["list_turn_page_for_thread:c", "list_failed_turn_ids:c"]);
  await page.clock.tick(40);
  await failing;
  assert.deepEqual(since(from).slice(2), side("c"));
  assert.deepEqual(syncs.length, 2, "no sync of a thread whose turns are unknown");
  cFails = false;
  page.click(page.$("#turn-list .turn-list-retry"));
  await page.flush();
  assert.deepEqual(shown().slice(-1), ["turn_c_29"]);
  assert.deepEqual(page.unhandled(), []);
});

test("a failed turn listing shows its error under its own thread, never the turns of the thread before", async () => {
  const aTurns = [
    turnRecord({ id: "turn_a1", thread_id: "a", text: "kept text of A" }),
    turnRecord({ id: "turn_a2", thread_id: "a", text: "```sql\nCREATE TABLE a_only (id integer primary key, name text not null, created_at integer);\n```" }),
  ];
  let bFails = true;
  const page = await withThreads([threadRecord({ id: "a", title: "A" }), threadRecord({ id: "b", title: "B" })], {
    answers: {
      list_turns_for_thread: (args) => {
        if (args.threadId === "a") return aTurns;
        return bFails ? reject("disk <i>I/O</i>") : [turnRecord({ id: "turn_b1", thread_id: "b", text: "B's own" })];
      },
    },
    prefs: { "localFirst:lastThread:chatgpt": "a" },
  });
  assert.match(page.byId("turn-list").textContent, /kept text of A/);
  const syncs = page.spy("maybeSyncProviderThread");
  await page.fn.selectThreadById("b");
  assert.equal(page.byId("thread-title").textContent, "B");
  assert.doesNotMatch(page.byId("turn-list").textContent, /kept text of A|a_only/);
  assert.deepEqual(page.state().currentTurns, []);
  const error = page.$("#turn-list .turn-list-error");
  assert.ok(error, "the failure is shown in the transcript");
  assert.equal(error.querySelector("p").textContent,
    "The messages of this conversation could not be loaded: disk <i>I/O</i>", "as text, not markup");
  assert.equal(error.querySelector("i"), null);
  assert.ok(page.byId("composer-input").disabled, "nothing is sent into a thread whose turns are unknown");
  assert.ok(warnings(page).some((line) => line.includes("[Orvanel]") && line.includes("disk <i>I/O</i>")));
  assert.equal(syncs.length, 0);

  // A scan of the memory finds nothing of A under B.
  await page.fn.runGlobalSuggestionScan();
  assert.deepEqual(page.state().memorySuggestions, []);
  assert.equal(page.callsOf("add_memory").length, 0);

  // Trying again after the store recovers shows B's turns and opens the composer.
  bFails = false;
  page.click(error.querySelector(".turn-list-retry"));
  await page.flush();
  assert.equal(page.$("#turn-list .turn-list-error"), null);
  assert.match(page.byId("turn-list").textContent, /B's own/);
  assert.ok(!page.byId("composer-input").disabled);

  // Back to A and then to a failing B again: the failure replaces A's transcript every time.
  await page.fn.selectThreadById("a");
  assert.match(page.byId("turn-list").textContent, /kept text of A/);
  bFails = true;
  await page.fn.selectThreadById("b");
  assert.doesNotMatch(page.byId("turn-list").textContent, /kept text of A/);
  assert.ok(page.$("#turn-list .turn-list-error"));
  assert.deepEqual(page.unhandled(), []);
});

test("while a thread's turns are listed, the transcript of the thread before is already gone", async () => {
  const slow = deferred();
  const page = await withThreads([threadRecord({ id: "a", title: "A" }), threadRecord({ id: "b", title: "B" })], {
    answers: {
      list_turns_for_thread: (args) => (args.threadId === "a"
        ? [turnRecord({ id: "turn_a1", thread_id: "a", text: "text of A" })] : slow.promise),
    },
    prefs: { "localFirst:lastThread:chatgpt": "a" },
  });
  const opening = page.fn.selectThreadById("b", { autoSync: false });
  await page.flush();
  assert.equal(page.byId("thread-title").textContent, "B");
  assert.doesNotMatch(page.byId("turn-list").textContent, /text of A/);
  slow.resolve([turnRecord({ id: "turn_b1", thread_id: "b", text: "text of B" })]);
  await opening;
  assert.match(page.byId("turn-list").textContent, /text of B/);
});

test("placeholder turns: a remote thread waits for its sync, an empty import asks to be completed", async () => {
  const page = await withThreads([
    threadRecord({ id: "remote", origin_kind: "remote_available", title: "From the provider" }),
    threadRecord({ id: "empty_import", origin_kind: "imported" }),
    threadRecord({ id: "folder", project_name: "Writing", origin_kind: "imported" }),
  ], { answers: { list_turns_for_thread: (args) => (args.threadId === "folder" ? [turnRecord()] : []) } });
  await page.fn.selectThreadById("remote", { autoSync: false });
  const [remote] = page.state().currentTurns;
  assert.equal(remote.id, "remote-placeholder-remote");
  assert.equal(JSON.parse(remote.content_raw_json).text,
    "This ChatGPT thread is available through your logged-in session. Orvanel will sync it automatically before you continue.");
  assert.equal(page.callsOf("list_turn_page_for_thread").length, 0);
  assert.ok(page.byId("rename-thread").classList.contains("hidden"));
  assert.equal(page.byId("header-import-thread").textContent, "Import Thread");
  assert.equal(page.byId("composer-hint").textContent, "Syncing this ChatGPT thread before continuing...");
  assert.equal(page.byId("composer-input").disabled, true);

  await page.fn.selectThreadById("empty_import", { autoSync: false });
  assert.equal(page.state().currentTurns[0].id, "incomplete-import-placeholder-empty_import");
  assert.equal(page.byId("composer-hint").textContent, "Complete the import before continuing this thread locally.");
  assert.equal(page.byId("composer-send").disabled, true);
  assert.ok(!page.byId("header-import-thread").classList.contains("hidden"));

  await page.fn.selectThreadById("folder", { autoSync: false });
  await page.flush();
  assert.equal(page.byId("composer-input").disabled, false);
  assert.equal(page.byId("composer-hint").textContent,
    'This thread lives in your ChatGPT folder "Writing" — continuing it here keeps it there. Threads started in Orvanel stay fully self-contained.');
  assert.equal(page.prefs.hint_native_continuation_shown, "1");
  await page.fn.selectThreadById("folder", { autoSync: false });
  await page.flush();
  assert.equal(page.byId("composer-hint").textContent,
    "Messages are sent through your logged-in ChatGPT session and cached here.", "the folder hint shows once");
});

test("a thread that was never synced is locked only while its sync runs, also when restored at start", async () => {
  const remote = threadRecord({ id: "remote", origin_kind: "remote_available", title: "Listed only" });
  const cases = [
    { name: "the sync ends without the thread", importAnswer: null, end: "failed outcome" },
    { name: "the sync ends by its time-out", importAnswer: null, end: "time-out" },
    { name: "the sync cannot start", importAnswer: reject("Open and log into the ChatGPT provider window before importing."), end: null },
  ];
  for (const c of cases) {
    const page = await withThreads([remote], {
      answers: { import_provider_thread: c.importAnswer },
      prefs: { "localFirst:lastThread:chatgpt": "remote" },
    });
    // Restored at start (no automatic sync there): its own sync starts at once all the same.
    assert.equal(page.state().selectedThread.id, "remote", c.name);
    assert.deepEqual(page.callsOf("import_provider_thread").map((call) => call.args),
      [{ service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true }], c.name);
    if (c.end === null) {
      assert.equal(page.byId("composer-input").disabled, false, `${c.name}: no lock without a sync`);
      assert.equal(page.byId("composer-hint").textContent,
        "This thread is not synced yet. Import Thread brings its messages in before you continue.");
      continue;
    }
    assert.equal(page.byId("composer-hint").textContent, "Syncing this ChatGPT thread before continuing...", c.name);
    assert.equal(page.byId("composer-input").disabled, true, `${c.name}: locked while the sync runs`);
    if (c.end === "failed outcome") {
      await page.emit("provider-import-status", {
        thread_id: "remote", service: "chatgpt", remote_thread_id: "c0ffee-1", status: "failed", accepted: false,
        message: "Open and log into the ChatGPT provider window before importing.",
      });
    } else {
      await page.clock.tick(page.get("PROVIDER_SYNC_TIMEOUT_MS") + 10);
    }
    assert.equal(page.byId("composer-input").disabled, false, `${c.name}: the lock ends with the sync`);
    assert.equal(page.byId("composer-send").disabled, false, c.name);
    assert.equal(page.byId("composer-hint").textContent,
      "This thread is not synced yet. Import Thread brings its messages in before you continue.", c.name);
  }
});

test("a deleted thread opens read-only with its banner, which the next thread clears", async () => {
  const page = await withThreads([threadRecord({ id: "dead", is_deleted: 1 }), threadRecord({ id: "alive" })], {
    prefs: { "localFirst:lastThread:chatgpt": "dead" },
    answers: { list_turns_for_thread: (args) => [turnRecord({ thread_id: args.threadId })] },
  });
  const banner = page.byId("dead-thread-banner");
  assert.equal(banner.querySelector("span").textContent, "This conversation no longer exists in ChatGPT — read-only local copy.");
  assert.equal(page.byId("composer-input").disabled, true);
  assert.equal(page.byId("composer-hint").textContent, "");
  await page.fn.selectThreadById("alive", { autoSync: false });
  assert.equal(page.byId("dead-thread-banner"), null);
  assert.equal(page.byId("composer-input").disabled, false);
});

test("tab switch: saves the tab, restores its thread, reveals its window; a failed reveal only logs", async () => {
  const page = await withThreads([
    threadRecord({ id: "gpt" }),
    threadRecord({ id: "cl", service: "claude", remote_thread_id: "local-claude-1", origin_kind: "local" }),
  ], { answers: { reveal_service_window: (args) => (args.service === "claude" ? reject("service webview 'claude-service-native' not found") : null) } });
  const opened = page.spy("openProviderWindow");
  const before = page.calls.length;
  page.click("service-claude");
  await page.flush();
  const sequence = page.calls.slice(before).map((call) => call.cmd === "save_preference" ? `save:${call.args.key}` : call.cmd);
  assert.deepEqual(sequence.slice(0, 2), ["save:localFirst:lastService", "get_preference"]);
  assert.equal(sequence.at(-1), "reveal_service_window");
  assert.equal(page.prefs["localFirst:lastService"], "claude");
  assert.ok(page.byId("service-claude").classList.contains("active"));
  assert.ok(!page.byId("service-chatgpt").classList.contains("active"));
  assert.equal(page.byId("refresh-provider-threads").textContent, "Refresh Claude Threads");
  assert.equal(page.byId("header-open-provider").textContent, "Open Claude");
  assert.equal(page.byId("provider-status-text").textContent, "Open Claude to connect your session.");
  assert.equal(page.state().selectedThread.id, "cl");
  assert.deepEqual(rows(page), ["cl"]);
  assert.ok(warnings(page).some((line) => line.startsWith("[Orvanel] reveal_service_window failed") &&
    line.includes("not found")));
  assert.equal(opened.length, 0, "a tab with threads opens no provider window");

  page.click("service-chatgpt");
  await page.flush();
  assert.deepEqual(rows(page), ["gpt"], "the list still works after the failed reveal");
  page.click("service-chatgpt");
  await page.flush();
  assert.equal(page.callsOf("reveal_service_window").filter((call) => call.args.service === "chatgpt").length, 2,
    "pressing the active tab does nothing");
});

// The listing runs in the parked provider window: nothing brings it in front of the workspace.
test("tab switch to a tab without threads lists its provider's threads until that service has been indexed", async () => {
  const page = await withThreads([threadRecord({ id: "gpt" })]);
  const listings = () => page.callsOf("refresh_provider_threads").map((call) => call.args.service);
  page.click("service-claude");
  await page.flush();
  assert.deepEqual(listings(), ["claude"]);
  assert.equal(page.callsOf("open_service_window").length, 0, "the provider window is not brought forward");
  assert.equal(page.byId("thread-title").textContent, "Claude workspace");
  page.click("service-chatgpt");
  await page.flush();
  page.state().providerIndexedServices.add("claude");
  page.click("service-claude");
  await page.flush();
  assert.equal(listings().length, 1);
  assert.equal(page.callsOf("open_service_window").length, 0);
});

test("new local thread: created on the active tab, listed, opened and ready to type", async () => {
  const created = threadRecord({ id: "fresh", origin_kind: "local", remote_thread_id: "local-chatgpt-5", title: "New Chat" });
  let stored = [threadRecord({ id: "old" })];
  const page = await withThreads(null, {
    answers: {
      list_cached_threads: () => stored,
      create_local_thread: () => {
        stored = [created, ...stored];
        return created;
      },
    },
  });
  page.click("new-local-thread");
  await page.flush();
  assert.deepEqual(page.callsOf("create_local_thread")[0].args, { service: "chatgpt", title: null, projectName: null });
  assert.equal(page.state().selectedThread.id, "fresh");
  assert.deepEqual(outline(page), ["# Active", "fresh", "# ChatGPT Threads", "old"]);
  assert.equal(page.document.activeElement, page.byId("composer-input"));

  const refused = await withThreads([threadRecord({ id: "old" })], { answers: { create_local_thread: reject("service is required") } });
  refused.click("new-local-thread");
  await refused.flush();
  assert.equal(refused.state().selectedThread.id, "old");
  assert.ok(warnings(refused).some((line) => line.includes("[Orvanel]") && line.includes("service is required")));
});

test("titles from a first message", async () => {
  const page = await openPage();
  const cases = [
    ["Please summarise the meeting notes for me.", "summarise the meeting notes for me"],
    ["Can you check https://example.com/a?b=1 for broken links?", "check for broken links"],
    ["```python\nprint(1)\n```", "code"],
    ["", "New Chat"],
    ["   ", "New Chat"],
    ["https://example.com only", "only"],
    ["one two three four five six seven eight nine", "one two three four five six seven eight"],
    ["HELP ME Plan a trip!!!", "Plan a trip"],
    ["i need to\tfix this: now;", "fix this: now"],
    ["please", "please"],
    ["...", "New Chat"],
  ];
  for (const [message, title] of cases) {
    assert.equal(page.fn.generateTitleFromMessage(message), title, JSON.stringify(message));
  }
  for (const [title, isDefault] of [["New Local Chat", true], ["  new chat ", true], ["", true], [null, true], ["My plan", false]]) {
    assert.equal(page.fn.isDefaultThreadTitle(title), isDefault, String(title));
  }
});

test("automatic title: only default titles are replaced, and a failed rename keeps the thread", async () => {
  const page = await openPage({
    answers: { rename_thread: (args) => (args.threadId === "broken" ? reject("Query returned no rows")
      : args.threadId === "silent" ? null : threadRecord({ id: args.threadId, title: args.title })) },
  });
  const renamed = await page.fn.maybeAutoTitleThread(threadRecord({ id: "a", title: "New Local Chat" }), "Please plan my week");
  assert.equal(renamed.title, "plan my week");
  assert.deepEqual(page.callsOf("rename_thread")[0].args, { threadId: "a", title: "plan my week" });
  const silent = await page.fn.maybeAutoTitleThread(threadRecord({ id: "silent", title: "  new chat " }), "notes.txt");
  assert.equal(silent.title, "notes.txt");
  const kept = await page.fn.maybeAutoTitleThread(threadRecord({ id: "b", title: "My plan" }), "anything");
  assert.equal(kept.title, "My plan");
  const failed = await page.fn.maybeAutoTitleThread(threadRecord({ id: "broken", title: "New Chat" }), "hello there");
  assert.equal(failed.title, "New Chat");
  assert.equal(page.callsOf("rename_thread").length, 3);
  assert.ok(warnings(page).some((line) => line.startsWith("[Orvanel] rename_thread failed")));
});

function startRename(page) {
  page.click("rename-thread");
  const input = page.$("#thread-title .ov-title-edit");
  assert.ok(input, "the title becomes an input");
  return input;
}

test("rename: Escape, blanks and the same title call nothing; Enter commits once", async () => {
  let title = "Schema review";
  const page = await withThreads(null, {
    answers: {
      list_cached_threads: () => [threadRecord({ title })],
      rename_thread: (args) => {
        title = args.title;
        return threadRecord({ title });
      },
    },
  });
  let input = startRename(page);
  assert.ok(input.classList.contains("ov-inline-edit"));
  assert.equal(input.value, "Schema review");
  assert.equal(page.document.activeElement, input);
  assert.equal(input.style.borderBottom, "2px solid rgba(114, 180, 138, 0.7)");
  page.click("rename-thread");
  assert.equal(page.$$("#thread-title input").length, 1, "a second press starts nothing");
  page.key("Escape", input);
  await page.flush();
  assert.equal(page.byId("thread-title").textContent, "Schema review");

  for (const typed of ["   ", "Schema review", "  Schema review  "]) {
    input = startRename(page);
    input.value = typed;
    page.key("Enter", input);
    await page.flush();
    assert.equal(page.byId("thread-title").textContent, "Schema review");
  }
  assert.equal(page.callsOf("rename_thread").length, 0);

  input = startRename(page);
  input.value = "  <b>Q3</b> plan  ";
  page.key("Enter", input);
  input.dispatchEvent(new page.window.FocusEvent("blur"));
  await page.flush();
  assert.deepEqual(page.callsOf("rename_thread").map((call) => call.args), [{ threadId: "thread_a", title: "<b>Q3</b> plan" }]);
  assert.equal(page.byId("thread-title").textContent, "<b>Q3</b> plan");
  assert.equal(page.$("#thread-title b"), null);
  assert.equal(page.$(".thread-item-title").textContent, "<b>Q3</b> plan", "the list is reloaded");
  assert.deepEqual(page.callsOf("run_rename_conversation").map((call) => call.args),
    [{ conversationId: "c0ffee-1", newTitle: "<b>Q3</b> plan" }]);
});

test("rename write-through: transition folders and chain originals, adopted folders, Claude, failures", async () => {
  const managed = threadRecord({ id: "managed", remote_thread_id: "c-current", workspace_id: "g-own", project_name: "Q3" });
  const adopted = threadRecord({ id: "adopted", remote_thread_id: "c-adopted", workspace_id: "g-user", workspace_origin: "adopted", project_name: "Mine" });
  const claude = threadRecord({ id: "claude", service: "claude", remote_thread_id: "cl-9" });
  const localOnly = threadRecord({ id: "local", origin_kind: "local", remote_thread_id: "local-chatgpt-1" });
  const fresh = threadRecord({ id: "fresh", remote_thread_id: "c-new", workspace_id: "g-two" });
  const stored = [managed, adopted, claude, localOnly, fresh];
  const page = await withThreads(null, {
    answers: {
      list_cached_threads: () => stored,
      rename_thread: (args) => {
        const thread = stored.find((candidate) => candidate.id === args.threadId);
        thread.title = args.title;
        return thread;
      },
      get_chain_original_conversation: (args) => ({ managed: "c-original", fresh: "local-chatgpt-2" }[args.threadId] ?? null),
      rename_claude_conversation: reject("Open and log into the Claude provider window."),
      run_workspace_rename: reject("folder <gone>"),
    },
  });
  const renameTo = async (id, newTitle) => {
    await page.fn.selectThreadById(id, { autoSync: false });
    const input = startRename(page);
    input.value = newTitle;
    page.key("Enter", input);
    await page.flush();
  };
  await renameTo("managed", "Launch");
  await renameTo("adopted", "Mine too");
  await renameTo("claude", "Claude plan");
  await renameTo("local", "Local only");
  await renameTo("fresh", "Fresh");
  assert.deepEqual(page.callsOf("run_workspace_rename").map((call) => call.args), [
    { workspaceId: "g-own", workspaceName: "Launch", threadId: "managed" },
    { workspaceId: "g-two", workspaceName: "Fresh", threadId: "fresh" },
  ]);
  assert.deepEqual(page.callsOf("run_rename_conversation").map((call) => call.args), [
    { conversationId: "c-original", newTitle: "Launch" },
    { conversationId: "c-adopted", newTitle: "Mine too" },
  ], "never the managed thread's current conversation, nor a local placeholder");
  assert.deepEqual(page.callsOf("rename_claude_conversation").map((call) => call.args), [
    { remoteThreadId: "cl-9", newTitle: "Claude plan" },
  ]);
  const lines = warnings(page);
  assert.ok(lines.some((line) => line.startsWith("[Orvanel] run_workspace_rename failed") && line.includes("folder <gone>")));
  assert.ok(lines.some((line) => line.startsWith("[Orvanel] rename_claude_conversation failed")));
  assert.equal(page.byId("thread-title").textContent, "Fresh", "write-through failures keep the local rename");
});

test("rename: a refused rename shows the old title again and logs", async () => {
  const page = await withThreads([threadRecord()], { answers: { rename_thread: reject("database is locked") } });
  const input = startRename(page);
  input.value = "Better";
  input.dispatchEvent(new page.window.FocusEvent("blur"));
  await page.flush();
  assert.equal(page.byId("thread-title").textContent, "Schema review");
  assert.ok(warnings(page).some((line) => line.startsWith("[Orvanel] rename_thread failed") && line.includes("database is locked")));
  assert.equal(page.callsOf("run_rename_conversation").length, 0);
});

test("thread menu: rename or hide from a row; hiding keeps the open thread open", async () => {
  let hidden = new Set(["quiet"]);
  const page = await withThreads(null, {
    answers: {
      list_cached_threads: () => ["one", "two", "quiet"].map((id) => threadRecord({ id, title: id, user_hidden: hidden.has(id) ? 1 : 0 })),
      set_thread_hidden: (args) => {
        if (args.hidden) hidden.add(args.threadId);
        else hidden.delete(args.threadId);
        return null;
      },
    },
  });
  const openMenu = (id) => {
    const row = page.$(`[data-thread-id="${id}"]`);
    const allowed = row.dispatchEvent(new page.window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 }));
    assert.equal(allowed, false, "the web view's own menu is suppressed");
    return page.$$(".ov-context-menu .ov-context-menu-item");
  };
  assert.equal(page.state().selectedThread.id, "one");
  let items = openMenu("one");
  assert.deepEqual(items.map((item) => item.textContent), ["Rename", "Hide thread"]);
  page.mousedown(items[1]);
  await page.flush();
  assert.deepEqual(page.callsOf("set_thread_hidden").map((call) => call.args), [{ threadId: "one", hidden: true }]);
  assert.equal(page.$(".ov-toast").textContent, "Thread hidden");
  assert.equal(page.$(".ov-context-menu"), null);
  assert.deepEqual(rows(page), ["two"]);
  assert.equal(page.byId("thread-count").textContent, "1");
  assert.equal(page.state().selectedThread.id, "one", "the open thread stays open");

  page.click(page.$(".show-hidden-toggle"));
  items = openMenu("quiet");
  assert.deepEqual(items.map((item) => item.textContent), ["Rename", "Unhide thread"]);
  page.mousedown(items[1]);
  await page.flush();
  assert.equal(page.$(".ov-toast").textContent, "Thread restored");
  assert.deepEqual(page.callsOf("set_thread_hidden").at(-1).args, { threadId: "quiet", hidden: false });

  items = openMenu("two");
  page.mousedown(items[0]);
  await page.flush();
  assert.equal(page.state().selectedThread.id, "two");
  assert.ok(page.$("#thread-title .ov-title-edit"), "Rename opens the thread and starts its rename");
});

test("the later of two openings wins", async () => {
  const slow = deferred();
  const page = await withThreads([threadRecord({ id: "a" }), threadRecord({ id: "b", title: "B" })], {
    answers: { list_turns_for_thread: (args) => (args.threadId === "a" ? slow.promise : [turnRecord({ id: "turn_b", thread_id: "b" })]) },
    prefs: { "localFirst:lastThread:chatgpt": "b" },
  });
  const first = page.fn.selectThreadById("a", { autoSync: false });
  await page.flush();
  await page.fn.selectThreadById("b", { autoSync: false });
  slow.resolve([turnRecord({ id: "turn_a", thread_id: "a" })]);
  await first;
  assert.equal(page.state().selectedThread.id, "b");
  assert.deepEqual(page.state().currentTurns.map((turn) => turn.id), ["turn_b"]);
  assert.equal(page.byId("thread-title").textContent, "B");
});

// Lays the list out as the engine would: the list's view, each entry's height and the gap.
const LAID_OUT = { "thread-item": 70, "thread-section-label": 22, "thread-folder-header": 34, "show-hidden-toggle": 24 };
function layOutList(page, viewHeight) {
  const list = page.byId("thread-list");
  let top = 0;
  Object.defineProperty(list, "clientHeight", { configurable: true, get: () => viewHeight });
  Object.defineProperty(list, "scrollTop", { configurable: true, get: () => top, set: (value) => { top = value; } });
  const proto = page.window.Element.prototype;
  const plain = proto.getBoundingClientRect;
  proto.getBoundingClientRect = function () {
    const kind = Object.keys(LAID_OUT).find((name) => this.classList.contains(name));
    return kind ? { top: 0, left: 0, width: 300, height: LAID_OUT[kind], bottom: LAID_OUT[kind], right: 300 } : plain.call(this);
  };
  return (to) => {
    list.scrollTop = to;
    list.dispatchEvent(new page.window.Event("scroll"));
  };
}

test("a long list keeps only the rows near its view in the page, scrolled down and back up", async () => {
  const threads = Array.from({ length: 3000 }, (_, i) => threadRecord({
    id: `t${String(i).padStart(5, "0")}`,
    origin_kind: i < 5 ? "local" : "imported",
    project_name: i >= 5 && i < 305 ? "Research" : null,
    user_hidden: i % 1000 === 999 ? 1 : 0,
  }));
  const page = await withThreads(threads, { prefs: { "localFirst:lastThread:chatgpt": "t00150" } });
  assert.equal(page.byId("thread-count").textContent, "2997");
  const scrollTo = layOutList(page, 600);
  page.fn.renderThreadList();
  const first = rows(page);
  assert.ok(first.length > 0 && first.length < 40 && first[0] === "t00000", "the first rows at once");

  // The page's order: Active, the open thread's folder expanded, the plain threads, the toggle.
  const shown = threads.filter((thread) => !thread.user_hidden);
  const entries = [["label"], ...shown.slice(0, 5).map((t) => ["row", t.id]), ["label"], ["folder"],
    ...shown.slice(5, 305).map((t) => ["row", t.id]), ["label"], ...shown.slice(305).map((t) => ["row", t.id]), ["toggle"]];
  const height = { row: 70, label: 22, folder: 34, toggle: 24 };
  const tops = [];
  let y = 0;
  for (const [kind] of entries) {
    tops.push(y);
    y += height[kind] + 8;
  }
  const seen = new Set();
  let most = 0;
  let next = 0;
  for (let at = 0; at < y; at += 700) {
    scrollTo(at);
    const now = rows(page);
    most = Math.max(most, now.length);
    while (next < entries.length && tops[next] + height[entries[next][0]] <= at) next += 1;
    for (let i = next; i < entries.length && tops[i] < at + 600; i += 1) {
      if (entries[i][0] === "row") assert.ok(now.includes(entries[i][1]), `${entries[i][1]} in view at ${at}`);
    }
    for (const id of now) seen.add(id);
    const active = page.$$(".thread-item.active").map((row) => row.dataset.threadId);
    assert.deepEqual(active, now.includes("t00150") ? ["t00150"] : [], "only the open thread's row is marked");
  }
  assert.ok(most <= 40, `at most 40 rows in the page at once (${most})`);
  assert.deepEqual([...seen], shown.map((thread) => thread.id), "every row comes by, in the store's order");
  assert.deepEqual(outline(page).slice(-1), ["[Show hidden (3)]"], "the toggle comes after the last row");

  // The focused row keeps the focus while it stays near the view; scrolled away, the list has it.
  scrollTo(tops[200]);
  page.$('[data-thread-id="t00196"]').focus();
  scrollTo(tops[200] + 500);
  assert.equal(page.window.document.activeElement.dataset.threadId, "t00196");
  scrollTo(tops[2500]);
  assert.equal(page.window.document.activeElement, page.byId("thread-list"));
  assert.equal(page.$('[data-thread-id="t00196"]'), null);

  scrollTo(0);
  const top = rows(page);
  assert.ok(top[0] === "t00000" && top.length < 40, "back at the top, its first rows");
  page.$('[data-thread-id="t00003"]').click();
  await page.flush();
  assert.equal(page.state().selectedThread.id, "t00003");
  assert.deepEqual(page.$$(".thread-item.active").map((row) => row.dataset.threadId), ["t00003"]);
});

// How many entries the module's own maps, sets and arrays hold, reached from its top-level
// bindings; entries that are the page's nodes (the rows in the page, bounded by the test above)
// and the shared STATE (the threads themselves) are not counted.
function heldEntries(page, pathEnd) {
  const seen = new Set();
  let count = 0;
  const walk = (value) => {
    if (!value || typeof value !== "object" || seen.has(value)) return;
    seen.add(value);
    if (value === page.state() || value instanceof page.window.Node) return;
    if (ArrayBuffer.isView(value)) return;
    if (value instanceof Map) {
      for (const [key, item] of value) {
        if (!(item instanceof page.window.Node)) count += 1;
        walk(key);
        walk(item);
      }
    } else if (value instanceof Set) {
      count += value.size;
      for (const item of value) walk(item);
    } else if (Array.isArray(value)) {
      for (const item of value) {
        if (!(item instanceof page.window.Node)) count += 1;
        walk(item);
      }
    } else {
      for (const item of Object.values(value)) walk(item);
    }
  };
  for (const name of page.namesOf(pathEnd)) {
    const value = page.get(name);
    if (typeof value !== "function") walk(value);
  }
  return count;
}

test("a list scrolled to its end and back holds no more for its rows than it held at its top", async () => {
  const threads = Array.from({ length: 3000 }, (_, i) => threadRecord({
    id: `t${String(i).padStart(5, "0")}`, title: `Title ${i}`, is_deleted: i % 7 === 3 ? 1 : 0,
    user_hidden: 0,
  }));
  const page = await withThreads(threads);
  const scrollTo = layOutList(page, 600);
  page.fn.renderThreadList();
  const atTop = heldEntries(page, "/features/threads/rows.js");
  // Rows that come into view show their own thread, whichever element shows it.
  const showsItsThread = () => {
    for (const row of page.$$(".thread-item[data-thread-id]")) {
      const n = Number(row.dataset.threadId.slice(1));
      assert.equal(row.querySelector(".thread-item-title").textContent, `Title ${n}`);
      assert.equal(row.querySelectorAll(".thread-dead-badge").length, n % 7 === 3 ? 1 : 0, row.dataset.threadId);
    }
  };
  const end = 3000 * 78;
  for (let at = 0; at <= end; at += 600) {
    scrollTo(at);
    showsItsThread();
  }
  assert.ok(rows(page).includes("t02999"), "the last row came by");
  for (let at = end; at >= 0; at -= 600) scrollTo(at);
  showsItsThread();
  assert.equal(rows(page)[0], "t00000");
  assert.equal(heldEntries(page, "/features/threads/rows.js"), atTop, "nothing more is held by row");

  // A render after the scroll (a reload of the list) keeps what it measured, and no more.
  page.fn.renderThreadList();
  assert.equal(heldEntries(page, "/features/threads/rows.js"), atTop);
});

// Every element the page builds and drops waits for the engine's next collection to be freed,
// and every element taken out and put back is laid out anew; a long scroll did both for every row.
test("a list scrolled through builds its rows once, takes out only the rows that leave, and makes no list-long arrays", async () => {
  const threads = Array.from({ length: 3000 }, (_, i) => threadRecord({
    id: `t${String(i).padStart(5, "0")}`, title: `Title ${i}`, is_deleted: i % 7 === 3 ? 1 : 0,
    user_hidden: i % 500 === 499 ? 1 : 0,
  }));
  const page = await withThreads(threads);
  const scrollTo = layOutList(page, 600);
  page.fn.renderThreadList();
  const list = page.byId("thread-list");
  const document = page.document;
  const plain = document.createElement;
  let built = 0;
  document.createElement = function (...args) {
    built += 1;
    return plain.apply(this, args);
  };
  // Nor does a step allocate anything as long as the list itself (its entries' offsets).
  // (The front end's modules run in Node here, so theirs is this process's Float64Array.)
  const plainArray = globalThis.Float64Array;
  let listSized = 0;
  globalThis.Float64Array = new Proxy(plainArray, {
    construct(target, args) {
      if (typeof args[0] === "number" && args[0] >= 1000) listSized += 1;
      return new target(...args);
    },
  });
  const observer = new page.window.MutationObserver(() => {});
  observer.observe(list, { childList: true, subtree: true });
  const end = 3000 * 78;
  const moved = [];
  for (let at = 0; at <= end + 600; at += 300) {
    const before = new Map(page.$$("#thread-list .thread-item").map((row) => [row, row.dataset.threadId]));
    scrollTo(at);
    const after = new Set(page.$$("#thread-list .thread-item"));
    for (const record of observer.takeRecords()) {
      for (const node of record.removedNodes) {
        if (after.has(node) && before.get(node) === node.dataset.threadId) moved.push(node.dataset.threadId);
      }
    }
  }
  assert.ok(rows(page).includes("t02998"), "the last row came by");
  for (let at = end; at >= 0; at -= 450) scrollTo(at);
  observer.disconnect();
  document.createElement = plain;
  globalThis.Float64Array = plainArray;
  assert.equal(listSized, 0, "arrays as long as the list made while scrolling");
  assert.deepEqual(moved, [], "a row that stays in the page is not taken out and put back");
  // At most an element and its badge for each of the 40 rows the page holds at once.
  assert.ok(built <= 80, `elements built while scrolling: ${built}`);
  // What the reused elements show is their new thread's, badge and hidden look included.
  for (const row of page.$$(".thread-item[data-thread-id]")) {
    const n = Number(row.dataset.threadId.slice(1));
    assert.equal(row.querySelector(".thread-item-title").textContent, `Title ${n}`);
    assert.equal(row.querySelectorAll(".thread-dead-badge").length, n % 7 === 3 ? 1 : 0);
    assert.equal(row.classList.contains("thread-item-hidden"), false);
  }
  assert.equal(rows(page)[0], "t00000");

  // The hidden rows shown and the list rendered again: the rows in view are filled anew, the
  // hidden ones with their look, the open thread's marked.
  page.state().selectedThread = threads[2];
  page.state().showHiddenThreads = true;
  page.fn.renderThreadList();
  scrollTo(499 * 78);
  const hidden = page.$('[data-thread-id="t00499"]');
  assert.ok(hidden && hidden.classList.contains("thread-item-hidden"), "a hidden thread's row looks hidden");
  assert.equal(page.$$(".thread-item-hidden").length, 1);
  scrollTo(0);
  assert.deepEqual(page.$$(".thread-item.active").map((row) => row.dataset.threadId), ["t00002"]);
});
