// The send sequence: what is stored, what is handed to the provider, and in which order; long
// messages, session-transition sends, the reply wait, and failures on the way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, reject, threadRecord } from "./harness.mjs";
import {
  ATTEMPT_ID, assistantTurn, bubbleLabels, dataUrlText, hint, sendPage, sentAttemptIds,
  statusLine, statusReport, submitComposer,
} from "./send-fixture.mjs";

const POINTER =
  "My message was too long for the chat box, so it is attached as full_message.txt. Please read that file now and treat its contents as this message, responding to it directly.";
const PREAMBLE_START = "The attached files (recent_context.txt, project_memory.txt) contain context from our prior conversation session. Please read them carefully before responding. ";
const PLAN =
  "Begin your reply with a fenced ```plan code block containing an updated project plan (sections: Decided / Done / Remaining) based on the attached context and this message. ";

const STASH = [
  { name: "recent_context.txt", mimeType: "text/plain", dataUrl: "data:text/plain;base64,cmVjZW50" },
  { name: "project_memory.txt", mimeType: "text/plain", dataUrl: "data:text/plain;base64,bWVtb3J5" },
];

// The send path's own commands, in order; opening a thread's other reads are left out.
const SEND_PATH_COMMANDS = new Set([
  "append_provider_user_turn", "list_cached_threads", "list_turn_page_for_thread", "send_message_via_provider",
  "validate_retry_turn", "supersede_retry_turn", "stop_provider_generation",
]);

function commandsAfterBoot(page, from) {
  return page.calls.slice(from).map((call) => call.cmd).filter((cmd) => SEND_PATH_COMMANDS.has(cmd));
}

test("a send stores the turn, shows it, then hands the message to the provider, in that order", async () => {
  const page = await sendPage();
  const bootCalls = page.calls.length;
  await submitComposer(page, "  Hello there \n");

  assert.deepEqual(commandsAfterBoot(page, bootCalls), [
    "append_provider_user_turn",
    "list_cached_threads",
    "list_turn_page_for_thread",
    "send_message_via_provider",
  ]);
  const append = page.callsOf("append_provider_user_turn")[0].args;
  const match = append.input.attemptId.match(ATTEMPT_ID);
  assert.ok(match, append.input.attemptId);
  assert.equal(Number(match[1]), page.clock.now);
  assert.deepEqual(append, {
    input: {
      threadId: "thread_a",
      service: "chatgpt",
      role: "user",
      plainText: "Hello there",
      attachments: [],
      attemptId: append.input.attemptId,
      syncState: "provider_pending",
    },
  });
  assert.deepEqual(page.callsOf("send_message_via_provider")[0].args, {
    threadId: "thread_a",
    service: "chatgpt",
    message: "Hello there",
    attachments: [],
    attemptId: append.input.attemptId,
    localUserTurnId: "turn_user_1",
  });

  const state = page.state();
  assert.equal(state.providerSendInFlight, true);
  assert.deepEqual({ ...state.providerBridge, attachments: undefined }, {
    threadId: "thread_a",
    service: "chatgpt",
    message: "Hello there",
    attachments: undefined,
    accepted: false,
    attemptId: append.input.attemptId,
    startedAt: page.clock.now,
    firstStreamRenderedAt: null,
    localUserTurnId: "turn_user_1",
    turnCountBeforeSend: 1, // the placeholder of an imported thread without turns
    typedText: "  Hello there \n",
    trayAttachments: [],
    providerBacked: true,
    transitionStash: null,
  });
  assert.equal(state.providerBridgeStatus, "sent");
  assert.equal(hint(page), "Sending through your logged-in ChatGPT session...");
  const send = page.byId("composer-send");
  assert.equal(send.textContent, "■");
  assert.equal(send.getAttribute("aria-label"), "Stop generating");
  assert.ok(send.classList.contains("is-stopping"));
  assert.equal(send.disabled, false);
  assert.equal(page.byId("composer-input").disabled, true);
  assert.equal(page.byId("composer-attach").disabled, true);
  assert.deepEqual(bubbleLabels(page), ["Waiting for ChatGPT"]);
  const bubble = page.$("#turn-list [data-pending-assistant]");
  assert.equal(bubble.className, "turn turn-assistant turn-pending");
  assert.equal(bubble.getAttribute("data-pending-assistant"), "true");
  assert.equal(bubble.querySelectorAll(".thinking-dots > span").length, 3);
  assert.equal(page.$("#turn-list").lastElementChild, bubble, "after the last rendered turn");
  assert.deepEqual(page.unhandled(), []);
});

