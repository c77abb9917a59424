// The front-end core: boot, the terms gate, the page API bridge, the binding table, shared helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, flush, openPage, reject, threadRecord, turnRecord } from "./harness.mjs";

const RUNTIME_MESSAGE =
  "This page needs the Orvanel desktop app runtime. Opening index.html directly in a browser will not activate buttons or local storage commands.";

function assertCleanPage(page) {
  assert.deepEqual(page.jsdomErrors.map((error) => error.message), []);
  assert.deepEqual(page.unhandled(), []);
  assert.deepEqual(page.navigations(), []);
  assert.deepEqual(page.nativeDialogs, []);
}

test("boot runs its steps in order and shows the shell", async () => {
  const claudeThread = threadRecord({ id: "thread_c", service: "claude", remote_thread_id: "cl-1" });
  const page = await openPage({
    prefs: {
      eula_accepted_version: "1.0",
      "localFirst:lastService": "claude",
      "localFirst:lastThread:claude": "thread_c",
    },
    answers: {
      list_cached_threads: [threadRecord(), claudeThread],
      list_turns_for_thread: [turnRecord({ thread_id: "thread_c" })],
    },
    beforeBoot: (p) => p.trace("ensureTermsAccepted", "bindEvents", "bindBackendEvents", "loadThreads", "restoreSelection"),
  });

  assert.deepEqual(
    page.calls.map((call) => (call.cmd === "get_preference" ? `get:${call.args.key}` : call.cmd)),
    [
      "@bindBackendEvents",
      ...Array(14).fill("plugin:event|listen"),
      "@ensureTermsAccepted",
      "get:eula_accepted_version",
      "@bindEvents",
      "get:show_timestamps",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "get:localFirst:lastService",
      "reveal_service_window",
      "@loadThreads",
      "list_cached_threads",
      "@restoreSelection",
      "get:localFirst:lastThread:claude",
      "list_turn_page_for_thread",
      "list_failed_turn_ids",
      "list_memory_suggestion_dismissals",
      "list_memories",
      "save_preference",
      "get:session_baseline_thread_c",
      "open_claude_conversation",
    ],
  );
  assert.deepEqual(page.callsOf("reveal_service_window")[0].args, { service: "claude" });
  assert.deepEqual(page.callsOf("list_cached_threads")[0].args, {});
  assert.deepEqual(page.callsOf("list_turn_page_for_thread")[0].args, { threadId: "thread_c", limit: 20 });
  assert.equal(page.callsOf("list_turns_for_thread").length, 0, "opening reads a page, not the whole thread");
  assert.ok(page.ready(), "body gets app-ready");
  assert.equal(page.state().selectedThread.id, "thread_c");
  assert.equal(page.byId("thread-title").textContent, claudeThread.title);
  assert.ok(page.byId("empty-state").classList.contains("hidden"));
  assert.equal(page.consoleLines[0].text, "[Orvanel] frontend marker provider-user-turn-v2");
  assertCleanPage(page);
});

test("while the store opens the workspace shows, says so, and takes a restore notice handed over late", async () => {
  const store = deferred();
  const text = "The local database was restored from /d/backups/orvanel-slot0.sqlite.";
  let page = null;
  const opening = openPage({
    answers: { list_cached_threads: () => store.promise },
    beforeBoot: (p) => {
      page = p;
    },
  });
  await flush();
  while (!page || !page.callsOf("list_cached_threads").length) await flush();
  // The list call waits for the store: the shell is shown with the note, not the boot card.
  assert.ok(page.document.body.classList.contains("store-opening"));
  assert.equal(page.byId("thread-list").textContent, "Opening conversations…");
  assert.ok(!page.ready());
  // The native side hands the notice to the booted page just before it answers.
  page.window.__orvanelRestoreNotices = [text];
  store.resolve([threadRecord()]);
  await opening;
  await flush();
  assert.ok(page.ready());
  assert.ok(!page.document.body.classList.contains("store-opening"));
  assert.deepEqual(page.$$(".ov-toast").map((toast) => toast.textContent), [text]);
  assert.equal(page.$$(".thread-item[data-thread-id]").length, 1);
});

test("a restore of the local database is shown once at boot, naming the kept file", async () => {
  const text = "The local database was restored from /d/backups/orvanel-slot1.sqlite. " +
    "The file it replaced is kept as /d/orvanel.sqlite.invalid-1.";
  const page = await openPage({
    beforeBoot: (p) => {
      p.window.__orvanelRestoreNotices = [text];
    },
  });
  assert.deepEqual(page.$$(".ov-toast").map((toast) => toast.textContent), [text]);
  assert.equal(page.window.__orvanelRestoreNotices, undefined);
  assert.ok(page.ready());

  const quiet = await openPage();
  assert.deepEqual(quiet.$$(".ov-toast").length, 0);
  assertCleanPage(quiet);
});

