import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject, turnRecord, START_TIME } from "./harness.mjs";
import { answerDialog, decodeDataUrl, memoryPage, memoryRecord, toastText } from "./memory-fixture.mjs";

const fence = (language, body) => "```" + language + "\n" + body + "\n```";
const lines = (n, word = "line") => Array.from({ length: n }, (_, i) => `${word} ${i} of the block, long enough to count`).join("\n");
const sqlBody = (extra) => `CREATE TABLE users (\n  id integer primary key,\n  email text not null${extra}\n);`;
const turn = (id, role, text, seconds) => turnRecord({ id, role, text, provider_created_at: seconds });

test("content hash and anchors", async () => {
  const page = await openPage();
  const { memoryContentHash, contentAnchor, memoryAnchor } = page.fn;
  assert.equal(memoryContentHash("abc"), "1dtlchkfkb1");
  assert.equal(memoryContentHash("  ABC \n"), "1dtlchkfkb1");
  assert.equal(memoryContentHash("a  b\n\tc"), memoryContentHash("A B C"));
  assert.notEqual(memoryContentHash("ab c"), memoryContentHash("abc"));
  const anchors = [
    ["create table IF NOT EXISTS `Orders` (id int); CREATE\n TABLE \"public.users\" (x int); create table orders (y int);", "sql:orders,public.users"],
    ['[{"table_name": "a"}, {"table_name": "b", "rows": 2}]', "inventory"],
    ['[{"table_name": "a"}, {"name": "b"}]', null],
    ["[]", null],
    ["plain words", null],
  ];
  for (const [text, expected] of anchors) assert.equal(contentAnchor(text), expected, text);
  assert.equal(memoryAnchor("  My Plan ", "CREATE TABLE t (x int);"), "label:my plan");
  assert.equal(memoryAnchor("   ", "CREATE TABLE t (x int);"), "sql:t");
});

test("candidates: fence rules, numbering that counts skipped fences, JSON pastes and table statements", async () => {
  const page = await openPage();
  const detect = page.fn.detectMemoryCandidates;
  const text = [
    "Here are three blocks.",
    fence("js", "short()"),
    fence("", "two\nlines only, which is not enough for a block"),
    fence("Python", lines(4)),
    fence("sql", lines(3)),
    fence("yaml", lines(3)),
    fence("", "{\n  \"a\": \"" + "v".repeat(60) + "\"\n}"),
    fence("plan", "1. first step of the plan\n2. second step of the plan\n3. third step of the plan"),
    fence("", lines(3, "ALTER  TABLE")),
  ].join("\n\n");
  const found = detect(text, "assistant");
  assert.deepEqual(found.map((c) => [c.fenceIndex, c.category, c.suggestedLabel]), [
    [2, "code", null], [3, "schema", null], [4, "config", null], [5, "config", null], [6, "rules", "plan"], [7, "schema", null],
  ]);
  assert.equal(found[0].content, lines(4));
  assert.equal(detect("```js\nx\n```", "assistant").length, 0, "a text under 60 characters gives none");
  assert.equal(detect(fence("", "a\nb\n" + "c".repeat(8000)), "assistant").length, 0, "over 8000 characters");

  const json = (size) => {
    const value = JSON.stringify({ name: "n", pad: "p".repeat(size - 21) });
    assert.equal(value.length, size);
    return value;
  };
  const paste = (size) => `Here is my config: ${json(size)} thanks`;
  assert.deepEqual(detect(paste(150), "user"), [], "150 characters: no suggestion");
  assert.deepEqual(detect(paste(250), "user").map((c) => [c.category, c.anchorKind, c.content]), [["schema", "message", json(250)]]);
  assert.deepEqual(detect(paste(250), "assistant"), [], "pastes count in user turns only");
  const spread = JSON.stringify({ name: "n", pad: "p".repeat(227) }, null, 2);
  assert.deepEqual(detect(fence("", spread), "user").map((c) => c.category), ["config"], "spread over lines in a fence");
  assert.deepEqual(detect(`see ${fence("", json(250))} ok, that is all I have to say here`, "user"), [], "one line in a fence");
  assert.deepEqual(page.fn.scanJsonBlocks(`x [1, "]", {"a": "\\"}"}] ${json(210)} [unclosed`), [json(210)]);

  const statements = detect(`Please keep CREATE TABLE a (id int); and create table b_long_name (id integer, name text);`, "user");
  assert.deepEqual(statements.map((c) => c.content), ["create table b_long_name (id integer, name text);"]);
});

