import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject, threadRecord, turnRecord } from "./harness.mjs";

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
      "@ensureTermsAccepted",
      "get:eula_accepted_version",
      "@bindEvents",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "@bindBackendEvents",
      "get:localFirst:lastService",
      "reveal_service_window",
      "@loadThreads",
      "list_cached_threads",
      "@restoreSelection",
      "get:localFirst:lastThread:claude",
      "save_preference",
      "list_turns_for_thread",
    ],
  );
  assert.deepEqual(page.callsOf("reveal_service_window")[0].args, { service: "claude" });
  assert.deepEqual(page.callsOf("list_cached_threads")[0].args, {});
  assert.deepEqual(page.callsOf("list_turns_for_thread")[0].args, { threadId: "thread_c" });
  assert.ok(page.ready(), "body gets app-ready");
  assert.equal(page.state().selectedThread.id, "thread_c");
  assert.equal(page.byId("thread-title").textContent, claudeThread.title);
  assert.ok(page.byId("empty-state").classList.contains("hidden"));
  assert.equal(page.consoleLines[0].text, "[Orvanel] frontend marker provider-user-turn-v2");
  assertCleanPage(page);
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
  assert.deepEqual(first.commands(), ["get_preference"], "boot waits at the gate");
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
  assert.deepEqual(page.listenedEvents().sort(), ["orvanel://drag-drop", "orvanel://drag-enter", "orvanel://drag-leave"]);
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
