// A send belongs to its thread, not to the open view: its reports reach it whichever thread is
// open, its end unlocks every composer, another thread's composer neither sends nor stops it,
// and reports that come after its finish add nothing to the transcript.
import { test } from "node:test";
import assert from "node:assert/strict";
import { threadRecord, turnRecord, START_TIME } from "./harness.mjs";
import {
  assistantTurn, bubbleLabels, hint, sendPage, statusReport, submitComposer,
} from "./send-fixture.mjs";

const THREAD_B = threadRecord({ id: "thread_b", remote_thread_id: "c0ffee-2", title: "Budget" });

async function twoThreadPage(options = {}) {
  const page = await sendPage({
    threads: [threadRecord(), THREAD_B],
    turns: [
      turnRecord({ id: "turn_a0", role: "user", text: "earlier in A", sync_state: "provider_confirmed" }),
      turnRecord({ id: "turn_b0", thread_id: "thread_b", role: "user", text: "earlier in B", sync_state: "provider_confirmed" }),
    ],
    ...options,
  });
  return page;
}

async function openRow(page, threadId) {
  page.click(`#thread-list [data-thread-id="${threadId}"]`);
  await page.flush();
  await page.clock.tick(200);
}

function controls(page) {
  const send = page.byId("composer-send");
  return {
    input: page.byId("composer-input").disabled,
    attach: page.byId("composer-attach").disabled,
    send: send.disabled,
    label: send.textContent,
  };
}

const FREE = { input: false, attach: false, send: false, label: "↑" };

function storedReply(page, attemptId) {
  const reply = assistantTurn({
    id: "turn_reply_a", created_at: START_TIME + 500,
    content_raw_json: JSON.stringify({ attemptId, text: "the answer" }),
  });
  page.store.turns.push(reply);
  return reply;
}

test("reports of a send reach it while another thread is open; its end frees both composers", async () => {
  const page = await twoThreadPage();
  await submitComposer(page, "question in A");
  const attemptId = page.state().providerBridge.attemptId;
  await statusReport(page, "accepted");
  await openRow(page, "thread_b");

  assert.equal(page.state().selectedThread.id, "thread_b");
  assert.deepEqual(bubbleLabels(page), [], "no pending bubble in B");
  assert.deepEqual(controls(page), { input: false, attach: false, send: true, label: "↑" },
    "B may be written in, not sent from, and shows no Stop");
  assert.match(hint(page), /A reply is still coming in "Schema review"/);

  // Enter in B: nothing is sent, nothing is stopped, the draft stays.
  page.byId("composer-input").value = "draft in B";
  page.key("Enter", page.byId("composer-input"));
  await page.flush();
  assert.equal(page.callsOf("stop_provider_generation").length, 0);
  assert.equal(page.callsOf("append_provider_user_turn").length, 1);
  assert.equal(page.byId("composer-input").value, "draft in B");
  assert.equal(page.state().providerSendInFlight, true);
  // The refusal is said in the debug log: what an outside wait for "nothing was sent" waits for.
  assert.deepEqual(page.callsOf("debug_log").map((call) => call.args.message)
    .filter((message) => message.startsWith("[composer]")),
  ["[composer] not sent: a reply is still coming in another thread"]);
  await page.fn.stopProviderSend();
  assert.equal(page.callsOf("stop_provider_generation").length, 0, "no Stop of another thread's reply");

  // A's reply streams and finishes while B is open.
  await statusReport(page, "streaming");
  const reply = storedReply(page, attemptId);
  await page.emit("provider-bridge-turn-streamed", {
    thread_id: "thread_a", service: "chatgpt", attempt_id: attemptId, is_final: true, turn: reply,
  });
  await statusReport(page, "stream_final", { attempt_id: attemptId });
  await statusReport(page, "done", { attempt_id: attemptId });
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(page.state().providerBridge, null);
  assert.equal(page.state().selectedThread.id, "thread_b", "the send's end does not switch the view");
  assert.deepEqual(controls(page), FREE);
  assert.doesNotMatch(hint(page), /still coming|Confirming/);
  assert.equal(page.byId("composer-input").value, "draft in B");

  await openRow(page, "thread_a");
  assert.deepEqual(controls(page), FREE, "Stop is gone in A too");
  assert.deepEqual(bubbleLabels(page), []);
  assert.deepEqual(page.$$("#turn-list article.turn").map((turn) => turn.getAttribute("data-turn-id")).slice(-2),
    ["turn_user_1", "turn_reply_a"]);
  assert.deepEqual(page.unhandled(), []);
});

