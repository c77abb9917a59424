// What the workspace does with a send's reports: the status words, stale and foreign reports,
// stalls and failures with their grace period, completion, streamed turns, confirmation imports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, reject, threadRecord } from "./harness.mjs";
import {
  assistantTurn, bubbleLabels, hint, sendPage, statusLine, statusReport, submitComposer,
} from "./send-fixture.mjs";

async function sendingPage(options) {
  const page = await sendPage(options);
  await submitComposer(page, "question");
  return page;
}

test("each progress word sets the status line and the pending bubble", async () => {
  const table = [
    ["sent", "loading", "Sending through ChatGPT...", "Waiting for ChatGPT"],
    ["started", "loading", "Preparing ChatGPT provider session...", "Sending"],
    ["navigating", "loading", "Opening ChatGPT thread...", "Opening ChatGPT thread"],
    ["composer_found", "loading", "ChatGPT composer found...", "Sending"],
    ["attaching", "loading", "Uploading attachment to ChatGPT...", "Uploading attachment"],
    ["prompt_ready", "loading", "Prompt placed in ChatGPT...", "Waiting for ChatGPT"],
    ["recovering", "loading", "Checking ChatGPT send state...", "Checking ChatGPT"],
    ["accepted", "loading", "ChatGPT accepted the prompt. Waiting for the reply...", "Thinking"],
    ["streaming", "loading", "Receiving reply...", "Thinking"],
    ["thread_loading", null, null, "Sending"],
    ["stream_final", "connected", "Reply saved locally.", null],
    ["done", "connected", "ChatGPT connected.", null],
    ["needs_login", "error", "ChatGPT login required.", null],
    ["stalled_after_accept", "error", "The provider accepted this message, but the completed reply could not be confirmed.", null],
  ];
  for (const [word, state, text, bubble] of table) {
    const page = await sendingPage();
    const before = statusLine(page);
    await statusReport(page, word);
    const line = statusLine(page);
    if (state === null) assert.deepEqual(line, before, word);
    else assert.deepEqual(line, { state, text }, word);
    assert.deepEqual(bubbleLabels(page), bubble === null ? [] : [bubble], word);
    assert.equal(page.state().providerSendInFlight, bubble !== null, word);
  }
  const claude = await sendingPage({
    thread: threadRecord({ service: "claude", remote_thread_id: "cl-1" }),
    prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" },
  });
  await statusReport(claude, "accepted", { service: "claude" });
  assert.deepEqual(statusLine(claude), { state: "loading", text: "Claude accepted the prompt. Waiting for the reply..." });
  assert.deepEqual(bubbleLabels(claude), ["Thinking"]);
  await statusReport(claude, "recovering", { service: "claude" });
  assert.deepEqual(bubbleLabels(claude), ["Checking Claude"], "the bubble names the send's provider");
});

test("a report's own text goes into the hint and onto the status line, unchanged", async () => {
  const page = await sendingPage();
  await statusReport(page, "navigating", { message: "Opening the target ChatGPT thread... <b>" });
  assert.equal(hint(page), "Opening the target ChatGPT thread... <b>");
  assert.deepEqual(statusLine(page), { state: "loading", text: "Opening the target ChatGPT thread... <b>" });
  assert.equal(page.byId("composer-hint").children.length, 0);
  assert.equal(page.byId("provider-status-text").dataset.idle, "0");
  assert.ok(!page.byId("provider-sign-out").classList.contains("hidden") === false);
  await statusReport(page, "done", { message: "Reply saved locally from https://chatgpt.com/c/abc" });
  assert.ok(!page.byId("provider-sign-out").classList.contains("hidden"), "sign-out shows while connected");
  assert.ok(page.byId("header-open-provider").classList.contains("hidden"));
});

