// Editing a sent message beside the send path: no Edit while a send or edit runs, an edit's
// failure ends only its own lock and puts the earlier wording back, and a read-only thread
// offers neither Edit nor Retry.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, reject, threadRecord, turnRecord } from "./harness.mjs";
import { hint, sendPage, statusReport, submitComposer } from "./send-fixture.mjs";

function sentTurn(overrides = {}) {
  return turnRecord({ id: "turn_u", role: "user", text: "old words", sync_state: "provider_confirmed", ...overrides });
}

function actionsOf(page, turnId) {
  return page.$$(`[data-turn-id="${turnId}"] .turn-actions button`).map((button) => button.textContent);
}

function openEditor(page, turnId = "turn_u") {
  const edit = page.$$(`[data-turn-id="${turnId}"] .turn-actions button`).find((button) => button.textContent === "Edit");
  page.click(edit);
  return page.$(`[data-turn-id="${turnId}"] textarea.turn-edit-input`);
}

async function saveEditor(page, words) {
  page.$("textarea.turn-edit-input").value = words;
  page.click(page.$$(".turn-edit-actions button")[1]);
  await page.flush();
}

function shownText(page, turnId = "turn_u") {
  return page.$(`[data-turn-id="${turnId}"] .turn-content`).textContent.trim();
}

test("Edit is not offered while a send runs, and a Save that meets a send changes nothing", async () => {
  const page = await sendPage({ turns: [sentTurn()] });
  assert.deepEqual(actionsOf(page, "turn_u"), ["Copy", "Edit"]);
  await submitComposer(page, "a new question");
  assert.equal(page.state().providerSendInFlight, true);
  assert.deepEqual(actionsOf(page, "turn_u"), ["Copy"], "no Edit on the earlier turn");
  assert.deepEqual(actionsOf(page, "turn_user_1"), ["Copy"], "nor on the one being sent");

  await page.fn.saveTurnEdit(page.store.turns[0], "changed words");
  assert.equal(page.callsOf("update_turn_text").length, 0);
  assert.equal(page.callsOf("edit_message_via_provider").length, 0);
  assert.equal(hint(page), "A reply is still coming in. Save the edit once it is in.");

  await statusReport(page, "done");
  assert.deepEqual(actionsOf(page, "turn_u"), ["Copy", "Edit"], "Edit comes back when the send ends");
});

test("an edit's failure ends only its own lock, never a send started since", async () => {
  const answer = deferred();
  const page = await sendPage({ turns: [sentTurn()], answers: { edit_message_via_provider: () => answer.promise } });
  openEditor(page);
  await saveEditor(page, "new words");
  assert.equal(page.state().providerSendInFlight, true, "the edit holds the composer");
  await page.fn.stopProviderSend();
  assert.equal(page.state().providerSendInFlight, false);
  await submitComposer(page, "a question meanwhile");
  const record = page.state().providerBridge;
  assert.ok(record);

  answer.reject("Could not start the edit");
  await page.flush();
  assert.equal(page.state().providerBridge, record, "the send keeps its record");
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(page.byId("composer-send").textContent, "■");
  await submitComposer(page, "a second question");
  assert.equal(page.callsOf("send_message_via_provider").length, 1, "no second send goes out");
});

test("a provider edit that fails puts the earlier wording back in the store and the transcript", async () => {
  const cases = [
    { name: "refused command", answer: reject("ChatGPT webview not found"), reports: [], reason: "ChatGPT webview not found" },
    {
      name: "failure report",
      answer: null,
      reports: [{ message: "Could not find the edit control in ChatGPT.", ok: false, thread_id: "thread_a" }],
      reason: "Could not find the edit control in ChatGPT.",
    },
  ];
  for (const c of cases) {
    const page = await sendPage({ turns: [sentTurn()], answers: { edit_message_via_provider: c.answer } });
    openEditor(page);
    await saveEditor(page, "new words");
    for (const report of c.reports) await page.emit("edit-status", report);
    await page.flush();
    assert.deepEqual(page.callsOf("update_turn_text").map((call) => call.args), [
      { turnId: "turn_u", text: "new words" },
      { turnId: "turn_u", text: "old words" },
    ], c.name);
    assert.equal(JSON.parse(page.store.turns[0].content_raw_json).text, "old words", c.name);
    assert.equal(shownText(page), "old words", c.name);
    assert.equal(hint(page), `Edit failed: ${c.reason} Your message keeps its earlier wording.`, c.name);
    assert.equal(page.state().providerSendInFlight, false, c.name);
    assert.equal(page.byId("composer-input").disabled, false, c.name);
  }

  // Once the provider took the edit, a later failure report leaves the new wording.
  const taken = await sendPage({ turns: [sentTurn()] });
  openEditor(taken);
  await saveEditor(taken, "new words");
  await taken.emit("edit-status", { message: "edit submitted", ok: true, thread_id: "thread_a" });
  await taken.emit("edit-status", { message: "Edit error: detached", ok: false, thread_id: "thread_a" });
  assert.deepEqual(taken.callsOf("update_turn_text").map((call) => call.args.text), ["new words"]);
  assert.equal(shownText(taken), "new words");
});