test("the reply wait, a stall and a failure's grace end a send whose thread is not open", async () => {
  const replyWait = await twoThreadPage();
  await submitComposer(replyWait, "question in A");
  await openRow(replyWait, "thread_b");
  storedReply(replyWait, replyWait.state().providerBridge.attemptId);
  await replyWait.clock.tick(700);
  assert.equal(replyWait.state().providerSendInFlight, false, "reply wait");
  assert.equal(replyWait.state().selectedThread.id, "thread_b");
  assert.deepEqual(controls(replyWait), FREE);

  const stall = await twoThreadPage();
  await submitComposer(stall, "question in A");
  const userTurn = stall.state().providerBridge.localUserTurnId;
  await openRow(stall, "thread_b");
  await statusReport(stall, "stalled_before_accept");
  assert.equal(stall.state().providerSendInFlight, false, "stall");
  assert.ok(stall.state().failedTurnIds.has(userTurn));
  assert.deepEqual(controls(stall), FREE);

  const grace = await twoThreadPage();
  await submitComposer(grace, "question in A");
  await openRow(grace, "thread_b");
  const hintInB = hint(grace);
  await statusReport(grace, "failed", { message: "Send failed" });
  assert.equal(hint(grace), hintInB, "A's texts stay out of B's hint");
  await grace.clock.tick(30000);
  assert.equal(grace.state().providerSendInFlight, false, "grace");
  assert.equal(grace.state().selectedThread.id, "thread_b");
  assert.deepEqual(controls(grace), FREE);
});

test("a report of the open thread without a send record there never ends another thread's send", async () => {
  const page = await twoThreadPage();
  await submitComposer(page, "question in A");
  const record = page.state().providerBridge;
  await openRow(page, "thread_b");
  for (const status of ["done", "stalled_after_accept", "needs_login", "stream_final"]) {
    await page.emit("provider-bridge-status", { thread_id: "thread_b", service: "chatgpt", status, message: null, attempt_id: null });
  }
  assert.equal(page.state().providerBridge, record);
  assert.equal(page.state().providerSendInFlight, true);
});

test("a partial reply that comes after the send's finish adds no second bubble", async () => {
  const page = await twoThreadPage();
  await submitComposer(page, "question in A");
  const attemptId = page.state().providerBridge.attemptId;
  const partial = (text) => page.emit("provider-bridge-turn-streamed", {
    thread_id: "thread_a", service: "chatgpt", attempt_id: attemptId, is_final: false,
    turn: assistantTurn({ id: attemptId, created_at: START_TIME + 400, content_raw_json: JSON.stringify({ streaming: true, text }) }),
  });
  await partial("the ans");
  const reply = storedReply(page, attemptId);
  await page.emit("provider-bridge-turn-streamed", {
    thread_id: "thread_a", service: "chatgpt", attempt_id: attemptId, is_final: true, turn: reply,
  });
  await page.clock.tick(200);
  await partial("the answer, late");
  await page.clock.tick(200);
  await partial("the answer, later still");
  const assistants = page.$$("#turn-list article.turn-assistant:not([data-pending-assistant])");
  assert.deepEqual(assistants.map((turn) => turn.getAttribute("data-turn-id")), ["turn_reply_a"]);
  assert.equal(page.state().currentTurns.filter((turn) => turn.id === attemptId).length, 0);
});

test("a send whose reply is in before its send command answers leaves the next Enter free", async () => {
  let answerFirstSend;
  const firstSend = new Promise((resolve) => { answerFirstSend = resolve; });
  let sends = 0;
  const page = await twoThreadPage({
    answers: { send_message_via_provider: () => (++sends === 1 ? firstSend : null) },
  });
  await submitComposer(page, "question in A");
  const attemptId = page.state().providerBridge.attemptId;
  await statusReport(page, "accepted");
  const reply = storedReply(page, attemptId);
  await page.emit("provider-bridge-turn-streamed", {
    thread_id: "thread_a", service: "chatgpt", attempt_id: attemptId, is_final: true, turn: reply,
  });
  await statusReport(page, "done", { attempt_id: attemptId });
  assert.equal(page.state().providerSendInFlight, false, "the reply ended the send");

  // The first send's command has still not answered when the user writes in B.
  await openRow(page, "thread_b");
  assert.deepEqual(controls(page), FREE);
  page.byId("composer-input").value = "question in B";
  page.key("Enter", page.byId("composer-input"));
  await page.flush();
  const stored = page.callsOf("append_provider_user_turn").map((call) => call.args.input.plainText);
  assert.deepEqual(stored, ["question in A", "question in B"], "the Enter in B was not swallowed");
  assert.equal(page.state().providerBridge.threadId, "thread_b");

  // The late answer of the first send ends nothing of the second.
  answerFirstSend(null);
  await page.flush();
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(page.state().providerBridge.threadId, "thread_b");
  assert.equal(page.callsOf("send_message_via_provider").length, 2);
  assert.deepEqual(page.unhandled(), []);
});
