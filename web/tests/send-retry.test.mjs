// Stopping a send, and the guarded Retry of a failed message that never sends twice.
import { test } from "node:test";
import assert from "node:assert/strict";
import { reject, threadRecord, turnRecord } from "./harness.mjs";
import {
  hint, sendPage, sentAttemptIds, statusLine, statusReport, submitComposer,
} from "./send-fixture.mjs";

// A message stopped before it went out comes back with its turn taken back, never both back and
// standing in the transcript as sent; one that went out (or that the native side keeps because it
// may have) stays, and nothing comes back for a second send.
test("Stop before acceptance gives the typed text back and takes its turn back; after acceptance the box stays empty", async () => {
  const cases = [
    { name: "plain", text: "  my question\n", accepted: false },
    { name: "long", text: "x".repeat(6000), accepted: false },
    { name: "transition", text: "next", stash: true, accepted: false },
    { name: "accepted", text: "my question", accepted: true },
    // The provider had the message although no report said so yet: nothing to send again.
    { name: "gone out", text: "my question", accepted: false, stopAnswer: true },
    // The page had been cleared to press send: the native side keeps the turn.
    { name: "kept by the native side", text: "my question", accepted: false,
      withdraw: reject("That message may have reached the provider, so it stays in the chat.") },
  ];
  for (const c of cases) {
    const stopAnswer = c.name === "plain" ? reject("no provider page") : (c.stopAnswer === undefined ? false : c.stopAnswer);
    // An imported thread holds turns of its own (one without any is an incomplete import).
    // What the user sees each time the list is read after the Stop: the list is read once the
    // message is back, and by then the transcript no longer shows it as sent.
    const seen = [];
    let look = null;
    const page = await sendPage({ turns: [turnRecord({ id: "turn_earlier", created_at: 1 })], answers: { stop_provider_generation: stopAnswer,
      list_cached_threads: () => { if (look) seen.push(look()); return [threadRecord()]; },
      ...(c.withdraw ? { withdraw_unsent_turn: c.withdraw } : {}) } });
    const out = c.accepted || c.stopAnswer === true || Boolean(c.withdraw);
    if (c.stash) {
      page.state().pendingTransitionAttachments = [{ name: "recent_context.txt", mimeType: "text/plain", dataUrl: "data:," }];
    }
    page.state().pendingAttachments = [{ id: "attachment_1_a", name: "a.txt", mimeType: "text/plain", size: 6, dataUrl: "data:," }];
    await submitComposer(page, c.text);
    const { attemptId, localUserTurnId } = page.state().providerBridge;
    if (c.accepted) await statusReport(page, "accepted");
    look = () => ({ back: page.byId("composer-input").value !== "",
      shown: page.$$(`[data-turn-id="${localUserTurnId}"]`).length > 0 });
    const stopping = page.fn.stopProviderSend();
    assert.equal(hint(page), c.accepted ? "Stopping ChatGPT generation..." : "Stopping before ChatGPT accepts the prompt...", c.name);
    await page.fn.stopProviderSend();
    await stopping;
    await page.flush();
    assert.deepEqual(page.callsOf("stop_provider_generation").map((call) => call.args), [{ service: "chatgpt", attemptId }], c.name);
    const input = page.byId("composer-input");
    assert.equal(input.value, out ? "" : c.text, c.name);
    assert.equal(hint(page), out
      ? "Generation stopped. Sync the thread if ChatGPT saved a partial reply."
      : "Send stopped before ChatGPT accepted it. Edit and send when ready.", c.name);
    assert.equal(page.state().providerSendInFlight, false, c.name);
    assert.equal(page.state().stoppingProviderSend, false, c.name);
    assert.equal(input.disabled, false, c.name);
    assert.equal(page.byId("composer-attach").disabled, false, c.name);
    assert.equal(page.document.activeElement, input, c.name);
    // The files come back with the text: the turn that held them is gone.
    assert.deepEqual(page.state().pendingAttachments.map((item) => item.name), out ? [] : ["a.txt"],
      `${c.name}: the attachments`);
    assert.equal(page.store.turns.some((turn) => turn.id === localUserTurnId), out, `${c.name}: the turn`);
    assert.equal(page.$$(`[data-turn-id="${localUserTurnId}"]`).length, out ? 1 : 0, `${c.name}: the turn shown`);
    assert.ok(seen.every((at) => !(at.back && at.shown)), `${c.name}: back and still shown as sent`);
    if (!out) assert.ok(seen.some((at) => at.back), `${c.name}: the list read once the message was back`);
    assert.deepEqual(page.callsOf("withdraw_unsent_turn").map((call) => call.args),
      out && !c.withdraw ? [] : [{ threadId: "thread_a", turnId: localUserTurnId }], c.name);
    assert.equal(page.byId("composer-send").textContent, "↑");
    assert.equal(page.byId("composer-send").getAttribute("aria-label"), "Send message");
    assert.equal(page.state().providerBridgeWatchdog, null, c.name);
    const listed = page.callsOf("list_turn_page_for_thread").length;
    const hintAfter = hint(page);
    await page.clock.tick(60000);
    assert.equal(page.callsOf("list_turn_page_for_thread").length, listed, `${c.name}: the reply wait has ended`);
    assert.equal(hint(page), hintAfter, `${c.name}: no timer of the send is left`);
  }
  const idle = await sendPage();
  await idle.fn.stopProviderSend();
  assert.equal(idle.callsOf("stop_provider_generation").length, 0, "nothing to stop");
});