test("a blank text with attachments sends the review line and stores an empty text", async () => {
  const page = await sendPage();
  const item = { id: "attachment_1_ab", name: "notes.md", mimeType: "text/markdown", size: 30, dataUrl: "data:text/markdown;base64,IyBoaQ==" };
  page.state().pendingAttachments = [{ ...item }];
  await submitComposer(page, "   ");
  const { id: _id, ...withoutId } = item;
  const append = page.callsOf("append_provider_user_turn")[0].args.input;
  assert.equal(append.plainText, "");
  assert.deepEqual(append.attachments, [withoutId]);
  const send = page.callsOf("send_message_via_provider")[0].args;
  assert.equal(send.message, "Please review the attached file.");
  assert.deepEqual(send.attachments, [withoutId]);
  assert.deepEqual(page.state().pendingAttachments, [], "the tray is emptied");
  assert.ok(page.byId("attachment-tray").classList.contains("hidden"));
});

test("5000 characters go into the chat box; 5001 go as full_message.txt, preamble included", async () => {
  const cases = [
    { name: "exactly 5000", text: "a".repeat(4998) + "é✓", attached: false },
    { name: "5001", text: "b".repeat(4999) + "é✓", attached: true },
    { name: "transition send over the limit", text: "c".repeat(4800), stash: true, plan: true, attached: true },
    { name: "transition send under the limit", text: "short question", stash: true, attached: false },
  ];
  for (const c of cases) {
    const page = await sendPage();
    if (c.stash) {
      page.state().pendingTransitionAttachments = STASH.map((item) => ({ ...item }));
      page.state().pendingTransitionPlanUpdate = Boolean(c.plan);
    }
    await submitComposer(page, c.text);
    const append = page.callsOf("append_provider_user_turn")[0].args.input;
    const send = page.callsOf("send_message_via_provider")[0].args;
    const providerText = c.stash ? PREAMBLE_START + (c.plan ? PLAN : "") + "\n\n" + c.text : c.text;
    assert.equal(append.plainText, c.text, `${c.name}: the stored turn keeps the typed text`);
    assert.deepEqual(append.attachments.map((item) => item.name), c.stash ? STASH.map((item) => item.name) : [],
      `${c.name}: the stored turn lists no full_message.txt`);
    const logs = page.callsOf("debug_log").map((call) => call.args.message);
    if (c.attached) {
      assert.equal(send.message, POINTER, c.name);
      const file = send.attachments[send.attachments.length - 1];
      assert.equal(file.name, "full_message.txt");
      assert.equal(file.mimeType, "text/plain");
      assert.ok(file.dataUrl.startsWith("data:text/plain;base64,"), c.name);
      assert.equal(dataUrlText(file.dataUrl), providerText, `${c.name}: the whole provider message is in the file`);
      assert.ok(logs.includes(`[sendMessage] long message (turn turn_user_1, ${providerText.length} chars) sent as full_message.txt attachment`), c.name);
    } else {
      assert.equal(send.message, providerText, c.name);
      assert.ok(!send.attachments.some((item) => item.name === "full_message.txt"), c.name);
    }
    if (c.stash) {
      assert.deepEqual(send.attachments.slice(0, 2), STASH, `${c.name}: the context files go first`);
      assert.ok(logs.includes("[sendMessage] transition send — 2 attachments, files: recent_context.txt, project_memory.txt"), c.name);
      assert.equal(hint(page), "Starting new session with context — sending through ChatGPT...");
      assert.deepEqual(page.callsOf("set_session_transition_active").map((call) => call.args), [{ active: false }]);
      assert.equal(page.state().pendingTransitionAttachments, null);
      assert.equal(page.state().pendingTransitionPlanUpdate, false);
    }
  }
});