test("collecting: the newest per anchor, labels from context, hashes already saved or dismissed skipped", async () => {
  const turns = [
    turn("t1", "assistant", fence("sql", sqlBody("")), 1000),
    turn("t2", "assistant", fence("js", lines(3, "alpha")) + "\n" + fence("js", lines(3, "beta")), 2000),
    turn("t3", "assistant", fence("sql", sqlBody(",\n  name text")), 3000),
    turn("t4", "assistant", "The source is WHERE table_name = 'Client_Profiles' in the catalog view, see above."),
    turn("t5", "user", `Columns: ${JSON.stringify([{ column: "id", type: "uuid" }, { column: "email", type: "text", pad: "q".repeat(150) }])}`, 5000),
    turn("t6", "user", `Inventory: ${JSON.stringify([{ table_name: "a", pad: "r".repeat(120) }, { table_name: "b", pad: "s".repeat(80) }])}`, 6000),
  ];
  const page = await openPage();
  const state = page.state();
  const found = page.fn.collectSuggestions(turns, 10);
  assert.deepEqual(found.map((s) => [s.turnId, s.anchor, s.suggestedLabel, s.turnIndex]), [
    ["t6", "inventory", null, 15],
    ["t5", null, "client_profiles", 14],
    ["t3", "sql:users", null, 12],
    ["t2", null, null, 11],
    ["t2", null, null, 11],
  ]);
  assert.equal(found[2].sourceMs, 3000000);
  assert.equal(found[2].fenceIndex, 0);
  assert.equal(found[2].userLabel, null);

  state.memoryContentHashes = new Set([found[0].hash]);
  state.suggestionDismissals = new Set([found[1].hash]);
  assert.deepEqual(page.fn.collectSuggestions(turns, 0).map((s) => s.turnId), ["t3", "t2", "t2"]);
});

test("more than 30 candidates: the 30 newest are offered", async () => {
  const turns = Array.from({ length: 40 }, (_, i) => turn(`t${i}`, "assistant", fence("", lines(3, `block${i}`)), 1000 + i));
  const page = await openPage();
  const found = page.fn.collectSuggestions(turns, 0);
  assert.equal(found.length, 30);
  assert.deepEqual([found[0].turnId, found[29].turnId], ["t39", "t10"]);
});

// A thread whose transcript shows turn "t1" with three code blocks, the second inside a shadow root.
async function reviewPage(turns, options = {}) {
  const { page, store } = await memoryPage({ turns, ...options });
  return { page, store };
}

function codeBlocksInto(page, turnId, count) {
  const element = page.$(`.turn[data-turn-id="${turnId}"]`);
  const blocks = [];
  const children = [];
  for (let i = 0; i < count; i += 1) {
    const pre = page.document.createElement("pre");
    pre.textContent = `block ${i}`;
    blocks.push(pre);
    if (i === 1) {
      const host = page.document.createElement("div");
      host.attachShadow({ mode: "open" }).appendChild(pre);
      children.push(host);
    } else {
      children.push(pre);
    }
  }
  element.replaceChildren(...children);
  return { element, blocks };
}