test("the last service is restored only when it is exactly claude", async () => {
  const cases = [
    ["claude", "claude"],
    ["chatgpt", "chatgpt"],
    ["Claude", "chatgpt"],
    [" claude", "chatgpt"],
    [null, "chatgpt"],
    [reject("store unreadable"), "chatgpt"],
  ];
  for (const [stored, expected] of cases) {
    const answers = {
      get_preference: (args) => {
        if (args.key === "eula_accepted_version") return "1.0";
        if (args.key === "localFirst:lastService") return stored;
        return null;
      },
    };
    const page = await openPage({ answers });
    const label = JSON.stringify(stored);
    assert.equal(page.state().activeService, expected, label);
    assert.deepEqual(page.callsOf("reveal_service_window")[0].args, { service: expected }, label);
    const name = expected === "claude" ? "Claude" : "ChatGPT";
    assert.ok(page.byId(`service-${expected}`).classList.contains("active"), label);
    assert.equal(page.$$(".service-pill.active").length, 1, label);
    assert.equal(page.byId("refresh-provider-threads").textContent, `Refresh ${name} Threads`);
    assert.equal(page.byId("provider-status-text").textContent, `Open ${name} to connect your session.`);
    // No thread of that service: the empty state names it.
    assert.equal(page.byId("thread-title").textContent, `${name} workspace`);
    assert.ok(page.ready(), label);
  }
});

test("the terms gate holds boot on first start and is skipped once accepted", async () => {
  const prefs = {};
  const first = await openPage({ prefs, answers: { list_cached_threads: [threadRecord()] } });
  const gate = first.byId("terms-gate");
  assert.ok(!gate.classList.contains("hidden"), "gate shown");
  assert.equal(first.document.activeElement, first.byId("terms-text"));
  assert.ok(!first.ready());
  assert.deepEqual(first.commands().filter((cmd) => cmd !== "plugin:event|listen"), ["get_preference"],
    "boot waits at the gate, the native side's events listened to");
  // Nothing is bound yet: the guide button does nothing.
  first.click("open-guide");
  assert.ok(first.byId("guide-overlay").classList.contains("hidden"));

  first.click("terms-agree");
  first.click("terms-agree");
  await first.flush();
  assert.deepEqual(first.callsOf("save_preference").map((call) => call.args)[0], {
    key: "eula_accepted_version",
    value: "1.0",
  });
  assert.equal(
    first.callsOf("save_preference").filter((call) => call.args.key === "eula_accepted_version").length,
    1,
    "the second click does nothing",
  );
  assert.ok(gate.classList.contains("hidden"));
  assert.ok(first.ready());
  assert.equal(prefs.eula_accepted_version, "1.0");

  const second = await openPage({ prefs });
  assert.ok(second.byId("terms-gate").classList.contains("hidden"));
  assert.ok(second.ready());
  assertCleanPage(first);
  assertCleanPage(second);
});

test("an older or unreadable accepted version shows the gate; a failed save still lets boot on", async () => {
  const older = await openPage({ prefs: { eula_accepted_version: "0.9" } });
  assert.ok(!older.byId("terms-gate").classList.contains("hidden"));

  const unreadable = await openPage({
    answers: { get_preference: reject("store locked"), save_preference: reject("disk full") },
  });
  assert.ok(!unreadable.byId("terms-gate").classList.contains("hidden"));
  unreadable.click("terms-agree");
  await unreadable.flush();
  assert.ok(unreadable.ready(), "a failed save of the version does not stop boot");
  assert.ok(unreadable.consoleLines.some((line) => line.text.startsWith("[Orvanel] Failed to save preference eula_accepted_version:")));
});

test("a page without the terms markup boots without a gate", async () => {
  const page = await openPage({
    prefs: {},
    transformHtml: (html) => html.replace(/<div id="terms-gate"[\s\S]*?<div id="guide-overlay"/, '<div id="guide-overlay"'),
  });
  assert.equal(page.byId("terms-gate"), null);
  assert.ok(page.ready());
});