test("a refused send marks the stored turn for Retry and gives a transition's context back", async () => {
  const page = await sendPage({
    answers: { send_message_via_provider: reject("Could not start the ChatGPT send bridge: <no page>") },
  });
  page.state().pendingTransitionAttachments = STASH.map((item) => ({ ...item }));
  await submitComposer(page, "next step");
  const state = page.state();
  assert.equal(hint(page), "Could not start the ChatGPT send bridge: <no page>");
  assert.equal(state.providerSendInFlight, false);
  assert.equal(state.providerBridge, null);
  assert.ok(state.failedTurnIds.has("turn_user_1"));
  assert.deepEqual(state.pendingTransitionAttachments.map((item) => item.name), STASH.map((item) => item.name));
  assert.deepEqual(page.callsOf("set_session_transition_active").map((call) => call.args), [{ active: false }]);
  assert.ok(page.callsOf("debug_log").some((call) =>
    call.args.message === "[sendMessage] send failed — transition attachments restored for retry"));
  assert.equal(page.byId("composer-input").value, "", "the message is stored; Retry resends it");
  assert.deepEqual(bubbleLabels(page), []);
  assert.equal(state.providerBridgeWatchdog, null, "the accept timer ends with the send");
  const listed = page.callsOf("list_turn_page_for_thread").length;
  await page.clock.tick(60000);
  assert.equal(page.callsOf("list_turn_page_for_thread").length, listed, "no reply wait runs");
  assert.equal(hint(page), "Could not start the ChatGPT send bridge: <no page>");
});

test("a send the sign-in page kept back gives the message to the composer, with no turn and no Retry", async () => {
  const signIn = "ChatGPT is opening. Log in if needed, then send again. Your message is back in the composer.";
  const page = await sendPage({
    answers: {
      // As the native side does: the never-sent turn is taken back and the send refused.
      send_message_via_provider: (args) => {
        page.store.turns = page.store.turns.filter((turn) => turn.id !== args.localUserTurnId);
        return reject(signIn);
      },
    },
  });
  await submitComposer(page, "hello there");
  await page.flush();
  const state = page.state();
  assert.equal(page.byId("composer-input").value, "hello there");
  assert.equal(hint(page), signIn);
  assert.equal(state.providerSendInFlight, false);
  assert.equal(state.failedTurnIds.size, 0);
  assert.equal(page.document.querySelectorAll("#turn-list article.turn-user").length, 0, "no phantom sent turn");
});

test("a context stash made while a send ran is not replaced by the failed send's own", async () => {
  const page = await sendPage({
    answers: {
      send_message_via_provider: (args, p) => {
        p.get("STATE").pendingTransitionAttachments = [{ name: "newer.txt", mimeType: "text/plain", dataUrl: "data:," }];
        return reject("Could not open the target ChatGPT thread: gone");
      },
    },
  });
  page.state().pendingTransitionAttachments = STASH.map((item) => ({ ...item }));
  await submitComposer(page, "next step");
  assert.deepEqual(page.state().pendingTransitionAttachments.map((item) => item.name), ["newer.txt"]);
  assert.equal(hint(page), "Could not open the target ChatGPT thread: gone");
});

// Before: the error escaped with the context files gone and the provider page left out of its
// own imports.
test("a failure after the turn was stored gives everything back and turns the page flag off", async () => {
  const page = await sendPage();
  const item = { id: "attachment_9_ff", name: "a.txt", mimeType: "text/plain", size: 22, dataUrl: "data:text/plain;base64,YQ==" };
  page.state().pendingAttachments = [{ ...item }];
  page.state().pendingTransitionAttachments = STASH.map((entry) => ({ ...entry }));
  page.state().pendingTransitionPlanUpdate = true;
  page.spy("selectThreadById", async () => {
    throw new Error("the transcript could not be drawn");
  });
  await submitComposer(page, "keep this");
  const state = page.state();
  assert.equal(page.callsOf("append_provider_user_turn").length, 1);
  assert.equal(page.callsOf("send_message_via_provider").length, 0);
  assert.equal(page.byId("composer-input").value, "keep this");
  assert.deepEqual(state.pendingAttachments.map((entry) => entry.id), [item.id]);
  assert.deepEqual(state.pendingTransitionAttachments.map((entry) => entry.name), STASH.map((entry) => entry.name));
  assert.equal(state.pendingTransitionPlanUpdate, true);
  assert.deepEqual(page.callsOf("set_session_transition_active").map((call) => call.args), [{ active: false }]);
  assert.equal(state.providerSendInFlight, false);
  assert.equal(hint(page), "the transcript could not be drawn");
  assert.ok(page.callsOf("debug_log").some((call) => call.args.message.startsWith("[sendMessage] THREW: ")));
});