test("the review outlines the fence by its number, also after skipped fences and inside shadow roots", async () => {
  const text = [fence("", "tiny"), fence("", lines(3, "second")), fence("sh", lines(3, "third"))].join("\n");
  const { page } = await reviewPage([turn("t1", "assistant", text, 1700000000.75)]);
  const { element, blocks } = codeBlocksInto(page, "t1", 3);
  blocks[2].style.outline = "1px dotted red";
  page.click("jump-memory");
  await page.flush();
  page.click("memory-scan");
  await page.flush();
  const state = page.state();
  assert.deepEqual(state.memorySuggestions.map((s) => s.fenceIndex), [1, 2]);
  assert.ok(state.memoryReviewMode.active);
  assert.ok(page.byId("memory-panel").classList.contains("hidden"), "the panel makes way for the bar");
  assert.ok(!page.byId("memory-review").classList.contains("hidden"));
  assert.equal(page.byId("memory-review-count").textContent, "1/2");
  assert.equal(blocks[1].style.outline, "2px solid rgba(255, 150, 50, 0.9)");
  assert.equal(blocks[1].style.outlineOffset, "3px");
  page.click("memory-review-next");
  assert.equal(blocks[1].style.outline, "");
  assert.equal(blocks[2].style.outline, "2px solid rgba(255, 150, 50, 0.9)");
  assert.equal(page.byId("memory-review-count").textContent, "2/2");
  assert.equal(page.byId("memory-review-badge").className, "memory-badge memory-badge-code");
  assert.equal(page.byId("memory-review-content").textContent, lines(3, "third"));
  page.click("memory-review-next");
  assert.equal(page.byId("memory-review-count").textContent, "1/2", "wraps around");
  page.click("memory-review-prev");
  page.key("Escape");
  assert.equal(state.memoryReviewMode.active, false);
  assert.equal(blocks[2].style.outline, "1px dotted red", "the old outline comes back");
  assert.ok(page.byId("memory-review").classList.contains("hidden"));
  assert.equal(state.memorySuggestions.length, 2, "the suggestions stay");
  assert.ok(element.isConnected);
});

test("review: save with the typed label, dismiss without waiting, failures keep the suggestion", async () => {
  const turns = [
    turn("t1", "assistant", fence("", lines(3, "one")), 1700000000.4),
    turn("t2", "assistant", fence("", lines(3, "two")), 1700000100),
    turn("t3", "assistant", fence("", lines(120, "three")), 1700000200),
  ];
  const dismissals = [];
  const { page, store } = await reviewPage(turns, {
    answers: {
      dismiss_memory_suggestion: (args) => {
        dismissals.push(args);
        return new Promise(() => {}); // never answers: nobody waits for it
      },
    },
  });
  const state = page.state();
  page.click("memory-scan");
  await page.flush();
  assert.equal(page.byId("memory-icon-badge").textContent, "3");
  assert.equal(page.byId("memory-review-count").textContent, "1/3");
  const long = state.memorySuggestions[0].content;
  assert.ok(long.length > 4000);
  assert.equal(page.byId("memory-review-content").textContent,
    `${long.slice(0, 4000)}\n… (${long.length - 4000} more characters — full content is saved)`);

  page.click("memory-review-dismiss");
  await page.flush();
  assert.deepEqual(dismissals, [{ threadId: "thread_a", contentHash: page.fn.memoryContentHash(long) }]);
  assert.ok(state.suggestionDismissals.has(page.fn.memoryContentHash(long)));
  assert.equal(page.byId("memory-review-count").textContent, "1/2");
  assert.equal(page.byId("memory-icon-badge").textContent, "2");

  const label = page.byId("memory-review-label");
  label.value = "  Helpers  ";
  label.dispatchEvent(new page.window.Event("input"));
  assert.equal(state.memorySuggestions[0].userLabel, "  Helpers  ");
  page.click("memory-review-save");
  await page.flush();
  assert.deepEqual(page.callsOf("add_memory")[0].args, {
    threadId: "thread_a", category: "code", label: "Helpers", content: lines(3, "two"), sourceMs: 1700000100000,
  });
  assert.equal(toastText(page), "Saved to memory");
  assert.equal(page.byId("memory-review-count").textContent, "1/1");
  assert.equal(store.memories.length, 1);

  store.failAdd = "database is locked";
  page.click("memory-review-save");
  await page.flush();
  assert.equal(toastText(page), "Failed to save memory");
  assert.equal(page.byId("memory-review-count").textContent, "1/1", "the suggestion stays current");
  assert.ok(state.memoryReviewMode.active);

  store.failAdd = null;
  page.click("memory-review-save");
  await page.flush();
  assert.equal(page.callsOf("add_memory")[2].args.sourceMs, 1700000000400, "a fractional provider time is stored whole");
  assert.equal(toastText(page), "All suggestions reviewed");
  assert.equal(state.memoryReviewMode.active, false);
  assert.ok(page.byId("memory-icon-badge").classList.contains("hidden"));
  assert.ok(page.byId("memory-review").classList.contains("hidden"));
});