function failedTurn(overrides = {}) {
  const { text = "please resend", attachments = [], ...rest } = overrides;
  return turnRecord({
    id: "turn_failed",
    role: "user",
    sync_state: "provider_abandoned",
    attempt_id: "bridge_attempt_1_aaaaaa",
    content_raw_json: JSON.stringify({ attachments, attemptId: "bridge_attempt_1_aaaaaa", syncState: "provider_pending", text }),
    ...rest,
  });
}

async function retryPage({ outcome = { status: "done", accepted: true, message: "Updated" }, starts = true, answers = {}, thread } = {}) {
  const turn = failedTurn();
  const page = await sendPage({ turns: [turn], thread, answers: { ...answers } });
  page.state().failedTurnIds.add("turn_failed");
  page.refreshes = page.spy("refreshProviderBackedThread", async () => starts);
  page.waits = page.spy("waitForProviderRefreshResult", async () => outcome);
  return page;
}

test("Retry checks the provider, validates, sends the stored text and files, then supersedes", async () => {
  const attachments = [{ dataUrl: "data:image/png;base64,iVBO", mimeType: "image/png", name: "shot.png" }];
  const page = await retryPage();
  const turn = failedTurn({ text: "  please resend  ", attachments });
  const from = page.calls.length;
  await page.fn.retryFailedTurn(turn);
  await page.flush();

  assert.deepEqual(page.refreshes.map((args) => [args[0].id, args[1]]), [["thread_a", { force: true, silent: true, minIntervalMs: 0 }]]);
  assert.deepEqual(page.waits.map((args) => args[0]), ["thread_a"]);
  const sendPath = new Set(["list_cached_threads", "list_turn_page_for_thread", "validate_retry_turn",
    "append_provider_user_turn", "send_message_via_provider", "supersede_retry_turn"]);
  const commands = page.calls.slice(from).map((call) => call.cmd).filter((cmd) => sendPath.has(cmd));
  assert.deepEqual(commands, [
    "list_cached_threads", "list_turn_page_for_thread",
    "validate_retry_turn",
    "append_provider_user_turn", "list_cached_threads", "list_turn_page_for_thread",
    "send_message_via_provider",
    "supersede_retry_turn", "list_turn_page_for_thread",
  ]);
  assert.deepEqual(page.callsOf("validate_retry_turn")[0].args, { threadId: "thread_a", turnId: "turn_failed" });
  const append = page.callsOf("append_provider_user_turn")[0].args.input;
  assert.equal(append.plainText, "please resend");
  assert.deepEqual(append.attachments, [{ name: "shot.png", mimeType: "image/png", size: 26, dataUrl: "data:image/png;base64,iVBO" }]);
  assert.notEqual(append.attemptId, "bridge_attempt_1_aaaaaa", "a new attempt");
  assert.deepEqual(page.callsOf("supersede_retry_turn")[0].args, { originalTurnId: "turn_failed", replacementTurnId: "turn_user_1" });
  assert.equal(page.state().failedTurnIds.has("turn_failed"), false);
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(sentAttemptIds(page).length, 1);
  assert.equal(statusLine(page).text, "Checking the latest ChatGPT conversation before retrying...");
});