test("reports for another thread or an older attempt change nothing", async () => {
  const page = await sendingPage();
  const bridge = page.state().providerBridge;
  const reports = [
    { thread_id: "thread_other", status: "accepted", attempt_id: bridge.attemptId },
    { thread_id: "", status: "done", attempt_id: bridge.attemptId },
    { thread_id: "thread_a", status: "accepted", attempt_id: "bridge_attempt_1_old" },
    { thread_id: "thread_a", status: "done", attempt_id: "bridge_attempt_1_old" },
    { thread_id: "thread_a", status: "failed", attempt_id: "bridge_attempt_1_old", message: "old failure" },
    { thread_id: "thread_a", status: "stalled_before_accept", attempt_id: "bridge_attempt_1_old" },
  ];
  const hintBefore = hint(page);
  const lineBefore = statusLine(page);
  for (const report of reports) {
    await page.emit("provider-bridge-status", { service: "chatgpt", message: null, ...report });
  }
  await page.emit("provider-bridge-turn-streamed", {
    attempt_id: "bridge_attempt_1_old", is_final: true, service: "chatgpt", thread_id: "thread_a",
    turn: assistantTurn({ id: "turn_old" }),
  });
  const state = page.state();
  assert.equal(state.providerSendInFlight, true);
  assert.equal(state.providerBridge, bridge);
  assert.equal(bridge.accepted, false);
  assert.equal(state.providerBridgeStatus, "sent");
  assert.equal(hint(page), hintBefore);
  assert.deepEqual(statusLine(page), lineBefore);
  assert.equal(state.failedTurnIds.size, 0);
  assert.equal(state.lastFinalBridgeTurnByAttempt.size, 0);
  assert.equal(state.bridgeDiagnostics.length, 0);
});

