// Stopping a send, and the guarded Retry of a failed message that never sends twice.
import { test } from "node:test";
import assert from "node:assert/strict";
import { reject, threadRecord, turnRecord } from "./harness.mjs";
import {
  hint, sendPage, sentAttemptIds, statusLine, statusReport, submitComposer,
} from "./send-fixture.mjs";

test("Stop before acceptance gives the typed text back; after acceptance the box stays empty", async () => {
  const cases = [
    { name: "plain", text: "  my question\n", accepted: false },
    { name: "long", text: "x".repeat(6000), accepted: false },
    { name: "transition", text: "next", stash: true, accepted: false },
    { name: "accepted", text: "my question", accepted: true },
  ];
  for (const c of cases) {
    const page = await sendPage({ answers: { stop_provider_generation: c.name === "plain" ? reject("no provider page") : null } });
    if (c.stash) {
      page.state().pendingTransitionAttachments = [{ name: "recent_context.txt", mimeType: "text/plain", dataUrl: "data:," }];
    }
    page.state().pendingAttachments = [{ id: "attachment_1_a", name: "a.txt", mimeType: "text/plain", size: 6, dataUrl: "data:," }];
    await submitComposer(page, c.text);
    const attemptId = page.state().providerBridge.attemptId;
    if (c.accepted) await statusReport(page, "accepted");
    const stopping = page.fn.stopProviderSend();
    assert.equal(hint(page), c.accepted ? "Stopping ChatGPT generation..." : "Stopping before ChatGPT accepts the prompt...", c.name);
    await page.fn.stopProviderSend();
    await stopping;
    await page.flush();
    assert.deepEqual(page.callsOf("stop_provider_generation").map((call) => call.args), [{ service: "chatgpt", attemptId }], c.name);
    const input = page.byId("composer-input");
    assert.equal(input.value, c.accepted ? "" : c.text, c.name);
    assert.equal(hint(page), c.accepted
      ? "Generation stopped. Sync the thread if ChatGPT saved a partial reply."
      : "Send stopped before ChatGPT accepted it. Edit and send when ready.", c.name);
    assert.equal(page.state().providerSendInFlight, false, c.name);
    assert.equal(page.state().stoppingProviderSend, false, c.name);
    assert.equal(input.disabled, false);
    assert.equal(page.byId("composer-attach").disabled, false);
    assert.equal(page.document.activeElement, input, c.name);
    assert.deepEqual(page.state().pendingAttachments, [], `${c.name}: the attachments are not put back`);
    assert.equal(page.byId("composer-send").textContent, "↑");
    assert.equal(page.byId("composer-send").getAttribute("aria-label"), "Send message");
    assert.equal(page.state().providerBridgeWatchdog, null, c.name);
    const listed = page.callsOf("list_turns_for_thread").length;
    const hintAfter = hint(page);
    await page.clock.tick(60000);
    assert.equal(page.callsOf("list_turns_for_thread").length, listed, `${c.name}: the reply wait has ended`);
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