test("every refusal of a retry says so and sends nothing", async () => {
  const stale = "This Retry control is stale because newer conversation turns exist. Nothing was resent.";
  const cases = [
    { name: "no provider conversation", options: { starts: false }, text: "Orvanel could not start the required provider check. Nothing was retried." },
    { name: "import not accepted", options: { outcome: { status: "done", accepted: false, message: "Kept the existing local copy." } }, text: "Kept the existing local copy." },
    { name: "import failed without text", options: { outcome: { status: "failed", accepted: false } }, text: "Orvanel could not verify the current provider conversation. Nothing was retried." },
    { name: "stale control", options: { answers: { validate_retry_turn: reject(stale) } }, text: stale, dropsMark: true },
  ];
  for (const c of cases) {
    const page = await retryPage(c.options);
    await page.fn.retryFailedTurn(failedTurn());
    await page.flush();
    assert.equal(hint(page), c.text, c.name);
    assert.deepEqual(statusLine(page), { state: "error", text: c.text }, c.name);
    assert.equal(page.callsOf("append_provider_user_turn").length, 0, c.name);
    assert.equal(page.callsOf("send_message_via_provider").length, 0, c.name);
    assert.equal(page.state().failedTurnIds.has("turn_failed"), !c.dropsMark, c.name);
    if (c.dropsMark) assert.equal(page.callsOf("list_turn_page_for_thread").length, 3, "turns reloaded");
  }
  const quiet = [
    { name: "another thread", turn: failedTurn({ thread_id: "thread_b" }), text: "The selected conversation changed. Nothing was retried." },
    { name: "no content", turn: failedTurn({ text: "  " }), text: "That failed message has no content to retry." },
  ];
  for (const c of quiet) {
    const page = await retryPage();
    await page.fn.retryFailedTurn(c.turn);
    assert.equal(hint(page), c.text, c.name);
    assert.equal(page.refreshes.length, 0, c.name);
  }
  const busy = await retryPage();
  busy.state().providerSendInFlight = true;
  await busy.fn.retryFailedTurn(failedTurn());
  assert.equal(busy.refreshes.length, 0, "no retry while a send is in flight");
});

test("a failed supersede keeps the original turn's Retry; a failed store ends the retry quietly", async () => {
  const page = await retryPage({ answers: { supersede_retry_turn: reject("Retry replacement validation failed; the original message was preserved.") } });
  await page.fn.retryFailedTurn(failedTurn());
  await page.flush();
  assert.equal(page.state().failedTurnIds.has("turn_failed"), true);
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] preserved original retry turn:")));
  assert.equal(page.callsOf("send_message_via_provider").length, 1);

  const refused = await retryPage({ answers: { append_provider_user_turn: reject("database is locked") } });
  await refused.fn.retryFailedTurn(failedTurn());
  await refused.flush();
  assert.equal(refused.callsOf("send_message_via_provider").length, 0);
  assert.equal(refused.callsOf("supersede_retry_turn").length, 0);
  assert.equal(refused.state().failedTurnIds.has("turn_failed"), true);
  assert.equal(refused.state().providerSendInFlight, false);
  assert.deepEqual(refused.unhandled(), []);
});

