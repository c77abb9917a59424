// Provider syncs of one thread, their outcomes and the health badge; signing out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject, threadRecord, turnRecord } from "./harness.mjs";
import { sendPage, submitComposer } from "./send-fixture.mjs";

test("sign-out asks first, then reports the result on the status line as text", async () => {
  const page = await openPage({ answers: { sign_out_provider: reject("Window <b>gone</b>") } });
  page.click("provider-sign-out");
  await page.flush();
  const modal = page.$(".ov-modal");
  assert.equal(modal.querySelector("h3").textContent, "Sign out of ChatGPT?");
  assert.equal(
    modal.querySelector("p").textContent,
    "This logs the provider window out of your ChatGPT account so you can sign into a different one. Your locally saved conversations are not affected.",
  );
  page.click(modal.querySelector(".ov-modal-btn:not(.ov-modal-confirm)"));
  await page.flush();
  assert.equal(page.callsOf("sign_out_provider").length, 0, "cancel signs nothing out");

  page.click("provider-sign-out");
  await page.flush();
  const confirm = page.$(".ov-modal-confirm");
  assert.equal(confirm.textContent, "Sign out");
  page.click(confirm);
  await page.flush();
  assert.deepEqual(page.callsOf("sign_out_provider")[0].args, { service: "chatgpt" });
  assert.equal(page.byId("provider-status").dataset.status, "error");
  assert.equal(page.byId("provider-status-text").textContent, "Window <b>gone</b>");
  assert.equal(page.byId("provider-status-text").children.length, 0);

  const ok = await openPage({ prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" } });
  ok.click("provider-sign-out");
  await ok.flush();
  ok.click(ok.$(".ov-modal-confirm"));
  await ok.flush();
  assert.deepEqual(ok.callsOf("sign_out_provider")[0].args, { service: "claude" });
  assert.equal(ok.byId("provider-status-text").textContent,
    "Signed out. Log into Claude in the provider window, then refresh threads.");
});

// --- syncs of one thread ---

const CLAUDE_THREAD = threadRecord({ id: "thread_c", service: "claude", remote_thread_id: "cl-1", title: "Plans" });
const LOCAL_THREAD = threadRecord({ id: "thread_l", remote_thread_id: "local-chatgpt-1", origin_kind: "local", title: "Draft" });

async function syncPage(options = {}) {
  const { threads = [threadRecord(), CLAUDE_THREAD, LOCAL_THREAD], turns = [turnRecord()], answers = {}, ...rest } = options;
  const page = await openPage({
    answers: {
      list_cached_threads: () => threads.slice(),
      list_turns_for_thread: (args) => turns.filter((turn) => turn.thread_id === args.threadId),
      import_provider_thread: null,
      ...answers,
    },
    ...rest,
  });
  page.threads = threads;
  return page;
}

function openRow(page, threadId) {
  page.click(page.$(`.thread-item[data-thread-id="${threadId}"]`));
  return page.flush();
}

function importStatus(page, overrides = {}) {
  return page.emit("provider-import-status", {
    thread_id: "thread_a", service: "chatgpt", remote_thread_id: "c0ffee-1", title: "Schema review",
    status: "done", message: "Refreshed 2 turns from ChatGPT.", silent: false, accepted: true,
    old_turn_count: 1, new_turn_count: 2, import_source: "conversation_api", reason: "accepted",
    ...overrides,
  });
}

function statusLine(page) {
  return { state: page.byId("provider-status").dataset.status, text: page.byId("provider-status-text").textContent };
}

test("opening a thread twice starts one silent, forced sync; the next waits for an outcome", async () => {
  const page = await syncPage();
  const header = page.byId("header-import-thread");
  await openRow(page, "thread_a");
  await page.clock.tick(60);
  await openRow(page, "thread_a");
  await page.clock.tick(119);
  assert.equal(page.callsOf("import_provider_thread").length, 1);
  assert.deepEqual(page.callsOf("import_provider_thread")[0].args,
    { service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true });
  assert.ok(page.state().refreshingThreadIds.has("thread_a"));
  assert.ok(page.state().silentRefreshThreadIds.has("thread_a"));
  assert.equal(header.textContent, "Sync Thread", "a silent sync leaves the button alone");
  assert.equal(header.disabled, false);

  await page.clock.tick(5000);
  await openRow(page, "thread_a");
  await page.clock.tick(200);
  assert.equal(page.callsOf("import_provider_thread").length, 1, "refused while the first runs");
  assert.equal(await page.fn.refreshProviderBackedThread(page.state().selectedThread, { force: true }), false);

  await importStatus(page, { silent: false });
  assert.ok(!page.state().refreshingThreadIds.has("thread_a"));
  assert.equal(page.state().syncTimeoutsByThread.size, 0);
  await openRow(page, "thread_a");
  await page.clock.tick(200);
  assert.equal(page.callsOf("import_provider_thread").length, 2, "opening forces past the minimum interval");

  // Threads without a provider conversation, and a thread left within 120 ms, are not synced.
  await importStatus(page, { silent: true });
  await openRow(page, "thread_l");
  await page.clock.tick(200);
  await openRow(page, "thread_a");
  await page.clock.tick(50);
  await openRow(page, "thread_l");
  await page.clock.tick(200);
  assert.equal(page.callsOf("import_provider_thread").length, 2);
});

test("no sync starts while a send is in flight, and none leaves an outcome", async () => {
  const page = await sendPage();
  await submitComposer(page, "question");
  assert.equal(page.state().providerSendInFlight, true);
  page.click(page.$('.thread-item[data-thread-id="thread_a"]'));
  await page.flush();
  await page.clock.tick(200);
  page.click("header-import-thread");
  await page.flush();
  assert.equal(await page.fn.refreshProviderBackedThread(page.state().selectedThread, { force: true, silent: true, minIntervalMs: 0 }), false);
  assert.deepEqual(page.callsOf("import_provider_thread"), []);
  assert.equal(page.state().providerImportOutcomeByThread.size, 0);
  assert.equal(page.state().refreshingThreadIds.size, 0);
});

test("a poor outcome backs the thread off for unforced syncs only; forced ones still run", async () => {
  const page = await syncPage({ turns: [turnRecord(), turnRecord({ id: "turn_2" })] });
  await importStatus(page, {
    status: "failed", accepted: false, reason: "rejected_cache_shrink_or_partial", old_turn_count: 5, new_turn_count: 2,
    message: "Orvanel kept the existing local copy because ChatGPT returned fewer turns than expected.",
  });
  const thread = page.state().selectedThread;
  assert.equal(page.fn.isSyncBackedOff("thread_a"), true);
  assert.equal(page.byId("composer-thread-state").textContent, "5 turns preserved");
  page.fn.maybeSyncProviderThread(thread, { reason: "select" });
  await page.clock.tick(200);
  assert.equal(await page.fn.refreshProviderBackedThread(thread, { minIntervalMs: 0 }), false);
  assert.equal(page.callsOf("import_provider_thread").length, 0);

  page.click("header-import-thread");
  await page.flush();
  assert.deepEqual(page.callsOf("import_provider_thread")[0].args,
    { service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true });
  assert.equal(page.byId("header-import-thread").textContent, "Syncing...");
  assert.equal(page.byId("header-import-thread").disabled, true);
  assert.deepEqual(statusLine(page), { state: "loading", text: "Syncing Schema review from ChatGPT..." });
  await importStatus(page);
  assert.equal(page.byId("header-import-thread").disabled, false);
  assert.equal(page.byId("header-import-thread").textContent, "Sync Thread", "the thread is opened again");
  assert.deepEqual(statusLine(page), { state: "connected", text: "Refreshed 2 turns from ChatGPT." });

  // The back-off ends after 300 s; the minimum interval still holds an unforced sync back.
  await page.clock.tick(300000);
  assert.equal(page.fn.isSyncBackedOff("thread_a"), false);
  assert.equal(page.state().syncBackoffUntilByThread.has("thread_a"), false);
  assert.equal(await page.fn.refreshProviderBackedThread(thread, { silent: true }), true);
  await importStatus(page, { silent: true });
  assert.equal(await page.fn.refreshProviderBackedThread(thread, { silent: true }), false, "within 60 s of the last start");
  assert.equal(await page.fn.refreshProviderBackedThread(thread, { silent: true, minIntervalMs: 0 }), true);
});

test("the back-off rule", async () => {
  const page = await syncPage();
  const cases = [
    [{ accepted: true, reason: "accepted", message: "Refreshed 4 turns from ChatGPT." }, false],
    [{ accepted: false, reason: "deferred_send_in_flight", message: "Import deferred — a message is in flight for this thread." }, true],
    [{ reason: "accepted" }, true],
    [{ accepted: true, reason: "", message: "The provider returned Fewer Turns" }, true],
    [{ accepted: true, reason: "cache_shrink", message: null }, true],
    [{ accepted: true, reason: "x", message: "Provider sync TIMED OUT" }, true],
    [{ accepted: true, reason: "preserved_larger_cache", message: "Preserved 6 local turns; ChatGPT returned 4." }, false],
    // The reason code steers it, whatever the words: a reworded status changes nothing.
    [{ accepted: true, reason: "preserved_larger_cache", message: "Kept the existing local copy; fewer turns came." }, false],
    [{ accepted: true, reason: "accepted", message: "Refreshed 0 turns; the provider timed out on 2 pictures." }, false],
    [{ accepted: true, reason: "repaired_partial_bridge_tail", message: "Repaired latest reply from Claude." }, false],
    [{ accepted: true, reason: "accepted_contains_latest_marker", message: "Refreshed 9 turns from ChatGPT." }, false],
    [{ accepted: false, reason: "rejected_cache_shrink_or_partial", message: "Sync kept your copy." }, true],
    [{ accepted: false, reason: "provider_sync_timeout", message: "Provider sync timed out; kept the existing local cache." }, true],
  ];
  for (const [payload, expected] of cases) {
    assert.equal(page.fn.shouldBackoffProviderSync(payload), expected, JSON.stringify(payload));
  }
});

test("three silent imports within 400 ms redraw the open thread once; another thread's only the list", async () => {
  const page = await syncPage();
  const turnLoads = () => page.callsOf("list_turn_page_for_thread").length;
  const listLoads = () => page.callsOf("list_cached_threads").length;
  const turns = turnLoads();
  const lists = listLoads();
  for (let i = 0; i < 3; i += 1) {
    await importStatus(page, { silent: true });
    await page.clock.tick(150);
  }
  assert.equal(listLoads(), lists + 3);
  assert.equal(turnLoads(), turns, "nothing redrawn while imports keep coming");
  await page.clock.tick(249);
  assert.equal(turnLoads(), turns);
  await page.clock.tick(1);
  assert.equal(turnLoads(), turns + 1);
  await page.clock.tick(2000);
  assert.equal(turnLoads(), turns + 1);
  assert.equal(page.byId("composer-thread-state").textContent, "2 turns synced");

  await importStatus(page, { silent: true, thread_id: "thread_l", remote_thread_id: "x" });
  await page.clock.tick(1000);
  assert.equal(listLoads(), lists + 4);
  assert.equal(turnLoads(), turns + 1);
  assert.equal(page.state().selectedThread.id, "thread_a");
});

test("a remote thread opened before its import is opened again once the import lands", async () => {
  const threads = [threadRecord({ origin_kind: "remote_available" })];
  const page = await syncPage({ threads });
  assert.equal(page.byId("composer-input").disabled, true);
  await openRow(page, "thread_a");
  await page.clock.tick(200);
  assert.equal(page.callsOf("import_provider_thread").length, 1);
  threads[0] = threadRecord({ origin_kind: "imported" });
  await importStatus(page, {});
  await page.clock.tick(399);
  assert.equal(page.byId("composer-input").disabled, true);
  await page.clock.tick(1);
  assert.equal(page.byId("composer-input").disabled, false, "the silent outcome opens it for writing");
  assert.deepEqual(page.state().currentTurns.map((turn) => turn.id), ["turn_1"]);
  assert.equal(page.byId("header-import-thread").textContent, "Sync Thread");

  // The page's own second import lands after the sync ended, so it counts as visible.
  await importStatus(page, {});
  assert.equal(page.byId("composer-input").disabled, false);
  assert.deepEqual(statusLine(page), { state: "connected", text: "Refreshed 2 turns from ChatGPT." });
});

test("the branch question is asked once per thread; accepting re-imports the provider's branch", async () => {
  const mismatch = { status: "failed", accepted: false, reason: "rejected_branch_mismatch",
    message: "Sync was not applied because ChatGPT returned a different conversation branch." };
  const page = await syncPage();
  await importStatus(page, mismatch);
  const modal = page.$(".ov-modal");
  assert.equal(modal.querySelector("h3").textContent, "ChatGPT is on a different conversation branch");
  assert.match(modal.querySelector("p").textContent, /^A message in this conversation was edited or regenerated in ChatGPT/);
  assert.equal(page.$(".ov-modal-confirm").textContent, "Accept ChatGPT branch");
  assert.deepEqual(statusLine(page), { state: "error", text: mismatch.message });
  await importStatus(page, mismatch);
  assert.equal(page.$$(".ov-modal").length, 1, "not asked again while it shows");
  const keep = page.$(".ov-modal-btn:not(.ov-modal-confirm)");
  assert.equal(keep.textContent, "Keep local copy");
  page.click(keep);
  await page.flush();
  await importStatus(page, mismatch);
  assert.equal(page.$(".ov-modal"), null, "kept: not asked again for this thread");
  assert.deepEqual(page.callsOf("accept_provider_branch"), []);

  const accepting = await syncPage();
  await importStatus(accepting, { ...mismatch, thread_id: "thread_l", remote_thread_id: "x" });
  assert.equal(accepting.$(".ov-modal"), null, "only for the open thread");
  await importStatus(accepting, mismatch);
  accepting.click(accepting.$(".ov-modal-confirm"));
  await accepting.flush();
  assert.deepEqual(accepting.callsOf("accept_provider_branch")[0].args, { threadId: "thread_a" });
  assert.deepEqual(accepting.callsOf("import_provider_thread")[0].args,
    { service: "chatgpt", remoteThreadId: "c0ffee-1", forceReload: true });
  assert.deepEqual(statusLine(accepting), { state: "loading", text: "Re-syncing to ChatGPT's current branch..." });
  assert.equal(accepting.state().branchSwitchPromptShown.has("thread_a"), false);
  await importStatus(accepting, mismatch);
  assert.ok(accepting.$(".ov-modal"), "an accepted question may be asked again");

  const refused = await syncPage({ answers: { accept_provider_branch: reject("Branch <b>gone</b>") } });
  await importStatus(refused, mismatch);
  refused.click(refused.$(".ov-modal-confirm"));
  await refused.flush();
  assert.deepEqual(statusLine(refused), { state: "error", text: "Branch <b>gone</b>" });
  assert.equal(refused.byId("provider-status-text").children.length, 0);
  assert.deepEqual(refused.callsOf("import_provider_thread"), []);

  // A Claude thread's question names Claude, and the re-sync goes to Claude.
  const claude = await syncPage();
  const asked = claude.fn.offerBranchSwitch("thread_c", "cl-1", "claude");
  await claude.flush();
  assert.equal(claude.$(".ov-modal h3").textContent, "Claude is on a different conversation branch");
  claude.click(claude.$(".ov-modal-confirm"));
  await claude.flush();
  assert.deepEqual(claude.callsOf("import_provider_thread")[0].args,
    { service: "claude", remoteThreadId: "cl-1", forceReload: true });
  await asked;
  assert.deepEqual(statusLine(claude), { state: "loading", text: "Re-syncing to Claude's current branch..." });
});

test("a sync with no outcome: the slow notice at 18 s, the time-out at 90 s, never over a real outcome", async () => {
  const page = await syncPage({ turns: [turnRecord(), turnRecord({ id: "turn_2" }), turnRecord({ id: "turn_3" })] });
  page.click("header-import-thread");
  await page.flush();
  await page.clock.tick(17999);
  assert.deepEqual(statusLine(page), { state: "loading", text: "Syncing Schema review from ChatGPT..." });
  await page.clock.tick(1);
  assert.deepEqual(statusLine(page), { state: "loading", text: "Still syncing this heavy thread from ChatGPT..." });
  const turnLoads = page.callsOf("list_turn_page_for_thread").length;
  await page.clock.tick(72000);
  const outcome = page.state().providerImportOutcomeByThread.get("thread_a");
  assert.deepEqual(outcome, {
    thread_id: "thread_a", remote_thread_id: "c0ffee-1", status: "failed", accepted: false, old_turn_count: 3,
    new_turn_count: 0, import_source: "timeout", reason: "provider_sync_timeout",
    message: "Provider sync timed out; kept the existing local cache.",
  });
  const diagnostic = page.state().syncDiagnosticsByThread.get("thread_a");
  assert.equal(diagnostic.importSource, "timeout");
  assert.equal(diagnostic.oldTurnCount, 3);
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] sync diagnostic")));
  assert.equal(page.fn.isSyncBackedOff("thread_a"), true);
  assert.ok(!page.state().refreshingThreadIds.has("thread_a"));
  assert.deepEqual(statusLine(page), { state: "error", text: "Provider sync timed out; kept the existing local cache." });
  assert.equal(page.byId("header-import-thread").textContent, "Import Thread");
  assert.equal(page.callsOf("list_turn_page_for_thread").length, turnLoads + 1, "the open thread is reloaded");
  assert.equal(page.byId("composer-thread-state").textContent, "3 turns preserved");

  // A silent sync answered in time keeps its outcome, and the outcome wait returns it.
  const quiet = await syncPage();
  const thread = quiet.state().selectedThread;
  assert.equal(await quiet.fn.refreshProviderBackedThread(thread, { force: true, silent: true, minIntervalMs: 0 }), true);
  let waited = null;
  quiet.fn.waitForProviderRefreshResult("thread_a").then((value) => { waited = value; });
  await quiet.clock.tick(60000);
  assert.equal(waited, null);
  await importStatus(quiet, { silent: true });
  await quiet.clock.tick(200);
  assert.equal(waited.reason, "accepted");
  await quiet.clock.tick(40000);
  assert.equal(quiet.state().providerImportOutcomeByThread.get("thread_a").reason, "accepted");

  // With none, the wait ends with the time-out's outcome rather than its own.
  assert.equal(await quiet.fn.refreshProviderBackedThread(thread, { force: true, silent: true, minIntervalMs: 0 }), true);
  waited = null;
  quiet.fn.waitForProviderRefreshResult("thread_a").then((value) => { waited = value; });
  await quiet.clock.tick(90200);
  assert.equal(waited.message, "Provider sync timed out; kept the existing local cache.");
  assert.deepEqual(await quiet.fn.waitForProviderRefreshResult("thread_l"),
    { status: "failed", accepted: false, message: "Orvanel could not verify that the provider refresh completed." });
});

test("an import outcome for the other tab's thread still ends its sync and its timers", async () => {
  const page = await syncPage();
  assert.equal(await page.fn.refreshProviderBackedThread(CLAUDE_THREAD, { force: true }), true);
  assert.equal(page.state().syncTimeoutsByThread.has("thread_c"), true);
  const before = statusLine(page);
  const lists = page.callsOf("list_cached_threads").length;
  await importStatus(page, { thread_id: "thread_c", service: "claude", remote_thread_id: "cl-1", title: "Plans" });
  assert.ok(!page.state().refreshingThreadIds.has("thread_c"));
  assert.equal(page.state().syncTimeoutsByThread.has("thread_c"), false);
  assert.equal(page.state().syncSlowNoticeTimeoutsByThread.has("thread_c"), false);
  assert.equal(page.callsOf("list_cached_threads").length, lists, "the display stays the active tab's");
  await page.clock.tick(95000);
  assert.equal(page.state().providerImportOutcomeByThread.get("thread_c").reason, "accepted");
  assert.equal(page.state().syncDiagnosticsByThread.get("thread_c").reason, "accepted");
  assert.deepEqual(statusLine(page), before, "the time-out never came");
  assert.equal(page.byId("header-import-thread").disabled, false, "the shared button is given back");

  // A silent sync of the other tab's thread, still running, keeps a visible one's button.
  const both = await syncPage();
  await both.fn.refreshProviderBackedThread(CLAUDE_THREAD, { force: true, silent: true });
  both.click("header-import-thread");
  await both.flush();
  await importStatus(both, { thread_id: "thread_c", service: "claude", remote_thread_id: "cl-1", silent: true });
  assert.equal(both.byId("header-import-thread").disabled, true);
  assert.ok(both.state().refreshingThreadIds.has("thread_a"));
});

test("a deferral marked silent still ends a visible sync's button and status line", async () => {
  const deferral = { status: "deferred", accepted: false, silent: true, reason: "deferred_send_in_flight",
    message: "Import deferred — a message is in flight for this thread.", old_turn_count: 1, new_turn_count: 1 };
  const cases = [
    // [how the sync starts, outcome, the button afterwards, the status line afterwards]
    ["visible, open thread", (page) => page.fn.importSelectedProviderThread(), {},
      ["Import Thread", false], { state: "connected", text: deferral.message }],
    ["silent, open thread", (page) => page.fn.refreshProviderBackedThread(page.state().selectedThread,
      { force: true, silent: true }), {}, ["Sync Thread", false], { state: "loading", text: "before" }],
    ["visible, other tab", (page) => page.fn.refreshProviderBackedThread(CLAUDE_THREAD, { force: true }),
      { thread_id: "thread_c", service: "claude", remote_thread_id: "cl-1" },
      ["Import Thread", false], { state: "loading", text: "Syncing Plans from Claude..." }],
  ];
  for (const [name, start, overrides, button, status] of cases) {
    const page = await syncPage();
    page.fn.setProviderStatus("loading", "before");
    assert.equal(await start(page), true, name);
    page.trace("selectThreadById");
    await importStatus(page, { ...deferral, ...overrides });
    const header = page.byId("header-import-thread");
    assert.deepEqual([header.textContent, header.disabled], button, name);
    assert.deepEqual(statusLine(page), status, name);
    assert.deepEqual(page.callsOf("@selectThreadById"), [], `${name}: a deferral opens nothing`);
    assert.equal(page.state().refreshingThreadIds.size, 0, name);
  }
});

test("a failure report finds its thread by service and conversation", async () => {
  // A thread that got its conversation by a send holds it under its own id, not the computed one.
  const held = threadRecord({ id: "thread_local_9", remote_thread_id: "c0ffee-9", title: "Sent from here" });
  const page = await syncPage({ threads: [threadRecord(), held] });
  assert.equal(await page.fn.refreshProviderBackedThread(held, { force: true }), true);
  await page.emit("provider-import-status", {
    accepted: false, import_source: "provider_error", message: "The thread page did not expose importable rendered messages yet.",
    new_turn_count: 0, old_turn_count: 0, reason: "provider_import_failed", remote_thread_id: "c0ffee-9",
    service: "chatgpt", silent: false, status: "failed", thread_id: "thread_5b1f0c2d9e8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c",
  });
  assert.ok(!page.state().refreshingThreadIds.has("thread_local_9"));
  assert.equal(page.state().providerImportOutcomeByThread.get("thread_local_9").reason, "provider_import_failed");
  assert.equal(page.state().providerImportOutcomeByThread.get("thread_local_9").thread_id, "thread_local_9");
  assert.deepEqual(statusLine(page), { state: "error", text: "The thread page did not expose importable rendered messages yet." });
  assert.equal(page.fn.isSyncBackedOff("thread_local_9"), true);

  // Without a thread id, the same lookup.
  assert.equal(await page.fn.refreshProviderBackedThread(held, { force: true, silent: true }), true);
  await page.emit("provider-import-status", { service: "chatgpt", remote_thread_id: "c0ffee-9", status: "failed", message: null });
  assert.ok(!page.state().refreshingThreadIds.has("thread_local_9"));
  assert.equal(page.state().providerImportOutcomeByThread.get("thread_local_9").status, "failed");
});

test("what a visible outcome shows, and what a command error does", async () => {
  const cases = [
    [{ message: "Refreshed 4 turns from ChatGPT." }, "connected", "Refreshed 4 turns from ChatGPT."],
    [{ message: null, new_turn_count: 3 }, "connected", "Updated 3 turns locally."],
    [{ message: "", new_turn_count: 0, title: "Schema <i>review</i>" }, "connected", "Updated Schema <i>review</i> locally."],
    [{ message: null, new_turn_count: 0, title: null }, "connected", "Updated provider thread locally."],
    [{ status: "failed", accepted: false, reason: "provider_import_failed", message: null }, "error", "Provider import failed."],
  ];
  for (const [overrides, state, text] of cases) {
    const page = await syncPage({ threads: [threadRecord({ id: "thread_b", title: "Other" }), threadRecord()] });
    assert.equal(page.state().selectedThread.id, "thread_b");
    await importStatus(page, overrides);
    assert.deepEqual(statusLine(page), { state, text }, JSON.stringify(overrides));
    assert.equal(page.byId("provider-status-text").children.length, 0);
    if (state === "connected") assert.equal(page.state().selectedThread.id, "thread_a", "a visible import opens its thread");
    else assert.equal(page.state().selectedThread.id, "thread_b", "a failed one never does");
  }

  const refused = await syncPage({
    answers: { import_provider_thread: reject("Open and log into the ChatGPT provider window before importing.") },
  });
  {
    const turnLoads = refused.callsOf("list_turn_page_for_thread").length;
    assert.equal(await refused.fn.importSelectedProviderThread(), false);
    assert.deepEqual(statusLine(refused), { state: "error", text: "Open and log into the ChatGPT provider window before importing." });
    assert.equal(refused.byId("header-import-thread").textContent, "Import Thread");
    assert.equal(refused.byId("header-import-thread").disabled, false);
    assert.deepEqual(refused.state().providerImportOutcomeByThread.get("thread_a"),
      { status: "failed", accepted: false, message: "Open and log into the ChatGPT provider window before importing." });
    assert.equal(refused.state().refreshingThreadIds.size, 0);
    assert.equal(refused.state().syncTimeoutsByThread.size, 0);
    assert.equal(refused.callsOf("list_turn_page_for_thread").length, turnLoads + 1);
  }
});

test("a silent accepted import of the open thread confirms its send and unlocks the composer", async () => {
  const page = await sendPage();
  await submitComposer(page, "question");
  const attemptId = page.state().providerBridge.attemptId;
  await page.emit("provider-bridge-turn-streamed", {
    attempt_id: attemptId, is_final: true, service: "chatgpt", thread_id: "thread_a",
    turn: turnRecord({ id: "turn_reply", sync_state: "provider_pending" }),
  });
  page.state().pendingSendConfirmations.set("bridge_attempt_1_other", { threadId: "thread_b", startedAt: 0 });
  assert.equal(page.state().pendingSendConfirmations.has(attemptId), true);
  // An import that holds no reply after the message confirmed an earlier send: this one runs on.
  await importStatus(page, { silent: true });
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(page.state().providerBridge.attemptId, attemptId);
  page.store.turns.push(turnRecord({ id: "turn_reply", role: "assistant", sync_state: "provider_confirmed" }));
  await importStatus(page, { silent: true });
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(page.state().providerBridge, null);
  assert.equal(page.byId("composer-hint").textContent, "Reply confirmed in ChatGPT.");
  assert.deepEqual(statusLine(page), { state: "connected", text: "Reply confirmed in ChatGPT." });
  assert.equal(page.state().pendingSendConfirmations.has(attemptId), false);
  assert.equal(page.state().pendingSendConfirmations.has("bridge_attempt_1_other"), true, "another thread's stay");
  await page.clock.tick(46000);
  assert.deepEqual(page.callsOf("import_provider_thread"), [], "no confirmation import is left to run");

  // Without a send on record, the thread's due confirmations are dropped.
  page.state().pendingSendConfirmations.set("bridge_attempt_2_x", { threadId: "thread_a", startedAt: 0 });
  await importStatus(page, { silent: true });
  assert.equal(page.state().pendingSendConfirmations.has("bridge_attempt_2_x"), false);
  await importStatus(page, { silent: true, accepted: false, status: "deferred", reason: "deferred_send_in_flight" });
});

test("the health badge", async () => {
  const page = await syncPage({ turns: [turnRecord(), turnRecord({ id: "turn_2" })] });
  const badge = page.byId("composer-thread-state");
  assert.equal(badge.textContent, "2 turns synced");
  assert.equal(badge.className, "thread-state-badge imported");
  page.state().syncDiagnosticsByThread.set("thread_a", { accepted: true, newTurnCount: 7, oldTurnCount: 1 });
  page.fn.updateThreadHealthBadge();
  assert.equal(badge.textContent, "7 turns synced");
  page.state().syncDiagnosticsByThread.set("thread_a", { accepted: false, newTurnCount: 0, oldTurnCount: 0 });
  page.fn.updateThreadHealthBadge();
  assert.equal(badge.textContent, "2 turns preserved");
  page.state().currentTurns = [turnRecord({ id: "remote-placeholder-thread_a" })];
  page.state().syncDiagnosticsByThread.clear();
  page.state().selectedThread = { ...page.state().selectedThread, origin_kind: null };
  page.fn.updateThreadHealthBadge();
  assert.equal(badge.textContent, "Sync ready");
  assert.equal(badge.className, "thread-state-badge imported");
  page.state().selectedThread = null;
  page.fn.updateThreadHealthBadge();
  assert.ok(badge.classList.contains("hidden"));
});