// Before: the context files were dropped with the refused turn, although the thread may already
// point at a fresh conversation that needs them.
test("a refused store restores the composer and a transition's context; its page flag goes off", async () => {
  const page = await sendPage({ answers: { append_provider_user_turn: reject("thread_id, role, and attempt_id are required") } });
  page.state().pendingTransitionAttachments = STASH.map((entry) => ({ ...entry }));
  await submitComposer(page, "hello");
  assert.equal(page.byId("composer-input").value, "hello");
  assert.equal(hint(page), "thread_id, role, and attempt_id are required");
  assert.equal(page.callsOf("send_message_via_provider").length, 0);
  assert.deepEqual(page.callsOf("set_session_transition_active").map((call) => call.args), [{ active: false }]);
  assert.deepEqual(page.state().pendingTransitionAttachments.map((entry) => entry.name), STASH.map((entry) => entry.name),
    "nothing was sent; the context waits for the next send");
});

// Before: a rename that threw escaped the send after the turn was stored, so the composer got
// the text back and the user sent the same message again.
test("a default title is renamed from the text, a file name or a fixed word; a failed rename sends once", async () => {
  const cases = [
    { name: "typed text", text: "  Plan the migration ", tray: [], expect: "Plan the migration" },
    { name: "first attachment", text: " ", tray: [{ id: "attachment_1_a", name: "spec.pdf", mimeType: "application/pdf", size: 9, dataUrl: "data:," }], expect: "spec.pdf" },
    { name: "rename throws", text: "go on", tray: [], expect: "go on", throws: true },
    { name: "titled thread", text: "hi", tray: [], title: "Kept title", expect: null },
  ];
  for (const c of cases) {
    const page = await sendPage({ thread: threadRecord({ title: c.title || "New Chat" }) });
    const renames = page.spy("maybeAutoTitleThread", async (thread) => {
      if (c.throws) throw new Error("rename_thread failed");
      return thread;
    });
    page.state().pendingAttachments = c.tray.map((item) => ({ ...item }));
    await submitComposer(page, c.text);
    assert.deepEqual(renames.map((args) => args[1]), c.expect === null ? [] : [c.expect], c.name);
    if (c.expect !== null) assert.equal(renames[0][0].id, "thread_a");
    assert.equal(page.callsOf("append_provider_user_turn").length, 1, c.name);
    assert.equal(page.callsOf("send_message_via_provider").length, 1, c.name);
    assert.equal(page.byId("composer-input").value, "", `${c.name}: nothing comes back to send again`);
    assert.equal(page.state().providerSendInFlight, true, c.name);
    assert.ok(!page.callsOf("debug_log").some((call) => call.args.message.startsWith("[sendMessage] THREW")), c.name);
  }
});

test("one send at a time: a send in flight or being prepared refuses another", async () => {
  const store = deferred();
  let appendCalls = 0;
  const page = await sendPage({
    answers: {
      append_provider_user_turn: async (args) => {
        appendCalls += 1;
        await store.promise;
        return { id: "turn_user_1", thread_id: args.input.threadId, role: "user" };
      },
    },
  });
  const item = { id: "attachment_1_a", name: "a.txt", mimeType: "text/plain", size: 9, dataUrl: "data:," };
  page.state().pendingAttachments = [{ ...item }];
  await submitComposer(page, "first");
  // The tray is already emptied, but the box is typed into again while the turn is stored.
  await submitComposer(page, "second");
  assert.equal(page.byId("composer-input").value, "second", "a submit while preparing keeps the text");
  await page.fn.sendMessage("third");
  assert.equal(hint(page), "ChatGPT is still replying. Stop the current send before starting another.");
  store.resolve();
  await page.flush();
  assert.equal(appendCalls, 1);
  assert.equal(page.callsOf("send_message_via_provider").length, 1);
  await page.fn.sendMessage("fourth");
  assert.equal(hint(page), "ChatGPT is still replying. Stop the current send before starting another.");
  assert.equal(page.callsOf("append_provider_user_turn").length, 1);
  assert.equal(new Set(sentAttemptIds(page)).size, sentAttemptIds(page).length);
});