test("no path sends the same attempt twice", async () => {
  const page = await retryPage({ thread: threadRecord() });
  await submitComposer(page, "one");
  await statusReport(page, "stalled_before_accept");
  await submitComposer(page, "two");
  await page.fn.stopProviderSend();
  await page.fn.retryFailedTurn(failedTurn());
  await page.flush();
  await statusReport(page, "failed", { message: "x" });
  await page.clock.tick(30000);
  await page.fn.retryFailedTurn(page.store.turns.find((turn) => turn.id === "turn_user_1"));
  await page.flush();
  const ids = sentAttemptIds(page);
  assert.equal(ids.length, 4);
  assert.equal(new Set(ids).size, ids.length);
  const stored = page.callsOf("append_provider_user_turn").map((call) => call.args.input.attemptId);
  assert.deepEqual(stored, ids, "each send stores its own turn under its own attempt first");
});

function retryControls(page, turnId) {
  return page.$$(`[data-turn-id="${turnId}"] .turn-retry`);
}

test("a stopped send ends as stopped: the status line says so, no later error or Retry, the partial reply is synced", async () => {
  const cases = [
    { name: "after acceptance", accepted: true, line: "Generation stopped in ChatGPT.", deadline: "stalled_after_accept" },
    { name: "before acceptance", accepted: false, line: "Send stopped before ChatGPT accepted it.", deadline: "stalled_before_accept" },
  ];
  for (const c of cases) {
    let failedIds = [];
    const page = await sendPage({ answers: { list_failed_turn_ids: () => failedIds } });
    const syncs = page.spy("refreshProviderBackedThread", async () => true);
    await submitComposer(page, "tell me a long story");
    const { attemptId, localUserTurnId } = page.state().providerBridge;
    if (c.accepted) await statusReport(page, "accepted");
    await page.fn.stopProviderSend();
    await page.flush();
    assert.deepEqual(statusLine(page), { state: "connected", text: c.line }, c.name);
    const hintAfterStop = hint(page);

    // The native watchdog still fails the attempt later; the stop stays a stop.
    await page.clock.tick(8000);
    assert.deepEqual(syncs.map(([thread, options]) => [thread.id, options]),
      [["thread_a", { force: true, silent: true, minIntervalMs: 0 }]], `${c.name}: synced for the partial reply`);
    await page.emit("provider-bridge-status", {
      thread_id: "thread_a", service: "chatgpt", status: c.deadline, attempt_id: attemptId,
      message: "The provider accepted this message, but Orvanel could not confirm a completed reply.",
    });
    await page.emit("provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: "failed", attempt_id: attemptId, message: "gave up" });
    await page.clock.tick(31000);
    assert.deepEqual(statusLine(page), { state: "connected", text: c.line }, `${c.name}: no red error later`);
    assert.equal(hint(page), hintAfterStop, c.name);
    assert.equal(page.state().failedTurnIds.has(localUserTurnId), false, c.name);
    failedIds = [localUserTurnId];
    await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
    assert.deepEqual(retryControls(page, localUserTurnId), [], `${c.name}: no Retry for a stopped message`);
  }

  // The native side's own word for a stopped attempt ends the send the same way.
  const page = await sendPage();
  await submitComposer(page, "question");
  await statusReport(page, "accepted");
  const { localUserTurnId } = page.state().providerBridge;
  await statusReport(page, "stopped");
  assert.equal(page.state().providerSendInFlight, false);
  assert.deepEqual(statusLine(page), { state: "connected", text: "Generation stopped in ChatGPT." });
  await statusReport(page, "stalled_after_accept", { attempt_id: page.callsOf("send_message_via_provider")[0].args.attemptId });
  assert.deepEqual(statusLine(page), { state: "connected", text: "Generation stopped in ChatGPT." });
  page.state().failedTurnIds.add(localUserTurnId);
  page.fn.renderVisibleTurns();
  assert.deepEqual(retryControls(page, localUserTurnId), []);
});

test("a refused Retry gives its control back with the reason", async () => {
  const page = await retryPage({ starts: false });
  await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
  page.click(retryControls(page, "turn_failed")[0]);
  assert.equal(retryControls(page, "turn_failed")[0].textContent, "Retrying…");
  await page.flush();
  const [button] = retryControls(page, "turn_failed");
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, "↻ Retry");
  const reason = "Orvanel could not start the required provider check. Nothing was retried.";
  assert.equal(button.title, reason);
  assert.equal(page.$('[data-turn-id="turn_failed"] .turn-retry-note').textContent, reason);
  // Pressed again, the reason goes until the new answer.
  page.click(button);
  assert.equal(page.refreshes.length, 2);
});

