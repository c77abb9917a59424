// The backend events as the workspace subscribes to them, the thread-list refresh, the provider
// window buttons, the start-up nudge, edit reports, and payloads that are not what they should be.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, openPage, reject, threadRecord, turnRecord } from "./harness.mjs";

const EVENTS = [
  "service-navigation", "provider-bridge-status", "provider-bridge-turn-streamed", "provider-index-status",
  "provider-artifacts-updated", "edit-status", "edit-regenerated", "provider-unreachable", "provider-reachable",
  "provider-page-elsewhere", "provider-download-finished",
  "provider-import-status", "artifact-preview-status", "search-index-status",
];
const LOCAL_THREAD = threadRecord({ id: "thread_l", remote_thread_id: "local-chatgpt-1", origin_kind: "local", title: "Draft" });

async function eventsPage(options = {}) {
  const { threads = [threadRecord(), LOCAL_THREAD], answers = {}, ...rest } = options;
  return openPage({
    answers: {
      list_cached_threads: () => threads.slice(),
      list_turns_for_thread: (args) => (args.threadId === "thread_a" ? [turnRecord()] : []),
      import_provider_thread: null,
      refresh_provider_threads: null,
      open_service_window: null,
      ...answers,
    },
    ...rest,
  });
}

function statusLine(page) {
  return { state: page.byId("provider-status").dataset.status, text: page.byId("provider-status-text").textContent };
}

function hint(page) {
  return page.byId("composer-hint").textContent;
}

function setHintText(page, text) {
  page.byId("composer-hint").textContent = text;
}

test("the backend events are subscribed once at boot, in order; without listen, none and no nudge", async () => {
  const page = await eventsPage();
  const subscribed = page.callsOf("plugin:event|listen").map((call) => call.args.event)
    .filter((name) => !name.startsWith("orvanel://"));
  assert.deepEqual(subscribed, EVENTS);

  const deaf = await eventsPage({ withListen: false });
  assert.ok(deaf.ready());
  await deaf.clock.tick(13000);
  assert.deepEqual(deaf.callsOf("refresh_provider_threads"), []);
  assert.deepEqual(deaf.callsOf("debug_log"), []);
});

test("the start-up nudge asks for one list refresh when none completed in 12 s", async () => {
  const page = await eventsPage({
    prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" },
    answers: { refresh_provider_threads: reject("Claude provider window is opening. Log in, then refresh threads again.") },
  });
  await page.clock.tick(11999);
  assert.deepEqual(page.callsOf("refresh_provider_threads"), []);
  const before = statusLine(page);
  await page.clock.tick(1);
  assert.deepEqual(page.callsOf("debug_log").map((call) => call.args), [
    { message: "[provider-index] startup nudge — no index completed yet, requesting refresh for claude" },
  ]);
  assert.deepEqual(page.callsOf("refresh_provider_threads").map((call) => call.args), [{ service: "claude" }]);
  assert.deepEqual(statusLine(page), before, "its failure is only logged");
  assert.deepEqual(page.unhandled(), []);
  await page.clock.tick(60000);
  assert.equal(page.callsOf("refresh_provider_threads").length, 1);

  const listed = await eventsPage();
  await listed.emit("provider-index-status", { count: 2, message: "Indexed 2 provider threads.", service: "chatgpt", status: "done" });
  await listed.clock.tick(13000);
  assert.deepEqual(listed.callsOf("refresh_provider_threads"), []);
});