test("a read-only thread offers neither Edit nor Retry, and stays read-only when a send ends", async () => {
  const dead = threadRecord({ id: "thread_dead", remote_thread_id: "c0ffee-9", title: "Gone", is_deleted: 1, last_updated: 1 });
  const page = await sendPage({
    threads: [threadRecord(), dead],
    turns: [sentTurn({ id: "turn_dead_u", thread_id: "thread_dead", sync_state: "provider_abandoned" })],
    answers: { list_failed_turn_ids: (args) => (args.threadId === "thread_dead" ? ["turn_dead_u"] : []) },
  });
  await submitComposer(page, "question in A");
  await page.fn.selectThreadById("thread_dead", { autoSync: false });
  await page.flush();
  assert.deepEqual(actionsOf(page, "turn_dead_u"), ["Copy"]);
  await statusReport(page, "done");
  assert.deepEqual(actionsOf(page, "turn_dead_u"), ["Copy"], "nothing offered after the send either");
  assert.ok(page.$('[data-turn-id="turn_dead_u"]').classList.contains("turn-failed"));
  assert.equal(page.byId("composer-input").disabled, true, "the send's end leaves the thread read-only");
  assert.equal(page.byId("composer-send").disabled, true);
  assert.equal(page.byId("composer-attach").disabled, true);
  assert.ok(page.byId("dead-thread-banner"));
});

test("an edit saved over a listing a sync has since renamed goes to the message's current turn", async () => {
  // Imported turns carry the provider's message id in their raw record, as the import writes it.
  const imported = (role, id, text, node) => turnRecord({
    id, role, sync_state: "provider_confirmed", content_raw_json: JSON.stringify({ source: "provider", sourceNodeId: node, text }),
  });
  const reply = (id, node) => imported("assistant", id, "an answer", node);
  const cases = [
    {
      name: "renamed, same provider message",
      shown: [imported("user", "turn_old", "old words", "u-node"), reply("reply_old", "a-node")],
      stored: [imported("user", "turn_new", "old words", "u-node"), reply("reply_new", "a-node")],
      turnId: "turn_new", nodeId: "u-node",
    },
    {
      // The page's own send, known by its attempt; the sync's copy by the provider's ids, its
      // reply the one the send stored.
      name: "a sent message the sync confirmed",
      shown: [sentTurn({ id: "turn_old", content_raw_json: JSON.stringify({ text: "old words", attemptId: "bridge_attempt_1_ab" }) }),
        turnRecord({ id: "reply_old", role: "assistant", content_raw_json: JSON.stringify({ attemptId: "bridge_attempt_1_ab", sourceNodeId: "a-node", text: "an answer" }) })],
      stored: [imported("user", "turn_new", "old words", "u-node"), reply("reply_new", "a-node")],
      turnId: "turn_new", nodeId: "u-node",
    },
    {
      name: "the message is gone",
      shown: [imported("user", "turn_old", "old words", "u-node")],
      stored: [imported("user", "turn_other", "other words", "u-other")],
      turnId: null,
    },
  ];
  for (const c of cases) {
    const page = await sendPage({ turns: c.shown });
    openEditor(page, "turn_old");
    // The sync's rebuild lands in the store; the listing shown is not read again yet.
    page.store.turns.splice(0, page.store.turns.length, ...c.stored);
    await saveEditor(page, "new words");
    const stored = page.callsOf("update_turn_text").map((call) => call.args);
    const edits = page.callsOf("edit_message_via_provider").map((call) => call.args);
    if (c.turnId === null) {
      assert.deepEqual(stored, [], c.name);
      assert.deepEqual(edits, [], c.name);
      assert.equal(hint(page), "This message is no longer in the thread, so nothing was changed.", c.name);
      assert.equal(page.$("textarea.turn-edit-input").value, "new words", `${c.name}: the words are kept`);
      continue;
    }
    assert.deepEqual(stored, [{ turnId: c.turnId, text: "new words" }], c.name);
    assert.equal(edits.length, 1, c.name);
    assert.equal(edits[0].messageNodeId, c.nodeId, c.name);
    assert.equal(edits[0].oldText, "old words", c.name);
  }
});