test("the first message of a New Chat is never offered a Retry that cannot run: it comes back to the composer", async () => {
  const fresh = threadRecord({ remote_thread_id: "local-chatgpt-1782900000000", origin_kind: "local", title: "New Chat" });
  const cases = [
    { name: "refused send", answers: { send_message_via_provider: reject("Could not start the ChatGPT send bridge: gone") }, report: null },
    { name: "stall before acceptance", answers: {}, report: "stalled_before_accept" },
  ];
  for (const c of cases) {
    let failedIds = [];
    const page = await sendPage({ thread: fresh, answers: { ...c.answers, list_failed_turn_ids: () => failedIds } });
    await submitComposer(page, "  my first question ");
    if (c.report) await statusReport(page, c.report);
    await page.flush();
    assert.equal(page.state().providerSendInFlight, false, c.name);
    assert.deepEqual(retryControls(page, "turn_user_1"), [], c.name);
    assert.equal(page.byId("composer-input").value, "  my first question ", c.name);
    assert.match(hint(page), /your message is back in the composer\.$/, c.name);
    // Back in the composer, it no longer stands in the transcript as sent.
    assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user"), [], `${c.name}: the turn is taken back`);
    assert.equal(page.$('[data-turn-id="turn_user_1"]'), null, c.name);
    await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
    assert.equal(page.$('[data-turn-id="turn_user_1"]'), null, `${c.name}: nor after a reload`);
    assert.equal(page.byId("composer-input").value, "  my first question ", `${c.name}: once`);
  }
});

test("a New Chat's message of files only that fails at its start comes back to the tray", async () => {
  const fresh = threadRecord({ remote_thread_id: "local-chatgpt-1782900000000", origin_kind: "local", title: "New Chat" });
  const { id: _id, ...file } = { id: "attachment_1_a", name: "notes.md", mimeType: "text/markdown", size: 30, dataUrl: "data:text/markdown;base64,IyBoaQ==" };
  for (const report of [null, "stalled_before_accept"]) {
    const answers = report ? {} : { send_message_via_provider: reject("Could not start the ChatGPT send bridge: gone") };
    const page = await sendPage({ thread: fresh, answers });
    page.state().pendingAttachments = [{ id: "attachment_1_a", ...file }];
    await submitComposer(page, "");
    if (report) await statusReport(page, report);
    await page.flush();
    const name = report || "refused send";
    assert.equal(page.state().providerSendInFlight, false, name);
    assert.deepEqual(retryControls(page, "turn_user_1"), [], name);
    assert.deepEqual(page.state().pendingAttachments.map(({ id: _given, ...item }) => item), [file], name);
    assert.equal(page.$$("#attachment-tray .attachment-chip").length, 1, name);
    assert.match(hint(page), /your message is back in the composer\.$/, name);
  }
});