test("the reply wait unlocks on a settled reply, and after 190 s says it is still checking", async () => {
  const page = await sendPage();
  await submitComposer(page, "question");
  page.store.turns.push(assistantTurn({ content_raw_json: JSON.stringify({ text: "partial", streaming: true }) }));
  await page.clock.tick(600);
  assert.equal(page.state().providerSendInFlight, true, "a streaming reply is not the end");
  page.store.turns[page.store.turns.length - 1] = assistantTurn({ content_raw_json: JSON.stringify({ text: "done" }) });
  await page.clock.tick(600);
  assert.equal(page.state().providerSendInFlight, false);
  assert.equal(hint(page), "Reply received. Confirming ChatGPT sync...");
  assert.deepEqual(statusLine(page), { state: "connected", text: "Reply received. Confirming ChatGPT sync..." });
  const listed = page.callsOf("list_turn_page_for_thread").length;
  await page.clock.tick(6000);
  assert.equal(page.callsOf("list_turn_page_for_thread").length, listed, "the wait has ended");

  const slow = await sendPage();
  await submitComposer(slow, "question");
  await slow.clock.tick(189000);
  assert.notEqual(hint(slow), "Still waiting for ChatGPT. Running the final provider check...");
  await slow.clock.tick(1200);
  assert.equal(hint(slow), "Still waiting for ChatGPT. Running the final provider check...");
  assert.deepEqual(statusLine(slow), { state: "loading", text: "Still waiting for ChatGPT. Running the final provider check..." });
  assert.equal(slow.state().providerSendInFlight, true, "locked until a report or Stop");
  assert.deepEqual(bubbleLabels(slow), ["Checking ChatGPT"]);
  const polls = slow.callsOf("list_turn_page_for_thread").length;
  await slow.clock.tick(60000);
  assert.equal(slow.callsOf("list_turn_page_for_thread").length, polls);
});

test("a reply wait of an earlier send never ends a newer one", async () => {
  const page = await sendPage();
  await submitComposer(page, "first");
  // Stopped once it went out: its turn stays (one stopped before would be taken back).
  await statusReport(page, "accepted");
  await page.fn.stopProviderSend();
  page.store.turns.push(assistantTurn({ id: "turn_old_reply" }));
  await page.fn.loadSelectedThreadTurns();
  await submitComposer(page, "second");
  assert.equal(page.state().providerBridge.turnCountBeforeSend, 2);
  // The first send's wait counts from 0 and would take the old reply for this send's.
  await page.clock.tick(600);
  assert.equal(page.state().providerSendInFlight, true, hint(page));
  page.store.turns.push(assistantTurn({ id: "turn_new_reply" }));
  await page.clock.tick(600);
  assert.equal(page.state().providerSendInFlight, false);
});

test("the accept timer only changes the hint, 45 s after the send, while it is not accepted", async () => {
  const cases = [
    { word: null, expect: "Still waiting for ChatGPT to accept the prompt..." },
    { word: "navigating", expect: "Still opening the ChatGPT thread..." },
    { word: "accepted", expect: null },
  ];
  for (const c of cases) {
    const page = await sendPage();
    await submitComposer(page, "q");
    if (c.word) {
      const bridge = page.state().providerBridge;
      await page.emit("provider-bridge-status", { thread_id: "thread_a", service: "chatgpt", status: c.word, message: null, attempt_id: bridge.attemptId });
    }
    const before = hint(page);
    const line = statusLine(page);
    await page.clock.tick(44999);
    assert.equal(hint(page), before, String(c.word));
    await page.clock.tick(1);
    assert.equal(hint(page), c.expect === null ? before : c.expect, String(c.word));
    assert.deepEqual(statusLine(page), line, String(c.word));
    assert.equal(page.state().providerSendInFlight, true);
  }
});