test("Quit ends the program, falls back to closing the window, and boot never goes on", async () => {
  const quits = await openPage({ prefs: {} });
  quits.click("terms-decline");
  quits.click("terms-decline");
  await quits.flush();
  assert.equal(quits.callsOf("quit_app").length, 1);
  assert.equal(quits.closedCount, 0);
  assert.ok(!quits.ready());
  assert.equal(quits.callsOf("list_cached_threads").length, 0);

  const refused = await openPage({ prefs: {}, answers: { quit_app: reject("exit refused") } });
  refused.click("terms-decline");
  await refused.flush();
  assert.equal(refused.closedCount, 1);
  assert.ok(!refused.ready());
  refused.click("terms-agree");
  await refused.flush();
  assert.ok(!refused.ready(), "after Quit the gate answers nothing else");
  assertCleanPage(refused);
});

test("without the page API boot shows the runtime card and binds nothing", async () => {
  const page = await openPage({ api: "none" });
  const card = page.bootCard();
  assert.equal(card.title, "Startup error");
  assert.equal(card.copy, RUNTIME_MESSAGE);
  assert.ok(!page.ready());
  page.click("open-guide");
  assert.ok(page.byId("guide-overlay").classList.contains("hidden"));
  assert.ok(page.consoleLines.some((line) => line.level === "error" &&
    line.text.startsWith("[Orvanel] failed to boot local-first shell:")));
  assertCleanPage(page);
});

test("the internal script bridge alone is enough, and its errors read as their text", async () => {
  const page = await openPage({
    api: "internals",
    answers: { list_cached_threads: [threadRecord()], open_external: reject("no handler for this address") },
  });
  assert.ok(page.ready());
  assert.equal(typeof page.window.__ORVANEL__.core.invoke, "function");
  assert.deepEqual(page.listenedEvents().sort(), [
    "artifact-preview-status", "edit-regenerated", "edit-status", "orvanel://drag-drop", "orvanel://drag-enter", "orvanel://drag-leave",
    "provider-artifacts-updated", "provider-bridge-status", "provider-bridge-turn-streamed",
    "provider-download-finished", "provider-import-status", "provider-index-status", "provider-page-elsewhere",
    "provider-reachable", "provider-unreachable",
    "search-index-status", "service-navigation",
  ]);
  const link = page.document.createElement("a");
  link.className = "msg-link";
  link.dataset.kind = "ext";
  link.href = "https://example.com/a";
  page.byId("turn-list").appendChild(link);
  page.click(link);
  await page.flush();
  assert.equal(link.title, "Couldn't open link: no handler for this address");
});

test("a failure at any boot step shows the Startup error card with its text", async () => {
  const failures = [
    ["loadThreads", () => Promise.reject(new Error("<b>database</b> is locked")), "<b>database</b> is locked"],
    ["restoreSelection", () => Promise.reject("plain rejection text"), "plain rejection text"],
    ["bindEvents", () => { throw new TypeError("binding exploded"); }, "binding exploded"],
    ["bindBackendEvents", () => Promise.reject(new Error("listen refused")), "listen refused"],
    ["updateServiceLabels", () => { throw "thrown text"; }, "thrown text"],
  ];
  for (const [name, impl, expected] of failures) {
    const page = await openPage({ beforeBoot: (p) => p.spy(name, impl) });
    const card = page.bootCard();
    assert.equal(card.title, "Startup error", name);
    assert.equal(card.copy, expected, name);
    assert.ok(!card.html.includes("<b>"), "the message is text, never markup");
    assert.ok(!page.ready(), name);
    assertCleanPage(page);
  }
});

test("boot without a listen function still boots and subscribes nothing", async () => {
  const page = await openPage({ withListen: false });
  assert.ok(page.ready());
  assert.equal(page.callsOf("plugin:event|listen").length, 0);
});