test("refreshing the thread list: the button, the open thread's sync, and how the refresh ends", async () => {
  const page = await eventsPage();
  const button = page.byId("refresh-provider-threads");
  page.click(button);
  await page.flush();
  assert.equal(button.textContent, "Refreshing...");
  assert.equal(button.disabled, true);
  // The open thread's visible sync starts right after and has the status line.
  assert.deepEqual(statusLine(page), { state: "loading", text: "Syncing Schema review from ChatGPT..." });
  const asked = page.callsOf("refresh_provider_threads").map((call) => call.args);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].service, "chatgpt");
  const requestId = asked[0].requestId;
  assert.ok(typeof requestId === "string" && requestId !== "", "the refresh names its listing");
  assert.deepEqual(page.callsOf("import_provider_thread").map((call) => call.args),
    [{ service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true }], "the open thread is synced too");
  assert.equal(page.byId("header-import-thread").textContent, "Syncing...");

  // Another service's list only counts as indexed.
  await page.emit("provider-index-status", { count: 4, message: "Indexed 4 provider threads.", service: "claude", status: "done" });
  assert.ok(page.state().providerIndexedServices.has("claude"));
  assert.equal(page.state().providerIndexInFlight, true);
  assert.equal(page.state().providerIndexCompletedAt, null);

  // The start's listing, asked for before the press, ends with the list fresh and the refresh
  // still waiting for its own; a failure of another listing says nothing.
  let lists = page.callsOf("list_cached_threads").length;
  const status = statusLine(page);
  await page.emit("provider-index-status", { count: 2, message: "Indexed 2 provider threads.", service: "chatgpt", status: "done" });
  await page.emit("provider-index-status", { message: "Older listing failed", service: "chatgpt", status: "failed", request_id: "refresh-older-1" });
  assert.equal(page.callsOf("list_cached_threads").length, lists + 1);
  assert.equal(button.disabled, true);
  assert.equal(page.state().providerIndexInFlight, true);
  assert.deepEqual(statusLine(page), status);

  lists = page.callsOf("list_cached_threads").length;
  await page.emit("provider-index-status", { count: 3, message: null, service: "chatgpt", status: "done", request_id: requestId });
  assert.equal(button.textContent, "Refresh ChatGPT Threads");
  assert.equal(button.disabled, false);
  assert.equal(page.state().providerIndexInFlight, false);
  assert.equal(page.state().providerIndexCompletedAt, page.clock.now);
  assert.ok(page.state().providerIndexedServices.has("chatgpt"));
  assert.equal(page.callsOf("list_cached_threads").length, lists + 1);
  assert.deepEqual(statusLine(page), { state: "connected", text: "Indexed 3 provider threads." });
  assert.equal(page.state().selectedThread.id, "thread_a", "the remembered thread is open again");

  await page.emit("provider-index-status", { message: "List <b>failed</b>", service: "chatgpt", status: "failed" });
  assert.deepEqual(statusLine(page), { state: "error", text: "List <b>failed</b>" });
  assert.equal(page.byId("provider-status-text").children.length, 0);
  await page.emit("provider-index-status", { service: "chatgpt", status: "failed" });
  assert.deepEqual(statusLine(page), { state: "error", text: "Provider refresh failed." });

  const refused = await eventsPage({
    answers: { refresh_provider_threads: reject("ChatGPT provider window is opening. Log in, then refresh threads again.") },
  });
  await refused.fn.selectThreadById("thread_l");
  refused.click("refresh-provider-threads");
  assert.deepEqual(statusLine(refused), { state: "loading", text: "Refreshing ChatGPT thread list..." });
  await refused.flush();
  assert.deepEqual(statusLine(refused), { state: "error", text: "ChatGPT provider window is opening. Log in, then refresh threads again." });
  assert.equal(refused.byId("refresh-provider-threads").disabled, false);
  assert.equal(refused.state().providerIndexInFlight, false);
  assert.deepEqual(refused.callsOf("import_provider_thread"), [], "a local thread has nothing to sync");

  // A page without an event interface reloads the list itself after 1.8 s.
  const deaf = await eventsPage({ withListen: false });
  deaf.click("refresh-provider-threads");
  await deaf.flush();
  const deafLists = deaf.callsOf("list_cached_threads").length;
  await deaf.clock.tick(1799);
  assert.equal(deaf.state().providerIndexInFlight, true);
  await deaf.clock.tick(1);
  assert.equal(deaf.callsOf("list_cached_threads").length, deafLists + 1);
  assert.equal(deaf.state().providerIndexInFlight, false);
  assert.deepEqual(statusLine(deaf), { state: "connected", text: "Refresh requested. Select a remote thread when it appears." });

});