test("a send that is not for the open thread or has nothing to send does nothing", async () => {
  const empty = await sendPage({ thread: threadRecord(), answers: { list_cached_threads: [] } });
  await empty.fn.sendMessage("hello");
  assert.equal(empty.callsOf("append_provider_user_turn").length, 0);
  const page = await sendPage();
  await page.fn.sendMessage("   ");
  assert.equal(page.callsOf("append_provider_user_turn").length, 0);
});

// A long thread: while a reply streams, the waits poll only its newest turns, never the whole
// listing; they still see the reply when it is stored.
test("the reply waits of a send in a long thread read only its newest turns", async () => {
  const turns = Array.from({ length: 400 }, (_, i) => assistantTurn({
    id: `turn_${i}`, role: i % 2 ? "assistant" : "user", sync_state: "provider_confirmed", created_at: i,
  }));
  const reads = (page, from) => {
    const during = page.calls.slice(from);
    assert.deepEqual(during.filter((call) => call.cmd === "list_turns_for_thread"), [], "no whole-thread listing");
    const pages = during.filter((call) => call.cmd === "list_turn_page_for_thread");
    assert.ok(pages.every((call) => call.args.limit <= 20), JSON.stringify(pages.map((call) => call.args)));
    return pages.length;
  };

  const page = await sendPage({ turns });
  let from = page.calls.length;
  await submitComposer(page, "question");
  page.store.turns.push(assistantTurn({ id: "turn_partial", content_raw_json: JSON.stringify({ text: "par", streaming: true }) }));
  await page.clock.tick(6000);
  assert.equal(page.state().providerSendInFlight, true, "a streaming reply is not the end");
  page.store.turns[page.store.turns.length - 1] = assistantTurn({ id: "turn_partial", content_raw_json: JSON.stringify({ text: "done" }) });
  await page.clock.tick(600);
  assert.equal(page.state().providerSendInFlight, false, "the stored reply ends the wait");
  assert.ok(reads(page, from) >= 10, "the wait polled");

  // A failure reported during the send looks for a stored reply after its grace period.
  const failed = await sendPage({ turns });
  from = failed.calls.length;
  await submitComposer(failed, "question");
  await statusReport(failed, "accepted");
  await statusReport(failed, "failed", { message: "lost the page" });
  failed.store.turns.push(assistantTurn({ id: "turn_reply_b", content_raw_json: JSON.stringify({ text: "done", streaming: true }) }));
  await failed.clock.tick(30000);
  assert.equal(failed.state().providerSendInFlight, false, hint(failed));
  assert.equal(hint(failed), "Reply saved locally.");
  reads(failed, from);
});

// Start-up found the store changed under what the page read first: the page starts again, but
// a message whose Enter came just before is sent first.
test("the start-up reload waits for a send being prepared and for its reply", async () => {
  const store = deferred();
  const page = await sendPage({
    answers: {
      append_provider_user_turn: async (args) => {
        await store.promise;
        return { id: "turn_user_1", thread_id: args.input.threadId, role: "user" };
      },
    },
  });
  let reloads = 0;
  await submitComposer(page, "typed in the first seconds");
  page.fn.reloadWhenIdle(() => { reloads += 1; });
  await page.clock.tick(2000);
  assert.equal(reloads, 0, "not while the turn is being stored");
  store.resolve();
  await page.flush();
  assert.equal(page.callsOf("send_message_via_provider").length, 1, "the message goes out");
  await page.clock.tick(2000);
  assert.equal(reloads, 0, "not while its reply comes");
  await statusReport(page, "done");
  await page.clock.tick(500);
  assert.equal(reloads, 1);
  page.fn.reloadWhenIdle(() => { reloads += 1; });
  await page.clock.tick(500);
  assert.equal(reloads, 1, "asked twice, it starts again once");
});