test("controls of the page are bound once at boot", async () => {
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()] } });
  const spies = {
    setActiveService: page.spy("setActiveService"),
    createLocalThread: page.spy("createLocalThread"),
    importSelectedProviderThread: page.spy("importSelectedProviderThread"),
    openProviderWindow: page.spy("openProviderWindow"),
    refreshProviderThreads: page.spy("refreshProviderThreads"),
    renderMemoryPanel: page.spy("renderMemoryPanel"),
    endSuggestionReview: page.spy("endSuggestionReview"),
  };
  page.click("service-chatgpt");
  page.click("service-claude");
  page.click("new-local-thread");
  page.click("open-provider-window");
  page.click("header-open-provider");
  page.click("header-import-thread");
  page.click("refresh-provider-threads");
  await page.flush();
  assert.deepEqual(spies.setActiveService, [["claude"]], "only a different service switches");
  assert.equal(spies.createLocalThread.length, 1);
  assert.equal(spies.importSelectedProviderThread.length, 2, "provider-backed thread open: the sidebar button syncs it");
  assert.equal(spies.openProviderWindow.length, 1);
  assert.equal(spies.refreshProviderThreads.length, 1);

  const overlay = page.byId("guide-overlay");
  page.click("open-guide");
  assert.ok(!overlay.classList.contains("hidden"));
  page.click(overlay.querySelector(".gate-card"));
  assert.ok(!overlay.classList.contains("hidden"), "a click on the card keeps it");
  page.click(overlay);
  assert.ok(overlay.classList.contains("hidden"));
  page.click("open-guide");
  page.click("guide-done");
  assert.ok(overlay.classList.contains("hidden"));

  const panel = page.byId("memory-panel");
  page.click("jump-memory");
  assert.ok(!panel.classList.contains("hidden"));
  page.click("memory-view-global");
  assert.equal(page.state().memoryView, "global");
  page.click("jump-memory");
  assert.ok(panel.classList.contains("hidden"));
  assert.equal(spies.renderMemoryPanel.length, 2, "rendered when shown and on a tab, not when hidden");

  page.key("Escape");
  assert.equal(spies.endSuggestionReview.length, 0, "no review active");
  page.state().memoryReviewMode = { index: 0 };
  page.key("Escape");
  assert.equal(spies.endSuggestionReview.length, 1);

  await page.emit("orvanel://drag-enter", { paths: [] });
  assert.ok(!page.byId("memory-drop").classList.contains("drag-active"), "panel hidden: no highlight");
  const dropped = page.spy("handleDroppedPaths");
  page.click("jump-memory");
  await page.emit("orvanel://drag-enter", {});
  assert.ok(page.byId("memory-drop").classList.contains("drag-active"));
  await page.emit("orvanel://drag-drop", { paths: ["/home/u/a.json"] });
  await page.emit("orvanel://drag-drop", ["/home/u/b.json"]);
  await page.emit("orvanel://drag-drop", { paths: [] });
  assert.ok(!page.byId("memory-drop").classList.contains("drag-active"));
  assert.deepEqual(dropped.map((args) => JSON.parse(JSON.stringify(args[0]))), [["/home/u/a.json"], ["/home/u/b.json"]]);
  assert.deepEqual(page.jsdomErrors, []);
});

test("shared helpers", async () => {
  const page = await openPage();
  const w = page.fn;
  assert.equal(w.escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(w.escapeHtml(null), "");
  assert.equal(w.formatServiceName("claude"), "Claude");
  assert.equal(w.formatServiceName("Claude"), "ChatGPT");
  for (const [thread, backed] of [
    [{ service: "chatgpt", remote_thread_id: "abc" }, true],
    [{ service: "claude", remote_thread_id: "local-claude-1" }, false],
    [{ service: "chatgpt", remote_thread_id: "" }, false],
    [{ service: "other", remote_thread_id: "abc" }, false],
    [null, false],
  ]) {
    assert.equal(w.isProviderBackedThread(thread), backed, JSON.stringify(thread));
  }
  assert.equal(w.extractThreadId("https://chatgpt.com/c/6a1b-22?x=1"), "6a1b-22");
  assert.equal(w.extractThreadId("https://claude.ai/chat/9f-0e"), "9f-0e");
  assert.equal(w.extractThreadId("https://claude.ai/new"), null);
  assert.equal(w.extractTurnText(turnRecord({ text: ":::writing{id=\"1\"}\nBody\n:::" })), "Body");
  assert.equal(w.extractTurnText(turnRecord({ text: "  ", artifact_source: "src" })), "src");
  assert.equal(w.extractTurnText({ content_raw_json: "{broken" }), "[Content not yet captured]");
  const rendered = page.document.createElement("div");
  rendered.innerHTML = '<div class="code-block-header">json <button>Copy</button></div><p>a\n  b</p><span role="button">x</span><script>1</script>';
  assert.equal(w.extractTurnText(turnRecord({ text: "" }), rendered), "a b");
  const images = w.turnImages(turnRecord({ content_raw_json: JSON.stringify({
    imageUrls: ["u1", "", "u2"],
    attachments: [{ mimeType: "image/png", dataUrl: "u2" }, { mimeType: "image/png", dataUrl: "d3" }, { mimeType: "text/plain", dataUrl: "t" }],
  }) }));
  assert.deepEqual(Array.from(images), ["u1", "u2", "d3"]);
});