// Orvanel ended before a send went out; at the next start its thread lists the message as
// failed. With a provider conversation it is offered for Retry; without one no Retry can run, so
// it goes back to the composer with its turn taken back, or (kept by the native side, which
// cannot rule out that it went) stays marked failed with nothing given back.
test("a message cut off by the end of Orvanel is offered at the next start: Retry, or back in the composer", async () => {
  const file = { name: "notes.md", mimeType: "text/markdown", dataUrl: "data:text/markdown;base64,IyBoaQ==" };
  const cutOff = (threadId) => turnRecord({ id: "turn_cut", thread_id: threadId, role: "user", attempt_id: "bridge_attempt_1_a",
    sync_state: "provider_abandoned", created_at: 5,
    content_raw_json: JSON.stringify({ attachments: [file], attemptId: "bridge_attempt_1_a", syncState: "provider_abandoned", text: "plan the trip" }) });
  const cases = [
    { name: "a provider thread", thread: threadRecord(), retry: true },
    { name: "a New Chat", thread: threadRecord({ remote_thread_id: "local-chatgpt-1", origin_kind: "local", title: "New Chat" }), back: true },
    { name: "a New Chat whose turn the native side keeps",
      thread: threadRecord({ remote_thread_id: "local-chatgpt-1", origin_kind: "local", title: "New Chat" }),
      withdraw: reject("That message may have reached the provider, so it stays in the chat.") },
  ];
  for (const c of cases) {
    const turns = [turnRecord({ id: "turn_first", thread_id: c.thread.id, created_at: 1 }),
      turnRecord({ id: "turn_answer", thread_id: c.thread.id, role: "assistant", created_at: 2 }), cutOff(c.thread.id)];
    let listed = ["turn_cut"];
    const page = await sendPage({ thread: c.thread, turns, answers: {
      list_failed_turn_ids: () => listed,
      ...(c.withdraw ? { withdraw_unsent_turn: c.withdraw } : {}),
    } });
    await page.flush(50);
    if (c.back) listed = [];
    const shown = page.$('[data-turn-id="turn_cut"]');
    assert.equal(retryControls(page, "turn_cut").length, c.retry ? 1 : 0, c.name);
    assert.equal(page.callsOf("withdraw_unsent_turn").length, c.retry ? 0 : 1, c.name);
    assert.equal(page.store.turns.some((turn) => turn.id === "turn_cut"), !c.back, `${c.name}: the turn`);
    assert.equal(shown === null, Boolean(c.back), `${c.name}: the turn shown`);
    if (!c.back && !c.retry) assert.ok(shown.classList.contains("turn-failed"), c.name);
    assert.equal(page.byId("composer-input").value, c.back ? "plan the trip" : "", c.name);
    assert.deepEqual(page.state().pendingAttachments.map((item) => item.name), c.back ? ["notes.md"] : [], c.name);
    if (c.back) {
      assert.equal(hint(page), "This message never went out, so it is back in the composer: send it again when ready.");
      // Opened again, nothing more comes back and nothing is taken.
      await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
      await page.flush(50);
      assert.equal(page.callsOf("withdraw_unsent_turn").length, 1, c.name);
    }
  }
});

// A Stop after the press on a page that ignored its click: the native side keeps the turn, since
// the message may be out. Once a sync found the provider never had it, the store lists the turn
// failed; a stopped message is no failure to retry, so it comes back to the composer instead,
// its turn taken back, and the user is told.
test("a stopped send the sync found never arrived comes back to the composer", async () => {
  let failedIds = [];
  let settled = false;
  const page = await sendPage({
    turns: [turnRecord({ id: "turn_earlier", created_at: 1 })],
    answers: {
      stop_provider_generation: true,
      list_failed_turn_ids: () => failedIds,
      withdraw_unsent_turn: (args) => {
        if (!settled) return reject("That message may have reached the provider, so it stays in the chat.");
        page.store.turns = page.store.turns.filter((turn) => turn.id !== args.turnId);
        return null;
      },
    },
  });
  await submitComposer(page, "Which floor is the cafe on?");
  const { localUserTurnId } = page.state().providerBridge;
  await page.fn.stopProviderSend();
  await page.flush();
  assert.equal(page.byId("composer-input").value, "");
  assert.equal(hint(page), "Generation stopped. Sync the thread if ChatGPT saved a partial reply.");

  settled = true;
  failedIds = [localUserTurnId];
  await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
  await page.flush();
  assert.equal(page.byId("composer-input").value, "Which floor is the cafe on?");
  assert.equal(hint(page), "This message never went out, so it is back in the composer: send it again when ready.");
  assert.equal(page.store.turns.some((turn) => turn.id === localUserTurnId), false);
  assert.equal(page.$$(`[data-turn-id="${localUserTurnId}"]`).length, 0);
  assert.deepEqual(retryControls(page, localUserTurnId), []);
});
