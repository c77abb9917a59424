// The inline editor under background work: Edit waits for the send to be taken on, and an open
// editor keeps the words typed into it, its focus and caret, through a reply streaming in, the
// send's own reloads and a sync that renames the thread's turns.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, turnRecord, START_TIME } from "./harness.mjs";
import { assistantTurn, sendPage, statusReport, submitComposer } from "./send-fixture.mjs";

function buttonsOf(page, turnId) {
  return page.$$(`[data-turn-id="${turnId}"] .turn-actions button`).map((button) => button.textContent);
}

function openEditor(page, turnId) {
  page.click(page.$$(`[data-turn-id="${turnId}"] .turn-actions button`).find((b) => b.textContent === "Edit"));
  return page.$(`[data-turn-id="${turnId}"] textarea.turn-edit-input`);
}

// Words typed at the end of the box, as the keyboard puts them there.
function type(page, input, words) {
  input.focus();
  input.value += words;
  input.setSelectionRange(input.value.length, input.value.length);
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
}

const older = () => [
  turnRecord({ id: "turn_q1", role: "user", text: "first question", provider_node_id: "node-q1", created_at: START_TIME - 9000 }),
  turnRecord({ id: "turn_a1", role: "assistant", text: "first answer", provider_node_id: "node-a1", created_at: START_TIME - 8000 }),
];

test("Edit is not offered on a message whose send is still being taken on", async () => {
  const held = deferred();
  const page = await sendPage({ turns: older() });
  // The send's reload of the thread shows the new turn; the lock comes after the remembered
  // selection is written, which is held here.
  page.spy("savePreference", () => held.promise);
  await submitComposer(page, "a new question");
  await page.clock.tick(100);
  assert.equal(page.state().providerSendInFlight, false, "the send does not hold the lock yet");
  assert.ok(page.$('[data-turn-id="turn_user_1"]'), "its turn is shown");
  assert.deepEqual(buttonsOf(page, "turn_user_1"), ["Copy"]);
  assert.deepEqual(buttonsOf(page, "turn_q1"), ["Copy"]);
  held.resolve(null);
  await page.clock.tick(100);
  assert.equal(page.state().providerSendInFlight, true);
  await statusReport(page, "done");
  assert.deepEqual(buttonsOf(page, "turn_user_1"), ["Copy", "Edit"], "offered once the send is over");
});

test("an open editor keeps its words through a streamed reply and a sync that renames its turn", async () => {
  const page = await sendPage({ turns: older() });
  const input = openEditor(page, "turn_q1");
  type(page, input, " and more");
  const caret = input.selectionStart;

  // A send from the composer meanwhile: its reloads, its streamed reply and its stored reply.
  await submitComposer(page, "second question");
  page.$('[data-turn-id="turn_q1"] textarea.turn-edit-input').focus();
  type(page, page.$('[data-turn-id="turn_q1"] textarea.turn-edit-input'), " typed");
  const attemptId = page.state().providerBridge.attemptId;
  for (const text of ["par", "partial rep", "partial reply"]) {
    await page.clock.tick(200);
    await page.emit("provider-bridge-turn-streamed", {
      attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a",
      turn: assistantTurn({ id: attemptId, content_raw_json: JSON.stringify({ text, streaming: true }) }),
    });
  }
  const reply = assistantTurn({ id: "turn_reply", text: "partial reply", provider_node_id: "node-a2", created_at: START_TIME + 5 });
  page.store.turns.push(reply);
  await page.emit("provider-bridge-turn-streamed", {
    attempt_id: attemptId, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: reply,
  });
  await statusReport(page, "stream_final", { message: "Reply saved locally." });
  let box = page.$('[data-turn-id="turn_q1"] textarea.turn-edit-input');
  assert.equal(box.value, "first question and more typed", "after the reply");
  assert.equal(page.document.activeElement, box, "the box keeps the focus");

  // The sync rewrites the thread: every turn under a new id, the provider's node ids kept.
  page.store.turns = [
    turnRecord({ id: "turn_Q1", role: "user", text: "first question", provider_node_id: "node-q1", created_at: START_TIME - 9000 }),
    turnRecord({ id: "turn_A1", role: "assistant", text: "first answer", provider_node_id: "node-a1", created_at: START_TIME - 8000 }),
    turnRecord({ id: "turn_Q2", role: "user", text: "second question", provider_node_id: "node-q2", created_at: START_TIME + 1 }),
    turnRecord({ id: "turn_A2", role: "assistant", text: "partial reply", provider_node_id: "node-a2", created_at: START_TIME + 5 }),
  ];
  await page.fn.reopenKeepingScroll("thread_a");
  await page.clock.tick(100);
  box = page.$('[data-turn-id="turn_Q1"] textarea.turn-edit-input');
  assert.ok(box, "the editor follows its message to the new id");
  assert.equal(box.value, "first question and more typed");
  assert.equal(page.document.activeElement, box);
  assert.ok(box.selectionStart >= caret);

  page.click(page.$$('[data-turn-id="turn_Q1"] .turn-edit-actions button').find((b) => b.textContent === "Save"));
  await page.flush();
  assert.deepEqual(page.callsOf("update_turn_text").map((call) => call.args), [
    { turnId: "turn_Q1", text: "first question and more typed" },
  ]);
  assert.equal(page.callsOf("edit_message_via_provider")[0].args.newText, "first question and more typed");
});

test("the editor of a message just sent follows it through its confirming sync", async () => {
  const page = await sendPage({ turns: older() });
  await submitComposer(page, "second question");
  const attemptId = page.state().providerBridge.attemptId;
  const reply = assistantTurn({ id: "turn_reply", text: "an answer", provider_node_id: "node-a2", created_at: START_TIME + 5 });
  page.store.turns.push(reply);
  await page.emit("provider-bridge-turn-streamed", { attempt_id: attemptId, is_final: true, service: "chatgpt", thread_id: "thread_a", turn: reply });
  await statusReport(page, "stream_final");
  const input = openEditor(page, "turn_user_1");
  type(page, input, " reworded");

  // The import gives the message the provider's id and drops the send's; the reply keeps its node.
  page.store.turns = [...older(),
    turnRecord({ id: "turn_imported_q2", role: "user", text: "second question", provider_node_id: "node-q2", created_at: START_TIME + 1 }),
    turnRecord({ id: "turn_imported_a2", role: "assistant", text: "an answer", provider_node_id: "node-a2", created_at: START_TIME + 5 }),
  ];
  await page.fn.reopenKeepingScroll("thread_a");
  await page.clock.tick(100);
  assert.equal(page.$('[data-turn-id="turn_imported_q2"] textarea.turn-edit-input').value, "second question reworded");

  // A sync that no longer has the message: the editor stays, with its words and a note, and
  // offers nothing to save over.
  page.store.turns = older();
  await page.fn.reopenKeepingScroll("thread_a");
  await page.clock.tick(100);
  const lost = page.$("article.turn-edit-lost");
  assert.ok(lost, "the editor stays open");
  assert.equal(lost.querySelector("textarea").value, "second question reworded");
  assert.match(lost.querySelector(".turn-edit-notice").textContent, /no longer in the thread/);
  assert.deepEqual(Array.from(lost.querySelectorAll(".turn-edit-actions button:not(.hidden)")).map((b) => b.textContent), ["Cancel"]);
  page.click(lost.querySelector(".turn-edit-actions button"));
  assert.equal(page.$("article.turn-edit-lost"), null, "Cancel closes it");
});