test("a finished list mid-send does not open the thread again under the send", async () => {
  const page = await eventsPage({ answers: { append_provider_user_turn: turnRecord({ id: "turn_u", role: "user" }), send_message_via_provider: null } });
  page.byId("composer-input").value = "question";
  page.byId("composer-form").dispatchEvent(new page.window.Event("submit", { bubbles: true, cancelable: true }));
  await page.flush();
  assert.equal(page.state().providerSendInFlight, true);
  page.trace("selectThreadById");
  const before = statusLine(page);
  await page.emit("provider-index-status", { count: 1, message: "Indexed 1 provider threads.", service: "chatgpt", status: "done" });
  assert.deepEqual(page.callsOf("@selectThreadById"), []);
  assert.equal(page.byId("composer-input").disabled, true);
  // What the send put on the line stays there.
  assert.deepEqual(statusLine(page), before);
});

test("the provider window buttons", async () => {
  const page = await eventsPage({ answers: { open_service_window: reject("service webview 'claude-service-native' not found") } });
  page.click("header-open-provider");
  await page.flush();
  assert.deepEqual(page.callsOf("open_service_window").map((call) => call.args), [{ service: "chatgpt" }]);
  assert.deepEqual(statusLine(page), { state: "error", text: "service webview 'claude-service-native' not found" });
  // With a provider-backed thread open, the sidebar button syncs it instead.
  page.click("open-provider-window");
  await page.flush();
  assert.equal(page.callsOf("open_service_window").length, 1);
  assert.deepEqual(page.callsOf("import_provider_thread").map((call) => call.args),
    [{ service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true }]);

  const local = await eventsPage({ threads: [LOCAL_THREAD], prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" } });
  await local.fn.openProviderWindow();
  assert.deepEqual(local.callsOf("open_service_window").at(-1).args, { service: "claude" });
  // An open window is no evidence of a session in it; a listing is.
  assert.deepEqual(statusLine(local), { state: "loading", text: "Claude provider window opened." });
  await local.emit("provider-index-status", { service: "claude", status: "done", count: 0, message: null });
  await local.fn.openProviderWindow();
  assert.deepEqual(statusLine(local), { state: "connected", text: "Claude provider window opened." });
});

test("a provider page navigation: the list is reloaded for a conversation, the status line tells which", async () => {
  const page = await eventsPage();
  const lists = () => page.callsOf("list_cached_threads").length;
  const start = lists();
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/c/6757a1b2-3c4d-8000" });
  // No session is known yet: a page of the provider's is no evidence of one.
  assert.deepEqual(statusLine(page), { state: "loading", text: "ChatGPT thread detected. Refresh to list/import from Orvanel." });
  await page.clock.tick(599);
  assert.equal(lists(), start);
  await page.clock.tick(1);
  assert.equal(lists(), start + 1);

  // The provider's sign-in page, on its own host, says nothing of a connection.
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/auth/login?next=%2F" });
  assert.deepEqual(statusLine(page), { state: "loading", text: "ChatGPT thread detected. Refresh to list/import from Orvanel." });
  await page.clock.tick(1000);
  assert.equal(lists(), start + 1, "no conversation, no reload");

  page.fn.setProviderStatus("loading", "unchanged");
  await page.emit("service-navigation", { service: "claude", url: "https://claude.ai/chat/7e0c2a54-93b1" });
  assert.deepEqual(statusLine(page), { state: "loading", text: "unchanged" }, "another tab's page");
  await page.clock.tick(600);
  assert.equal(lists(), start + 2);

  // The open thread's own page under its silent sync says nothing.
  await page.fn.refreshProviderBackedThread(page.state().selectedThread, { force: true, silent: true });
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/c/c0ffee-1" });
  assert.deepEqual(statusLine(page), { state: "loading", text: "unchanged" });
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/c/other-1" });
  assert.deepEqual(statusLine(page), { state: "loading", text: "ChatGPT thread detected. Refresh to list/import from Orvanel." });

  // Once the provider listed the user's conversations, its pages say it is connected, until a
  // sign-in is asked for.
  await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 1, message: null });
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  assert.deepEqual(statusLine(page), { state: "connected", text: "ChatGPT connected." });
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/c/other-2" });
  assert.deepEqual(statusLine(page), { state: "connected", text: "ChatGPT thread detected. Refresh to list/import from Orvanel." });
  await page.emit("provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "needs_login", message: null, attempt_id: null });
  const asked = statusLine(page);
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/auth/login?next=%2F" });
  assert.deepEqual(statusLine(page), asked, "the sign-in page after a sign-in was asked for");
  assert.equal(asked.state, "error");
});

test("artifacts attached to the open thread's turns reload it", async () => {
  const page = await eventsPage();
  const loads = () => page.callsOf("list_turn_page_for_thread").length;
  const start = loads();
  await page.emit("provider-artifacts-updated", { thread_id: "thread_l" });
  assert.equal(loads(), start);
  await page.emit("provider-artifacts-updated", { thread_id: "thread_a" });
  assert.equal(loads(), start + 1);
});

test("edit reports: sent, the 6-minute watchdog, regenerated with its sync, failed, another thread's", async () => {
  const page = await eventsPage();
  page.fn.setComposerSending(true);
  await page.emit("edit-status", { message: "sent", ok: true, thread_id: "thread_a" });
  assert.equal(hint(page), "Edit sent — ChatGPT is regenerating…");
  await page.clock.tick(200000);
  await page.emit("edit-status", { message: "sent", ok: true, thread_id: null });
  await page.clock.tick(359999);
  assert.equal(page.state().providerSendInFlight, true, "restarted by the second report");
  await page.clock.tick(1);
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(hint(page), "Edit sent, but the reply wasn’t captured — click Sync Thread to pull the result.");

  page.fn.setComposerSending(true);
  await page.emit("edit-status", { message: "sent", ok: true, thread_id: "thread_a" });
  await page.emit("edit-regenerated", { thread_id: "thread_a" });
  assert.equal(page.state().providerSendInFlight, false);
  assert.deepEqual(page.callsOf("import_provider_thread").map((call) => call.args),
    [{ service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true }]);
  assert.ok(page.state().silentRefreshThreadIds.has("thread_a"));
  assert.equal(hint(page), "");
  assert.equal(page.state().editWatchdogTimer, null);

  page.fn.setComposerSending(true);
  await page.emit("edit-status", { message: "Could not find the message <b>to edit</b>.", ok: false, thread_id: "thread_b" });
  await page.emit("edit-regenerated", { thread_id: "thread_b" });
  assert.equal(page.state().providerSendInFlight, true, "another thread's reports are ignored");
  await page.emit("edit-status", { message: "Could not find the message <b>to edit</b>.", ok: false, thread_id: "thread_a" });
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(hint(page), "Could not find the message <b>to edit</b>.");
  assert.deepEqual(statusLine(page), { state: "error", text: "Could not find the message <b>to edit</b>." });
  assert.equal(page.byId("composer-hint").children.length, 0);
  await page.emit("edit-status", { message: "", ok: false });
  assert.equal(hint(page), "Edit could not be completed.");

  // A send started after the edit is not the watchdog's to unlock.
  page.fn.setComposerSending(true);
  await page.emit("edit-status", { message: "sent", ok: true, thread_id: "thread_a" });
  page.state().providerBridge = { threadId: "thread_a", attemptId: "bridge_attempt_9_abc" };
  await page.clock.tick(360000);
  assert.equal(page.state().providerSendInFlight, true);

  // Nor is it a late failure's or regeneration's: the send keeps its lock, its hint and its sync guard.
  const imports = page.callsOf("import_provider_thread").length;
  for (const [event, payload] of [["edit-status", { message: "late", ok: false, thread_id: "thread_a" }],
    ["edit-regenerated", { thread_id: "thread_a" }]]) {
    setHintText(page, "Sending…");
    await page.emit(event, payload);
    assert.equal(page.state().providerSendInFlight, true, event);
    assert.ok(page.state().providerBridge, event);
    assert.equal(hint(page), "Sending…", event);
  }
  assert.equal(page.callsOf("import_provider_thread").length, imports);
});

test("events with missing or malformed payloads are logged and ignored", async () => {
  const page = await eventsPage();
  const bad = [
    ["service-navigation", null], ["service-navigation", { service: "chatgpt" }], ["service-navigation", "https://x/c/1"],
    ["provider-bridge-status", undefined], ["provider-bridge-status", { thread_id: "thread_a", status: 7 }],
    ["provider-bridge-status", { thread_id: 5, service: "chatgpt", status: "failed", message: "x", attempt_id: null }],
    ["provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "failed", message: { text: "<b>" } }],
    ["provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "done", message: null, attempt_id: [1] }],
    ["provider-bridge-turn-streamed", { thread_id: "thread_a", turn: "<b>x</b>" }],
    ["provider-bridge-turn-streamed", { thread_id: "thread_a", attempt_id: 9, is_final: true, turn: {} }],
    ["provider-bridge-turn-streamed", { thread_id: "thread_a", attempt_id: null, is_final: true, turn: [] }],
    ["provider-index-status", []], ["provider-index-status", { status: "done" }],
    ["provider-index-status", { service: "chatgpt", status: "failed", message: { html: "<b>" } }],
    ["provider-artifacts-updated", { thread_id: 5 }],
    ["edit-status", { thread_id: "thread_a" }], ["edit-status", { ok: "yes" }],
    ["edit-regenerated", { thread_id: ["thread_a"] }], ["edit-regenerated", 42],
    ["provider-import-status", null], ["provider-import-status", { thread_id: "thread_a", service: "chatgpt" }],
    ["provider-import-status", { thread_id: { id: 1 }, service: "chatgpt", status: "done" }],
    ["provider-import-status", { thread_id: "thread_a", service: "chatgpt", status: "failed", message: 12 }],
  ];
  page.fn.setProviderStatus("loading", "before");
  page.fn.setComposerSending(true);
  const calls = page.calls.length;
  for (const [name, payload] of bad) {
    const warnings = page.consoleLines.filter((line) => line.level === "warn").length;
    await page.emit(name, payload);
    const added = page.consoleLines.filter((line) => line.level === "warn").slice(warnings);
    assert.equal(added.length, 1, `${name} ${JSON.stringify(payload)}`);
    assert.ok(added[0].text.startsWith(`[Orvanel] ignored a malformed ${name} event`), added[0].text);
  }
  await page.clock.tick(1000);
  assert.equal(page.calls.length, calls, "nothing was called");
  assert.deepEqual(statusLine(page), { state: "loading", text: "before" });
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(page.state().providerImportOutcomeByThread.size, 0);
  assert.deepEqual(page.unhandled(), []);
  assert.deepEqual(page.jsdomErrors, []);
});

// The words on the line belong to the refresh under way: a listing that began before the press
// (the start's own) neither ends it nor, reporting late, writes over it.
test("a refresh pressed while another listing's report is on its way waits for its own", async () => {
  let held = null;
  const threads = [threadRecord(), LOCAL_THREAD];
  const page = await eventsPage({ answers: { list_cached_threads: () => (held ? held.promise.then(() => threads.slice()) : threads.slice()) } });
  const button = page.byId("refresh-provider-threads");
  held = deferred();
  page.emit("provider-index-status", { count: 3, message: "Indexed 3 provider threads.", service: "chatgpt", status: "done" });
  await page.flush();
  page.click(button);
  await page.flush();
  const pressed = statusLine(page);
  assert.equal(pressed.state, "loading");
  held.resolve();
  held = null;
  await page.flush();
  assert.deepEqual(statusLine(page), pressed, "the earlier report leaves the line to the refresh");
  assert.equal(button.disabled, true);

  const [{ args }] = page.callsOf("refresh_provider_threads");
  await page.emit("provider-index-status", { count: 3, message: "Indexed 3 provider threads.", service: "chatgpt", status: "done",
                                             request_id: args.requestId });
  assert.equal(button.disabled, false);
  assert.deepEqual(statusLine(page), { state: "connected", text: "Indexed 3 provider threads." });
});