test("a saved plan and a new plan fence: the review shows the match and replaces it", async () => {
  const plan = memoryRecord({ id: "m_plan", category: "rules", label: "plan", content: "1. old", source_ms: START_TIME - 86400000 });
  const text = "Updated plan:\n" + fence("plan", "1. design the schema first\n2. write the importer\n3. ship it to users");
  const { page, store } = await reviewPage([turn("t1", "assistant", text, 1700000000)], { memories: [plan] });
  page.click("memory-scan");
  await page.flush();
  assert.equal(page.byId("memory-review-label").value, "plan");
  assert.ok(!page.byId("memory-review-match").classList.contains("hidden"));
  assert.ok(page.byId("memory-review-save").classList.contains("hidden"));
  assert.equal(page.byId("memory-review-match-text").textContent,
    `Matches saved memory "plan" — captured ${page.fn.formatSourceTime(START_TIME - 86400000)}`);

  const label = page.byId("memory-review-label");
  label.value = "next steps";
  label.dispatchEvent(new page.window.Event("input"));
  assert.ok(page.byId("memory-review-match").classList.contains("hidden"), "another label, no match");
  assert.ok(!page.byId("memory-review-save").classList.contains("hidden"));
  label.value = " PLAN ";
  label.dispatchEvent(new page.window.Event("input"));
  page.click("memory-review-replace");
  await page.flush();
  assert.deepEqual(page.callsOf("update_memory")[0].args, {
    memoryId: "m_plan", category: "rules", label: "PLAN", content: "1. design the schema first\n2. write the importer\n3. ship it to users", sourceMs: 1700000000000,
  });
  assert.equal(page.callsOf("add_memory").length, 0);
  assert.equal(toastText(page), "All suggestions reviewed");
  assert.equal(store.memories.length, 1);
});

test("saved or dismissed suggestions never come back, also after a restart", async () => {
  const text = fence("", lines(3, "kept")) + "\n" + fence("", lines(3, "gone"));
  const turns = [turn("t1", "assistant", text, 1700000000)];
  const saved = memoryRecord({ id: "m1", category: "code", content: `  ${lines(3, "KEPT").toUpperCase()}\n` });
  const { page, store } = await reviewPage(turns, { memories: [saved] });
  await page.fn.loadSuggestionState("thread_a");
  page.click("memory-scan");
  await page.flush();
  assert.deepEqual(page.state().memorySuggestions.map((s) => s.content), [lines(3, "gone")]);
  page.click("memory-review-dismiss");
  await page.flush();
  assert.equal(toastText(page), "All suggestions reviewed");

  // A new page over the same store, as after a restart.
  const again = await memoryPage({ memories: store.memories, turns,
    answers: { list_memory_suggestion_dismissals: store.dismissals.map((d) => d.contentHash) } });
  await again.page.fn.loadSuggestionState("thread_a");
  again.page.click("memory-scan");
  await again.page.flush();
  assert.deepEqual(again.page.state().memorySuggestions, []);
  assert.equal(toastText(again.page), "No new suggestions found");
  again.page.click("memory-review-open");
  await again.page.flush();
  assert.equal(toastText(again.page), "No suggestions to review — try a scan");
});

test("live scan: the first load only sets the cursor; new turns add suggestions without moving the review", async () => {
  const early = turn("t1", "assistant", fence("", lines(3, "history")), 1700000000);
  const { page } = await reviewPage([early]);
  const state = page.state();
  page.fn.maybeLiveScanNewTurns();
  assert.equal(state.suggestScanCursor.thread_a, 1);
  assert.deepEqual(state.memorySuggestions, [], "history is left to the full scan");
  page.fn.maybeLiveScanNewTurns();
  assert.deepEqual(state.memorySuggestions, []);

  state.currentTurns = [early, turn("t2", "user", "hello there", 1700000100),
    turn("t3", "assistant", fence("", lines(3, "fresh")) + fence("", lines(3, "second")), 1700000200)];
  page.fn.maybeLiveScanNewTurns();
  await page.flush();
  assert.equal(state.suggestScanCursor.thread_a, 3);
  assert.deepEqual(state.memorySuggestions.map((s) => [s.turnId, s.turnIndex, s.fenceIndex]), [["t3", 2, 0], ["t3", 2, 1]]);
  assert.equal(toastText(page), "2 memory suggestions — open the memory panel to review");
  assert.equal(page.byId("memory-icon-badge").textContent, "2");

  await page.fn.startSuggestionReview();
  page.click("memory-review-next");
  state.currentTurns = state.currentTurns.concat([turn("t4", "assistant", fence("", lines(3, "later")), 1700000300)]);
  page.fn.maybeLiveScanNewTurns();
  await page.flush();
  assert.equal(toastText(page), "1 memory suggestion — open the memory panel to review");
  assert.equal(page.byId("memory-review-count").textContent, "2/3");
  assert.equal(page.byId("memory-review-content").textContent, lines(3, "second"));

  state.memorySuggestions = Array.from({ length: 120 }, (_, i) => ({ ...state.memorySuggestions[0], hash: `h${i}` }));
  page.fn.updateMemoryIconBadge();
  assert.equal(page.byId("memory-icon-badge").textContent, "99+");
});