test("a failed report soon after a completion, or with a stored reply, counts as saved", async () => {
  const page = await sendingPage();
  await statusReport(page, "accepted");
  const attemptId = page.state().providerBridge.attemptId;
  await statusReport(page, "done");
  assert.equal(page.state().providerSendInFlight, false);
  await page.clock.tick(10000);
  await page.emit("provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "failed", message: "Send failed", attempt_id: attemptId });
  assert.equal(hint(page), "Reply saved locally.");
  assert.deepEqual(statusLine(page), { state: "connected", text: "Reply saved locally." });
  assert.equal(page.state().failedTurnIds.size, 0);
  assert.equal(page.state().bridgeDiagnostics.at(-1).note, "provider bridge failure event");

  const stored = await sendingPage();
  stored.store.turns.push(assistantTurn());
  await statusReport(stored, "failed", { message: "Send failed" });
  assert.equal(stored.state().providerSendInFlight, false);
  assert.equal(hint(stored), "Reply saved locally.");

  const late = await sendingPage();
  await statusReport(late, "done");
  await late.clock.tick(30000);
  await late.emit("provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "failed", message: "Send failed", attempt_id: null });
  assert.equal(hint(late), "Send failed", "30 s later a failure shows");
  assert.deepEqual(statusLine(late), { state: "error", text: "Send failed" });
});

test("a failure before acceptance keeps the send up for 30 s, then saves or offers Retry", async () => {
  for (const replied of [true, false]) {
    const page = await sendingPage();
    const revealed = [];
    page.window.HTMLElement.prototype.scrollIntoView = function () { revealed.push(this.getAttribute("data-turn-id")); };
    await statusReport(page, "failed", { message: "ChatGPT did not accept the prompt." });
    assert.equal(page.state().providerSendInFlight, true, `${replied}`);
    assert.deepEqual(bubbleLabels(page), ["Waiting for ChatGPT"]);
    assert.equal(hint(page), "Still checking whether ChatGPT accepted the prompt...");
    assert.deepEqual(statusLine(page), { state: "loading", text: "Still checking whether ChatGPT accepted the prompt..." });
    await page.clock.tick(20000);
    // Still marked streaming, so the reply wait leaves it to the grace check.
    if (replied) page.store.turns.push(assistantTurn({ content_raw_json: JSON.stringify({ text: "x", streaming: true }) }));
    await page.clock.tick(9999);
    assert.equal(page.state().providerSendInFlight, true);
    await page.clock.tick(1);
    assert.equal(page.state().providerSendInFlight, false);
    if (replied) {
      assert.equal(hint(page), "Reply saved locally.");
      assert.deepEqual(statusLine(page), { state: "connected", text: "Reply saved locally." });
      assert.equal(page.state().failedTurnIds.size, 0);
    } else {
      assert.equal(hint(page), "ChatGPT did not accept the prompt.");
      assert.deepEqual(statusLine(page), { state: "error", text: "ChatGPT did not accept the prompt." });
      assert.deepEqual([...page.state().failedTurnIds], ["turn_user_1"]);
      // The failed message and its Retry are brought into view.
      assert.deepEqual(revealed, ["turn_user_1"]);
    }
    assert.deepEqual(bubbleLabels(page), []);
  }
});

test("a failure after acceptance stays in recovery until a report or Stop", async () => {
  const page = await sendingPage();
  await statusReport(page, "accepted");
  await statusReport(page, "failed", { message: "lost the reply" });
  assert.equal(hint(page), "ChatGPT accepted the prompt. Still checking for the reply...");
  assert.deepEqual(bubbleLabels(page), ["Thinking"]);
  await page.clock.tick(30000);
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(hint(page), "Still checking ChatGPT for the reply...");
  assert.deepEqual(statusLine(page), { state: "loading", text: "Still checking ChatGPT for the reply..." });
  assert.deepEqual(bubbleLabels(page), ["Checking ChatGPT"]);
  assert.equal(page.state().bridgeDiagnostics.at(-1).note, "kept provider bridge failure in recovery mode after grace period");
  await statusReport(page, "done");
  assert.equal(page.state().providerSendInFlight, false);

  // A grace period whose send has ended does nothing when it runs out.
  const ended = await sendingPage();
  await statusReport(ended, "failed", { message: "x" });
  await statusReport(ended, "stream_final");
  const after = hint(ended);
  await ended.clock.tick(30000);
  assert.equal(hint(ended), after);
  assert.equal(ended.state().failedTurnIds.size, 0);
});

test("stalls: before acceptance offers Retry unless a reply was stored; after acceptance never does", async () => {
  const plain = await sendingPage();
  await statusReport(plain, "stalled_before_accept");
  assert.equal(plain.state().providerSendInFlight, false);
  assert.equal(hint(plain), "The provider did not confirm this send. Your message is safe locally and can be retried.");
  assert.deepEqual(statusLine(plain), { state: "error", text: "The provider did not confirm this send. Your message is safe locally and can be retried." });
  assert.deepEqual([...plain.state().failedTurnIds], ["turn_user_1"]);
  assert.equal(plain.state().bridgeDiagnostics.at(-1).note, "provider bridge reached the acceptance deadline");

  const saved = await sendingPage();
  saved.store.turns.push(assistantTurn({ content_raw_json: JSON.stringify({ text: "x", streaming: true }) }));
  await statusReport(saved, "stalled_before_accept", { message: "stalled" });
  assert.equal(hint(saved), "Reply saved locally.");
  assert.equal(saved.state().failedTurnIds.size, 0);

  const after = await sendingPage();
  await statusReport(after, "accepted");
  await statusReport(after, "stalled_after_accept", {
    message: "The provider accepted this message, but Orvanel could not confirm a completed reply. Open the provider and sync before retrying to avoid a duplicate.",
  });
  assert.equal(after.state().providerSendInFlight, false);
  assert.equal(hint(after), "The provider accepted this message, but Orvanel could not confirm a completed reply. Open the provider and sync before retrying to avoid a duplicate.");
  assert.equal(after.state().failedTurnIds.size, 0);

  const login = await sendingPage();
  await statusReport(login, "needs_login", { message: "ChatGPT is opening. Log in if needed, then send again.", attempt_id: null });
  assert.equal(login.state().providerSendInFlight, false);
  assert.equal(hint(login), "ChatGPT is opening. Log in if needed, then send again.");
  assert.deepEqual(statusLine(login), { state: "error", text: "ChatGPT is opening. Log in if needed, then send again." });
  assert.equal(login.state().failedTurnIds.size, 0, "a login request is no failed message");
  assert.equal(login.state().bridgeDiagnostics.at(-1).note, "visible provider bridge failure");
});

test("a reply whose provider page went away frees the composer at once and is fetched by a sync", async () => {
  const page = await sendingPage();
  const refreshes = page.spy("refreshProviderBackedThread", async () => true);
  await statusReport(page, "accepted");
  await statusReport(page, "stalled_after_accept", {
    message: "The ChatGPT page reloaded while the reply was coming in. Syncing the thread for it...",
  });
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(hint(page), "The ChatGPT page reloaded while the reply was coming in. Syncing the thread for it...");
  await page.clock.tick(8000);
  assert.equal(refreshes.length, 1, "the thread is synced for the reply");
  assert.equal(page.state().failedTurnIds.size, 0, "never offered for a retry");
});

test("a confirmation sync that fails leaves hints and bubbles saying what is stored", async () => {
  const RELOADED = "The ChatGPT page reloaded while the reply was coming in. Syncing the thread for it...";
  const NOTHING_STORED = "ChatGPT could not be synced, so no reply is stored for this message. Sync the thread to try again.";
  const failedOutcome = (page) => page.emit("provider-import-status", {
    thread_id: "thread_a", service: "chatgpt", remote_thread_id: page.state().selectedThread.remote_thread_id,
    status: "failed", accepted: false, silent: true, reason: "not_found", message: "Conversation not found.",
  });
  // How the sync fails: its import refused at once, its outcome a failure, no outcome in time.
  const failures = [
    ["refused", { import_provider_thread: () => reject("ChatGPT will not serve this conversation.") }, async (page) => {
      await page.clock.tick(8000);
    }],
    ["failed outcome", { import_provider_thread: null }, async (page) => {
      await page.clock.tick(8000);
      await failedOutcome(page);
    }],
    ["timed out", { import_provider_thread: null }, async (page) => {
      await page.clock.tick(8000 + 90000);
    }],
  ];
  for (const [how, answers, failSync] of failures) {
    // The page reloaded mid-reply: a half reply was streamed, nothing stored.
    const page = await sendPage({ answers });
    await submitComposer(page, "question");
    const attemptId = page.state().providerBridge.attemptId;
    await statusReport(page, "accepted");
    await page.emit("provider-bridge-turn-streamed", {
      attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a",
      turn: assistantTurn({ id: attemptId, content_raw_json: JSON.stringify({ text: "half a rep", streaming: true }) }),
    });
    assert.equal(page.$$("#turn-list article.turn-assistant").length, 1, how);
    await statusReport(page, "stalled_after_accept", { message: RELOADED });
    assert.equal(hint(page), RELOADED, how);
    await failSync(page);
    await page.clock.tick(1000);
    assert.equal(hint(page), NOTHING_STORED, how);
    assert.deepEqual(page.$$("#turn-list article.turn-assistant").map((a) => a.textContent), [], how);

    // The reply was stored by its final; the sync to confirm it fails.
    const saved = await sendPage({ answers });
    await submitComposer(saved, "question");
    const savedAttempt = saved.state().providerBridge.attemptId;
    const reply = assistantTurn({ id: "turn_reply", content_raw_json: JSON.stringify({ text: "whole", attemptId: savedAttempt }) });
    saved.store.turns.push(reply);
    await saved.emit("provider-bridge-turn-streamed", { attempt_id: savedAttempt, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: reply });
    await statusReport(saved, "stream_final", { message: "Reply saved locally." });
    assert.equal(hint(saved), "Reply received. Confirming ChatGPT sync...", how);
    await failSync(saved);
    await saved.clock.tick(1000);
    assert.equal(hint(saved), "Reply saved locally. ChatGPT could not be synced to confirm it.", how);
    assert.equal(saved.$$("#turn-list article.turn-assistant").length, 1, how);
  }

  // A hint given while the sync was on its way is not overwritten.
  const answer = deferred();
  const later = await sendPage({ answers: { import_provider_thread: () => answer.promise } });
  await submitComposer(later, "question");
  await statusReport(later, "accepted");
  await statusReport(later, "stalled_after_accept", { message: RELOADED });
  await later.clock.tick(8000);
  assert.equal(later.callsOf("import_provider_thread").length, 1);
  later.byId("composer-hint").textContent = "Something newer.";
  answer.reject(new Error("ChatGPT will not serve this conversation."));
  await later.clock.tick(1000);
  assert.equal(hint(later), "Something newer.");
});

test("streamed turns: the first is timed, the final one schedules the confirmations once", async () => {
  const page = await sendingPage();
  const upserts = page.spy("upsertStreamedProviderTurn");
  const refreshes = page.spy("refreshProviderBackedThread", async () => true);
  const attemptId = page.state().providerBridge.attemptId;
  const partial = assistantTurn({ id: attemptId, content_raw_json: JSON.stringify({ text: "par", streaming: true }) });
  await page.clock.tick(250);
  await page.emit("provider-bridge-turn-streamed", { attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a", turn: partial });
  await page.clock.tick(100);
  await page.emit("provider-bridge-turn-streamed", { attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a", turn: partial });
  const timings = page.state().bridgeTimings;
  assert.equal(timings.length, 1);
  assert.equal(timings[0].message, "first_orvanel_stream_event +250ms");
  assert.equal(timings[0].note, "frontend stream render timing");
  assert.equal(timings[0].attemptId, attemptId);
  assert.equal(page.window.__orvanelBridgeTimings, timings);

  const final = assistantTurn({ id: "turn_reply" });
  await page.emit("provider-bridge-turn-streamed", { attempt_id: attemptId, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: final });
  await statusReport(page, "stream_final", { message: "Reply saved locally." });
  assert.deepEqual(upserts.map((args) => [args[0].id, args[1], args[2]]), [
    [attemptId, false, attemptId], [attemptId, false, attemptId], ["turn_reply", true, attemptId],
  ]);
  assert.equal(page.state().lastFinalBridgeTurnByAttempt.get(attemptId), page.clock.now);
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(hint(page), "Reply received. Confirming ChatGPT sync...");
  assert.deepEqual(page.state().pendingSendConfirmations.get(attemptId), { threadId: "thread_a", startedAt: page.clock.now });

  const started = page.clock.now;
  const at = [];
  for (const step of [7999, 1, 11999, 1, 24999, 1, 60000]) {
    await page.clock.tick(step);
    at.push(refreshes.length);
  }
  assert.deepEqual(at, [0, 1, 1, 2, 2, 3, 3], "at 8, 20 and 45 s, once each");
  assert.equal(page.clock.now - started, 105000);
  assert.deepEqual(refreshes[0][1], { force: true, silent: true, minIntervalMs: 0 });
  assert.equal(refreshes[0][0].id, "thread_a");
  assert.equal(page.state().pendingSendConfirmations.size, 0, "done after the last one");
});

test("confirmations run only for the open, provider-backed thread still awaiting them", async () => {
  const cases = [
    { name: "placeholder thread", thread: threadRecord({ remote_thread_id: "local-chatgpt-1" }), expect: 0 },
    { name: "thread switched", leave: true, expect: 0 },
    { name: "ended by an accepted silent import", drop: true, expect: 0 },
    { name: "refused to start", refuse: true, expect: 3, diagnostics: 3 },
  ];
  for (const c of cases) {
    const page = await sendingPage(c.thread ? { thread: c.thread } : {});
    const refreshes = page.spy("refreshProviderBackedThread", async () => !c.refuse);
    await statusReport(page, "stream_final");
    if (c.leave) page.state().selectedThread = threadRecord({ id: "thread_b" });
    if (c.drop) page.state().pendingSendConfirmations.clear();
    await page.clock.tick(46000);
    assert.equal(refreshes.length, c.expect, c.name);
    const notes = page.state().bridgeDiagnostics.filter((entry) => entry.note === "post-send confirmation refresh failed");
    assert.equal(notes.length, c.diagnostics || 0, c.name);
  }
});

test("done: reloads the list, runs the folder assignment, and re-selects unless the final turn is in", async () => {
  for (const finalFirst of [true, false]) {
    const page = await sendingPage();
    const assignments = page.spy("maybeTriggerWorkspaceAssignment", async () => {});
    const selects = page.spy("selectThreadById", async () => {});
    const attemptId = page.state().providerBridge.attemptId;
    if (finalFirst) {
      await page.emit("provider-bridge-turn-streamed", { attempt_id: attemptId, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: assistantTurn() });
    }
    const lists = page.callsOf("list_cached_threads").length;
    await statusReport(page, "done", { message: finalFirst ? null : "Reply saved locally from https://chatgpt.com/c/x" });
    assert.equal(page.state().providerSendInFlight, false);
    assert.equal(page.callsOf("list_cached_threads").length, lists + 1);
    assert.deepEqual(assignments, [["thread_a"]]);
    assert.equal(page.state().lastProviderSendCompletedByThread.get("thread_a"), page.clock.now);
    if (finalFirst) {
      assert.deepEqual(selects, []);
      assert.equal(hint(page), "Reply saved locally.");
      assert.deepEqual(statusLine(page), { state: "connected", text: "Reply saved locally." });
    } else {
      assert.deepEqual(selects, [["thread_a", { autoSync: false, scrollBehavior: "preserve", reload: true }]]);
      assert.equal(hint(page), "Reply saved locally from ChatGPT “Schema review”");
    }
  }
});

test("diagnostics and timings keep the newest 80 and 120; final turns are cut to the newest 20", async () => {
  const page = await sendingPage();
  const attemptId = page.state().providerBridge.attemptId;
  for (let i = 0; i < 130; i += 1) {
    await statusReport(page, "timing", { message: `t${i}` });
  }
  assert.equal(page.state().bridgeTimings.length, 120);
  assert.equal(page.state().bridgeTimings[0].message, "t10");
  assert.equal(page.state().bridgeTimings[0].note, "provider webview timing");
  assert.equal(page.state().bridgeTimings[0].providerBridgeElapsedMs, 0);
  for (let i = 0; i < 90; i += 1) page.fn.recordBridgeDiagnostic({ message: `d${i}` }, "n");
  const diagnostics = page.window.__orvanelBridgeDiagnostics;
  assert.equal(diagnostics.length, 80);
  assert.deepEqual(diagnostics[0], {
    at: new Date(page.clock.now).toISOString(),
    threadId: "thread_a",
    attemptId,
    status: "unknown",
    message: "d10",
    bridgeAccepted: false,
    bridgeStatus: "sent",
    providerSendInFlight: true,
    note: "n",
  });
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] bridge diagnostic")));

  const finals = page.state().lastFinalBridgeTurnByAttempt;
  for (let i = 0; i < 31; i += 1) {
    page.state().providerBridge.attemptId = `bridge_attempt_${i}_x`;
    await page.clock.tick(1);
    await page.emit("provider-bridge-turn-streamed", { attempt_id: `bridge_attempt_${i}_x`, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: assistantTurn() });
  }
  assert.equal(finals.size, 20);
  assert.ok(finals.has("bridge_attempt_30_x") && finals.has("bridge_attempt_11_x") && !finals.has("bridge_attempt_10_x"));
});