test("dense memory text: rank order, version notes, a stub for what does not fit, never over 30000", async () => {
  const page = await openPage();
  const build = page.fn.buildMemoryAttachmentText;
  assert.equal(build([]), "");
  const day = (n) => Date.UTC(2026, 0, n);
  const text = build([
    memoryRecord({ id: "c", category: "code", content: "x = 1", source_ms: day(3) }),
    memoryRecord({ id: "s1", category: "schema", content: "CREATE TABLE t (a int);", source_ms: day(1) }),
    memoryRecord({ id: "s2", category: "schema", content: "CREATE TABLE t (a int, b int);", source_ms: day(2) }),
    memoryRecord({ id: "r", category: "rules", label: "style", content: "tabs" }),
  ]);
  const captured = (ms) => `captured ${page.fn.formatCaptureDate(ms)}`;
  assert.equal(text, [
    "[PROJECT MEMORY]", "",
    "## Rules", "### style", "[capture date unknown]", "tabs", "---",
    "## Schema", `[CURRENT VERSION — ${captured(day(2))}]`, "CREATE TABLE t (a int, b int);", "---",
    `[older version — ${captured(day(1))}]`, "CREATE TABLE t (a int);", "---",
    "## Code", `[${captured(day(3))}]`, "x = 1", "---",
    "", "[END PROJECT MEMORY]",
  ].join("\n"));

  const big = memoryRecord({ id: "big", category: "rules", label: "huge", content: "w ".repeat(9990) + "end" });
  const small = memoryRecord({ id: "small", category: "notes", content: "fits   after\n\nthe stub" });
  const filler = memoryRecord({ id: "fill", category: "rules", label: "first", content: "f".repeat(3000) });
  const squeezed = build([filler, big, small]);
  assert.ok(squeezed.includes("### first"));
  assert.ok(!squeezed.includes("### huge"), "the one that does not fit is not written whole");
  assert.ok(squeezed.includes("## Notes\n[capture date unknown]\nfits   after\n\nthe stub\n---"), "a later, smaller one is written whole");
  assert.ok(squeezed.endsWith(`## Omitted for size (ask the user if needed)\n- huge: ${"w ".repeat(30)}… (capture date unknown)\n\n[END PROJECT MEMORY]`),
    squeezed.slice(-300));
  const many = Array.from({ length: 3000 }, (_, i) => memoryRecord({ id: `n${i}`, category: "notes", label: `label ${i} ${"l".repeat(40)}`, content: "c".repeat(3990) }));
  assert.ok(build(many).length <= 30000);
  assert.equal(build(many).length, 30000);
});

test("reference bundle: contents of every memory, newest first, sections cut at the size cap", async () => {
  const page = await openPage();
  const text = page.fn.buildReferenceBundleText([
    memoryRecord({ id: "old", category: "file", label: "old.json", content: "o".repeat(1600000), created_at: 10 }),
    memoryRecord({ id: "new", category: "schema", label: null, content: "n".repeat(1600000), source_ms: 20 }),
    memoryRecord({ id: "mid", category: "file", label: "mid.txt", content: "m", created_at: 15 }),
  ]);
  const head = text.split("\n").slice(0, 9);
  assert.deepEqual(head, [
    "[REFERENCE FILES]",
    "This bundle contains the project's reference material (workflow JSON, schema dumps, configs).",
    'Each item begins with a "===== FILE:" header line naming it and its type.',
    "",
    "CONTENTS (search by exact name):",
    "  1. Schema [Schema]",
    "  2. mid.txt",
    "  3. old.json",
    "",
  ]);
  assert.ok(text.includes("===== FILE: mid.txt (capture date unknown) =====\nm\n\n"));
  assert.ok(text.includes("===== OMITTED FOR SIZE (oldest first — ask the user if needed) =====\n- old.json (capture date unknown)\n[END REFERENCE FILES]"));
  assert.ok(!text.includes("===== FILE: old.json"));
});

test("file names: download suffixes are cleaned, extension digits are kept", async () => {
  const page = await openPage();
  const cases = [
    ["workflow (1).json", "workflow.json"],
    ["workflow.json (1)", "workflow.json"],
    ["workflow.json-2", "workflow.json"],
    ["workflow.json 3", "workflow.json"],
    ["workflow copy.json", "workflow.json"],
    ["workflow Copy 2.json", "workflow.json"],
    ["  notes.md  ", "notes.md"],
    ["song.mp3", "song.mp3"],
    ["clip.mp4", "clip.mp4"],
    ["archive.7z", "archive.7z"],
    ["song (2).mp3", "song.mp3"],
    ["README", "README"],
    ["   ", "   "],
  ];
  for (const [given, cleaned] of cases) assert.equal(page.fn.normalizeDroppedFileName(given), cleaned, given);
});

function dropPage(files, options = {}) {
  return memoryPage({
    ...options,
    answers: {
      read_dropped_file: (args) => {
        const answer = files[args.path];
        return typeof answer === "string" ? reject(answer) : answer;
      },
      ...(options.answers || {}),
    },
  });
}

test("dropped files: saved per path, errors per file, the others go on", async () => {
  const { page, store } = await dropPage({
    "/home/u/flows/workflow (1).json": { name: "workflow (1).json", content: "{\"steps\": []}" },
    "/home/u/folder": "Not a file",
    "/home/u/big.log": "File too large (600k > 500k)",
    "/home/u/pic.png": "Could not read file as text: stream did not contain valid UTF-8",
    "/home/u/empty.txt": { name: "empty.txt", content: "  \n" },
    "/home/u/<b>x</b>.md": { name: "<b>x</b>.md", content: "# notes" },
  });
  const toasts = page.spy("showToast");
  page.click("jump-memory");
  await page.flush();
  await page.emit("orvanel://drag-enter", { paths: [] });
  assert.ok(page.byId("memory-drop").classList.contains("drag-active"));
  await page.emit("orvanel://drag-drop", { paths: Object.keys({
    "/home/u/flows/workflow (1).json": 1, "/home/u/folder": 1, "/home/u/big.log": 1, "/home/u/pic.png": 1,
    "/home/u/empty.txt": 1, "/home/u/<b>x</b>.md": 1,
  }) });
  await page.flush();
  assert.ok(!page.byId("memory-drop").classList.contains("drag-active"));
  assert.deepEqual(toasts.map((args) => args[0]), [
    '"folder": Not a file',
    '"big.log": File too large (600k > 500k)',
    '"pic.png": Could not read file as text: stream did not contain valid UTF-8',
    "2 files saved to memory",
  ]);
  assert.deepEqual(page.callsOf("add_memory").map((c) => [c.args.category, c.args.label, c.args.content, c.args.sourceMs]), [
    ["file", "workflow.json", "{\"steps\": []}", page.clock.now],
    ["file", "<b>x</b>.md", "# notes", page.clock.now],
  ]);
  assert.deepEqual(page.$$("#memory-list .memory-name").map((n) => n.textContent).sort(), ["<b>x</b>.md", "workflow.json"]);
  assert.equal(page.$$("#memory-list b").length, 0);
  assert.equal(store.memories.length, 2);

  // The same file again: asked, then replaced with the current time.
  await page.emit("orvanel://drag-drop", ["/home/u/flows/workflow (1).json"]);
  const dialog = await answerDialog(page, "confirm");
  assert.equal(dialog.title, 'Replace "workflow.json"?');
  assert.match(dialog.body, /^A file memory named "workflow\.json" already exists \(captured .+\)\. Replace it with this newer version, or keep both\?$/);
  await page.flush();
  assert.deepEqual(page.callsOf("update_memory").map((c) => c.args), [{
    memoryId: store.memories[0].id, category: "file", label: "workflow.json", content: "{\"steps\": []}", sourceMs: page.clock.now,
  }]);
  assert.equal(toasts[toasts.length - 1][0], "1 file saved to memory");

  page.click("memory-panel-close");
  await page.emit("orvanel://drag-drop", ["/home/u/flows/workflow (1).json"]);
  assert.equal(page.callsOf("read_dropped_file").length, 7, "with the panel closed drops are ignored");
});

test("keep both, and failed saves name the file", async () => {
  const { page, store } = await dropPage({ "/d/a.json": { name: "a.json", content: "{}" } },
    { memories: [memoryRecord({ id: "m1", category: "file", label: "a.json", content: "[]" })] });
  page.click("jump-memory");
  await page.flush();
  const dropping = page.fn.handleDroppedPaths(["/d/a.json"]);
  const dialog = await answerDialog(page, "cancel");
  assert.equal(dialog.title, 'Replace "a.json"?');
  assert.equal(await dropping, 1);
  assert.deepEqual(store.memories.map((m) => m.label), ["a.json", "a.json"]);

  store.failUpdate = "database is locked";
  const replacing = page.fn.handleDroppedPaths(["/d/a.json"]);
  await answerDialog(page, "confirm");
  assert.equal(await replacing, 0);
  assert.equal(toastText(page), 'Failed to replace "a.json"');
  store.failAdd = "database is locked";
  const adding = page.fn.handleDroppedPaths(["/d/a.json"]);
  await answerDialog(page, "cancel");
  assert.equal(await adding, 0);
  assert.equal(toastText(page), 'Failed to save "a.json"');
});

test("picked files: the 500000-byte limit, text only, then saved", async () => {
  const { page } = await memoryPage();
  const toasts = page.spy("showToast");
  const { File } = page.window;
  const files = [
    new File(["x".repeat(600000)], "big.csv", { type: "text/csv" }),
    new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe])], "image.png", { type: "image/png" }),
    new File(["a".repeat(500000)], "edge.txt"),
    new File(["café ✓"], "notes copy.md"),
  ];
  const input = page.byId("memory-file-input");
  Object.defineProperty(input, "files", { configurable: true, get: () => files });
  page.click("memory-drop");
  input.dispatchEvent(new page.window.Event("change"));
  await page.flush(40);
  assert.deepEqual(toasts.map((args) => args[0]), [
    '"big.csv" is too large (600k > 500k)',
    'Could not read "image.png"',
    "2 files added to memory",
  ]);
  assert.deepEqual(page.callsOf("add_memory").map((c) => [c.args.label, c.args.content.length]), [["edge.txt", 500000], ["notes.md", 6]]);
  assert.equal(input.value, "");

  page.fn.showEmptyState("ChatGPT workspace", "");
  assert.equal(await page.fn.handleMemoryFileDrop([new File(["hello"], "x.txt")]), 0, "no thread, nothing saved");
  assert.equal(await page.fn.handleDroppedPaths(["/d/x.txt"]), 0);
  assert.equal(page.callsOf("read_dropped_file").length, 0);
});

test("with the transcript's own rendering, the third fence outlines the third code block", async () => {
  const text = ["First the short ones:", fence("sh", "ls"), fence("", "a\nb"), "and the real one:", fence("python", lines(3, "real"))].join("\n\n");
  const { page } = await reviewPage([turn("t1", "assistant", text, 1700000000)]);
  const blocks = page.$$('.turn[data-turn-id="t1"] pre');
  assert.equal(blocks.length, 3, "every fence is a code block");
  page.click("memory-scan");
  await page.flush();
  assert.deepEqual(page.state().memorySuggestions.map((s) => s.fenceIndex), [2]);
  assert.equal(blocks[2].style.outline, "2px solid rgba(255, 150, 50, 0.9)");
  assert.equal(blocks[0].style.outline, "");
});

test("a suggestion in a turn before the rendered window renders the transcript from that turn", async () => {
  const turns = Array.from({ length: 14 }, (_, i) => turn(`t${i}`, i % 2 ? "user" : "assistant",
    i === 0 ? fence("", lines(3, "early")) : `message number ${i}`, 1700000000 + i));
  const { page } = await reviewPage(turns);
  assert.equal(page.state().visibleStartIndex, 4);
  assert.equal(page.$('.turn[data-turn-id="t0"]'), null);
  page.click("memory-scan");
  await page.flush();
  assert.equal(page.state().visibleStartIndex, 0);
  assert.equal(page.$('.turn[data-turn-id="t0"] pre').style.outline, "2px solid rgba(255, 150, 50, 0.9)");
});
