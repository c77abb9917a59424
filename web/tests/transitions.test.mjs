// Session transitions: when a send moves a long thread to a fresh provider conversation, what the
// context files hold, how the departing conversation is filed into the thread's folder, what an
// abort leaves untouched, and the folder assignment of the new conversation after its reply.
import { test } from "node:test";
import assert from "node:assert/strict";
import { reject, threadRecord, turnRecord } from "./harness.mjs";
import { assistantTurn, dataUrlText, hint, sendPage, statusReport, submitComposer } from "./send-fixture.mjs";

const PLACEHOLDER = "local-chatgpt-1782907200000";
const GIVEN_BACK = "[sendMessage] send failed — transition attachments restored for retry";
const CONTEXT_FILES = ["conversation_history.txt", "recent_context.txt"];
const NOTICE_TEXT =
  "Starting a new session for faster responses. Your full conversation history is preserved locally.";

function storedTurns(count, { thread = "thread_a", text = (n, role) => `${role} says ${n}.` } = {}) {
  return Array.from({ length: count }, (_, index) => {
    const role = index % 2 === 0 ? "user" : "assistant";
    return turnRecord({ id: `turn_${index + 1}`, thread_id: thread, role, text: text(index + 1, role) });
  });
}

// A page whose open thread has `turns` stored and `committed` committed turns. The thread record
// is shared with the fake native side, so a reset shows in the next list.
async function transitionPage(options = {}) {
  const {
    thread: threadFields = {}, turns = storedTurns(45), committed = 45, memories = [],
    prefs = {}, answers = {}, folder = { success: true, workspace_id: "g-p-1", native_title: "Schema review" },
    others = [],
  } = options;
  const record = threadRecord(threadFields);
  const page = await sendPage({
    thread: record,
    turns,
    prefs: { eula_accepted_version: "1.0", session_turn_threshold: "10", ...prefs },
    answers: {
      list_cached_threads: () => [record, ...others],
      get_committed_turn_count: () => committed,
      list_memories: memories,
      get_workspace_id: null,
      // The folder script answers before the command that started it returns.
      run_workspace_assignment: async (args, p) => {
        if (folder) await p.emit("workspace-assignment-done", { thread_id: args.threadId, ...folder });
        return null;
      },
      run_claude_session_assignment: async (args, p) => {
        if (folder) await p.emit("workspace-assignment-done", { thread_id: args.threadId, ...folder });
        return null;
      },
      reset_thread_for_new_session: () => {
        record.remote_thread_id = PLACEHOLDER;
        record.origin_kind = "local";
        return PLACEHOLDER;
      },
      ...answers,
    },
  });
  page.record = record;
  return page;
}

// A transition adds many steps in front of the send; let all of them run.
async function submitAndSettle(page, text) {
  await submitComposer(page, text);
  await page.flush(100);
}

function logLines(page) {
  return page.callsOf("debug_log").map((call) => call.args.message);
}

function sent(page, index = 0) {
  return page.callsOf("send_message_via_provider")[index].args;
}

function pageFlags(page) {
  return page.callsOf("set_session_transition_active").map((call) => call.args.active);
}

function fileText(attachments, name) {
  const file = attachments.find((item) => item.name === name);
  return file ? dataUrlText(file.dataUrl) : null;
}

// Nothing of an aborted transition is left behind; the message goes to the old conversation.
function assertNothingChanged(page, label) {
  const state = page.state();
  const send = sent(page);
  assert.equal(send.message, "next step", label);
  assert.deepEqual(send.attachments, [], label);
  assert.equal(state.pendingTransitionAttachments, null, label);
  assert.equal(state.sessionTransitionBaseline.thread_a, undefined, label);
  assert.equal(state.pendingWorkspaceAssignments.size, 0, label);
  assert.equal(page.prefs.session_baseline_thread_a, undefined, label);
  assert.equal(page.prefs.pending_assignment_thread_a, undefined, label);
  assert.equal(page.record.remote_thread_id, "c0ffee-1", label);
  assert.ok(!pageFlags(page).includes(true), label);
}

test("the threshold counts committed turns since the last transition; bad settings mean 100", async () => {
  const cases = [
    { threshold: undefined, steps: [[99, false], [100, true], [150, false], [199, false], [200, true]] },
    { threshold: "0", steps: [[99, false], [100, true]] },
    { threshold: "-5", steps: [[99, false], [100, true]] },
    { threshold: "abc", steps: [[99, false], [100, true]] },
    { threshold: "", steps: [[99, false], [100, true]] },
    { threshold: "7", steps: [[6, false], [7, true], [13, false], [14, true]] },
  ];
  for (const c of cases) {
    let count = 0;
    const page = await transitionPage({
      prefs: { session_turn_threshold: c.threshold },
      answers: { get_committed_turn_count: () => count },
    });
    // The transition itself moves the baseline, as the real one does when it completes.
    const runs = page.spy("triggerSessionTransition", async (threadId, committed) => {
      page.state().sessionTransitionBaseline[threadId] = committed;
      return true;
    });
    for (const [value, expected] of c.steps) {
      count = value;
      assert.equal(await page.fn.checkSessionTransition("thread_a"), expected, `${c.threshold} at ${value}`);
    }
    assert.deepEqual(runs.map((args) => args[1]), c.steps.filter((step) => step[1]).map((step) => step[0]));
    const first = c.steps[1][0];
    assert.ok(logLines(page).includes(`[checkSessionTransition] rawCount=${first} baseline=0 effectiveCount=${first} ` +
      `threshold=${first} willTransition=true`), String(c.threshold));
  }
});

test("a failed count is logged and the send goes on normally", async () => {
  const page = await transitionPage({ answers: { get_committed_turn_count: reject("database is locked") } });
  await submitAndSettle(page, "next step");
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] session threshold check failed, proceeding normally")));
  assert.equal(page.callsOf("reset_thread_for_new_session").length, 0);
  assertNothingChanged(page, "count failed");
});

test("45 turns give a history of turns 1-15 and the recent context of 16-45; 20 give only the recent", async () => {
  for (const count of [45, 20]) {
    const page = await transitionPage({ turns: storedTurns(count), committed: count });
    const files = await page.fn.buildLocalSummary("thread_a");
    const recentFrom = Math.max(1, count - 29);
    const line = (n) => {
      const role = n % 2 === 1 ? "User" : "Assistant";
      return `[Turn ${n}] ${role}: ${role.toLowerCase()} says ${n}.`;
    };
    const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i)).join("\n\n");
    if (count === 45) {
      assert.deepEqual(files.map((file) => file.name), ["conversation_history.txt", "recent_context.txt"]);
      assert.equal(fileText(files, "conversation_history.txt"), range(1, 15));
    } else {
      assert.deepEqual(files.map((file) => file.name), ["recent_context.txt"]);
    }
    assert.equal(fileText(files, "recent_context.txt"), range(recentFrom, count));
    for (const file of files) {
      assert.equal(file.mimeType, "text/plain");
      assert.ok(file.dataUrl.startsWith("data:text/plain;base64,"));
    }
  }
});

test("assistant turns in the history keep two sentences; recent turns and user turns stay whole", async () => {
  const examples = [
    ["First. Second! Third?", "First.  Second!"],
    ["Intro line\nPoint one. Point two.", "Point one.  Point two."],
    ["No mark at all", "No mark at all"],
    ["Wait... what?! Really.", "Wait...  what?!"],
    ["...", "..."],
    ["", ""],
  ];
  const helpers = await page0();
  for (const [text, expected] of examples) assert.equal(helpers.fn.firstTwoSentences(text), expected, JSON.stringify(text));

  const long = "Käse ist gut. Zweiter Satz ✓. Dritter.";
  const turns = storedTurns(32, { text: (n, role) => (n <= 2 ? long : `${role} ${n}`) });
  const page = await transitionPage({ turns, committed: 32 });
  const files = await page.fn.buildLocalSummary("thread_a");
  assert.equal(fileText(files, "conversation_history.txt"),
    `[Turn 1] User: ${long}\n\n[Turn 2] Assistant: Käse ist gut.  Zweiter Satz ✓.`);
  assert.ok(fileText(files, "recent_context.txt").startsWith("[Turn 3] User: user 3\n\n[Turn 4] Assistant: assistant 4"));
});

// Pages are costly; the helpers that need no fresh page share one.
let helperPage = null;
async function page0() {
  if (!helperPage) helperPage = await transitionPage();
  return helperPage;
}

test("the history keeps the newest lines that fit 100000 characters and drops all older ones", async () => {
  const head = (n) => `[Turn ${n}] User: `.length;
  const cases = [
    // Turn 2 would pass the budget: it and the short turn 1 before it are dropped.
    { texts: ["short", "b".repeat(50000), "c".repeat(60000)], kept: [3] },
    // Exactly 100000 characters of lines still fit.
    { texts: ["short", "b".repeat(40000 - head(2)), "c".repeat(60000 - head(3))], kept: [2, 3] },
    { texts: ["short", "b".repeat(40001 - head(2)), "c".repeat(60000 - head(3))], kept: [3] },
  ];
  for (const c of cases) {
    const older = c.texts.map((text, index) => turnRecord({ id: `old_${index}`, role: "user", text }));
    const turns = older.concat(storedTurns(30).map((turn, index) => ({ ...turn, id: `recent_${index}` })));
    const page = await page0();
    page.store.turns = turns;
    const files = await page.fn.buildLocalSummary("thread_a");
    const lines = fileText(files, "conversation_history.txt").split("\n\n");
    assert.deepEqual(lines.map((line) => Number(line.match(/^\[Turn (\d+)\]/)[1])), c.kept);
    assert.ok(logLines(page).includes(`[buildLocalSummary] history attachment: ${c.kept.length} turns, ` +
      `${lines.join("\n\n").length} chars`));
  }
});

test("a first ChatGPT transition files the old conversation, resets the thread and sends the context", async () => {
  const cases = [
    { name: "inside the provider folder Research", project: "Research", adopt: "Research" },
    { name: "outside any folder", project: null, adopt: null },
  ];
  for (const c of cases) {
    const page = await transitionPage({
      thread: { project_name: c.project },
      memories: [
        { id: "m1", thread_id: "thread_a", category: "rules", label: " Plan ", content: "Ship it.", source_ms: 1 },
      ],
    });
    const before = page.calls.length;
    await submitAndSettle(page, "next step");
    const order = page.calls.slice(before).map((call) => call.cmd).filter((cmd) => [
      "get_committed_turn_count", "list_turns_for_thread", "list_memories", "get_workspace_id",
      "plugin:event|listen", "run_workspace_assignment", "reset_thread_for_new_session",
      "set_session_transition_active", "append_provider_user_turn", "send_message_via_provider",
    ].includes(cmd));
    assert.deepEqual(order.slice(0, 10), [
      "get_committed_turn_count", "list_turns_for_thread", "list_memories", "list_memories", "get_workspace_id",
      "plugin:event|listen", "run_workspace_assignment", "reset_thread_for_new_session",
      "set_session_transition_active", "append_provider_user_turn",
    ], c.name);
    assert.deepEqual(page.callsOf("run_workspace_assignment")[0].args, {
      workspaceName: "Schema review", conversationId: "c0ffee-1", threadId: "thread_a", adoptProjectName: c.adopt,
    }, c.name);
    const logs = logLines(page);
    assert.equal(logs.includes('[triggerSessionTransition] adopting native folder "Research"'), Boolean(c.adopt), c.name);
    assert.ok(logs.includes('[triggerSessionTransition] workspace assignment result: success=true gizmoId=g-p-1 nativeTitle="Schema review" conv=c0ffee-1'), c.name);
    assert.ok(logs.includes(`[triggerSessionTransition] thread reset, new_local_id=${PLACEHOLDER}`), c.name);
    assert.ok(logs.includes('[triggerSessionTransition] complete — 3 attachments stashed, folder="Schema review" gizmoId=g-p-1'), c.name);

    const send = sent(page);
    assert.deepEqual(send.attachments.map((item) => item.name),
      ["conversation_history.txt", "recent_context.txt", "project_memory.txt"], c.name);
    assert.ok(send.message.startsWith("The attached files (conversation_history.txt, recent_context.txt, project_memory.txt) contain context"), c.name);
    assert.ok(send.message.includes("```plan"), `${c.name}: a memory labelled plan asks for the plan`);
    assert.ok(send.message.endsWith("\n\nnext step"), c.name);
    assert.deepEqual(pageFlags(page), [true, false], c.name);
    assert.equal(page.callsOf("append_provider_user_turn")[0].args.input.plainText, "next step", c.name);
    assert.equal(page.state().selectedThread.remote_thread_id, PLACEHOLDER, c.name);
    assert.equal(hint(page), "Starting new session with context — sending through ChatGPT...", c.name);

    const state = page.state();
    assert.equal(state.pendingTransitionAttachments, null, "the send took the stash");
    assert.equal(state.sessionTransitionBaseline.thread_a, 45);
    assert.equal(page.prefs.session_baseline_thread_a, "45");
    assert.equal(page.prefs.pending_assignment_thread_a, "g-p-1");
    assert.deepEqual(state.pendingWorkspaceAssignments.get("thread_a"), { gizmoId: "g-p-1", name: "Schema review" });
  }
});

test("the notice shows for 5 s, fades, and is gone 450 ms later; a second one replaces it", async () => {
  const page = await page0();
  page.fn.showSessionTransitionNotice();
  await page.clock.tick(3000);
  page.fn.showSessionTransitionNotice();
  const notices = page.$$("#ov-session-transition-notice");
  assert.equal(notices.length, 1);
  assert.equal(notices[0].textContent, NOTICE_TEXT);
  await page.clock.tick(2500);
  assert.ok(page.byId("ov-session-transition-notice"), "the first notice's timers leave the second alone");
  await page.clock.tick(2500);
  assert.ok(page.byId("ov-session-transition-notice").classList.contains("is-fading"));
  await page.clock.tick(450);
  assert.equal(page.byId("ov-session-transition-notice"), null);
});

test("a later ChatGPT transition reuses the folder; a Claude one waits for its project", async () => {
  const chatgpt = await transitionPage({ answers: { get_workspace_id: "g-p-7" } });
  await submitAndSettle(chatgpt, "next step");
  assert.deepEqual(chatgpt.callsOf("assign_conversation_to_project")[0].args,
    { conversationId: "c0ffee-1", gizmoId: "g-p-7", threadId: "thread_a" });
  assert.equal(chatgpt.callsOf("run_workspace_assignment").length, 0);
  assert.ok(logLines(chatgpt).includes("[triggerSessionTransition] reusing existing folder gizmoId=g-p-7"));
  assert.equal(chatgpt.prefs.pending_assignment_thread_a, "g-p-7");

  const claude = await transitionPage({
    thread: { service: "claude", remote_thread_id: "5e1f-claude", title: "  " },
    prefs: { "localFirst:lastService": "claude" },
    folder: { success: true, workspace_id: "proj-uuid-1", native_title: null },
  });
  await submitAndSettle(claude, "next step");
  assert.deepEqual(claude.callsOf("run_claude_session_assignment")[0].args, {
    workspaceName: "Untitled", conversationId: "5e1f-claude", threadId: "thread_a", existingProjectUuid: null,
  });
  assert.ok(logLines(claude).includes("[triggerSessionTransition] claude project assignment: success=true project=proj-uuid-1 conv=5e1f-claude"));
  assert.equal(claude.prefs.pending_assignment_thread_a, "proj-uuid-1");
  assert.equal(sent(claude).attachments.length, 2);
});

test("no folder answer within 15 s aborts; so do a failed answer, a command error and a placeholder id", async () => {
  const page = await transitionPage({ folder: null });
  await submitAndSettle(page, "next step");
  await page.emit("workspace-assignment-done", { thread_id: "thread_other", success: true, workspace_id: "g-p-9" });
  await page.clock.tick(14999);
  assert.equal(page.callsOf("send_message_via_provider").length, 0, "still waiting for the folder");
  await page.clock.tick(1);
  assert.ok(logLines(page).includes("[triggerSessionTransition] ABORTING — folder creation failed, message will send to existing conversation"));
  assert.equal(page.callsOf("reset_thread_for_new_session").length, 0);
  assertNothingChanged(page, "time-out");
  await page.emit("workspace-assignment-done", { thread_id: "thread_a", success: true, workspace_id: "g-p-late" });
  assert.equal(page.prefs.pending_assignment_thread_a, undefined, "a late answer changes nothing");

  const cases = [
    { name: "answer says failed", folder: { success: false, workspace_id: "", native_title: null },
      line: "folder creation failed, message will send to existing conversation" },
    { name: "success without an id", folder: { success: true, workspace_id: "", native_title: "x" },
      line: "folder creation failed, message will send to existing conversation" },
    { name: "command error", answers: { run_workspace_assignment: reject("ChatGPT webview not found") },
      line: "run_workspace_assignment threw: ChatGPT webview not found" },
    { name: "existing folder refused", answers: { get_workspace_id: "g-p-7", assign_conversation_to_project: reject("ChatGPT webview not found") },
      line: "failed to assign to existing folder: ChatGPT webview not found" },
    { name: "placeholder remote id", thread: { remote_thread_id: "local-chatgpt-5" },
      line: "no real remote_thread_id to create folder from" },
    { name: "turns cannot be listed", listingFails: true,
      line: "the context files could not be built: database is locked" },
  ];
  for (const c of cases) {
    let failListing = false;
    const answers = { ...(c.answers || {}) };
    if (c.listingFails) {
      answers.list_turns_for_thread = (args, p) => {
        if (!failListing) return p.store.turns.slice();
        failListing = false;
        return reject("database is locked");
      };
    }
    const other = await transitionPage({ folder: c.folder, answers, thread: c.thread || {} });
    failListing = Boolean(c.listingFails);
    await submitAndSettle(other, "next step");
    assert.ok(logLines(other).includes(`[triggerSessionTransition] ABORTING — ${c.line}`), c.name);
    assert.equal(other.callsOf("reset_thread_for_new_session").length, 0, c.name);
    if (c.thread) {
      assert.equal(other.callsOf("get_workspace_id").length, 0, c.name);
      continue;
    }
    assertNothingChanged(other, c.name);
  }
});

// Before: a failed reset was only logged and the context files went to the old conversation,
// which already holds that history.
test("a failed reset ends the transition with nothing stashed and the page flag never set", async () => {
  const page = await transitionPage({ answers: { reset_thread_for_new_session: reject("database is locked") } });
  await submitAndSettle(page, "next step");
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] triggerSessionTransition: failed to reset thread")));
  assert.ok(logLines(page).includes("[triggerSessionTransition] ABORTING — the thread could not be reset for a new session"));
  assertNothingChanged(page, "reset failed");
  assert.deepEqual(pageFlags(page), []);
});

// Before: the stash was consumed by a send whose turn was never stored, while the thread already
// pointed at a fresh conversation, so the next send opened it without any context.
test("a refused user-turn store after the reset gives the context back to the next send", async () => {
  let refuse = true;
  const page = await transitionPage({
    answers: {
      append_provider_user_turn: (args, p) => {
        if (refuse) return reject("thread_id, role, and attempt_id are required");
        return turnRecord({ id: "turn_user_1", role: "user", attempt_id: args.input.attemptId });
      },
    },
  });
  await submitAndSettle(page, "next step");
  const state = page.state();
  assert.equal(page.byId("composer-input").value, "next step", "the typed message is back");
  assert.equal(page.callsOf("send_message_via_provider").length, 0);
  assert.deepEqual(state.pendingTransitionAttachments.map((item) => item.name),
    ["conversation_history.txt", "recent_context.txt"]);
  assert.deepEqual(pageFlags(page), [true, false]);

  refuse = false;
  page.byId("composer-input").value = "";
  await submitAndSettle(page, "next step");
  assert.equal(page.callsOf("reset_thread_for_new_session").length, 1, "no second transition");
  assert.deepEqual(pageFlags(page), [true, false, true, false], "the page flag is on again for the fresh conversation");
  assert.deepEqual(sent(page).attachments.map((item) => item.name), ["conversation_history.txt", "recent_context.txt"]);
  assert.ok(sent(page).message.startsWith("The attached files (conversation_history.txt, recent_context.txt)"));
  assert.equal(state.pendingTransitionAttachments, null);
});

test("the new conversation is filed after its reply; without a real id or on failure it stays pending", async () => {
  let assignFails = false;
  const page = await transitionPage({
    answers: { assign_conversation_to_project: () => (assignFails ? reject("ChatGPT webview not found") : null) },
  });
  await submitAndSettle(page, "next step");
  const assignments = () => page.callsOf("assign_conversation_to_project").map((call) => call.args);

  await page.fn.maybeTriggerWorkspaceAssignment("thread_a");
  assert.deepEqual(assignments(), []);
  assert.ok(logLines(page).includes("[workspace] maybeTriggerWorkspaceAssignment: no real remote_thread_id for thread thread_a, will retry on next done event"));
  assert.equal(page.prefs.pending_assignment_thread_a, "g-p-1");

  page.record.remote_thread_id = "new-conv-2";
  await page.fn.loadThreads();
  assignFails = true;
  await page.fn.maybeTriggerWorkspaceAssignment("thread_a");
  assert.ok(page.consoleLines.some((line) => line.text.startsWith("[Orvanel] workspace assignment failed — will retry on next done event")));
  assert.equal(page.prefs.pending_assignment_thread_a, "g-p-1");

  assignFails = false;
  await page.fn.maybeTriggerWorkspaceAssignment("thread_a");
  assert.deepEqual(assignments().at(-1), { conversationId: "new-conv-2", gizmoId: "g-p-1", threadId: "thread_a" });
  assert.equal(page.prefs.pending_assignment_thread_a, "");
  assert.equal(page.state().pendingWorkspaceAssignments.has("thread_a"), false);
  assert.ok(page.consoleLines.some((line) => line.text === "[Orvanel] workspace assignment fired for thread thread_a conversation new-conv-2"));
  assert.ok(page.byId("thread-workspace-row").classList.contains("hidden"));

  const count = assignments().length;
  await page.fn.maybeTriggerWorkspaceAssignment("thread_a");
  assert.equal(assignments().length, count, "done means done");
});

test("a pending assignment survives a restart through its preference", async () => {
  const prefs = { eula_accepted_version: "1.0", pending_assignment_thread_a: "g-p-1" };
  const chatgpt = await transitionPage({ prefs, thread: { remote_thread_id: "new-conv-2" } });
  await chatgpt.fn.maybeTriggerWorkspaceAssignment("thread_a");
  assert.deepEqual(chatgpt.callsOf("assign_conversation_to_project").map((call) => call.args),
    [{ conversationId: "new-conv-2", gizmoId: "g-p-1", threadId: "thread_a" }]);
  assert.equal(chatgpt.prefs.pending_assignment_thread_a, "");

  const cases = [
    { title: "Migration notes", rename: [{ remoteThreadId: "claude-new", newTitle: "Migration notes" }] },
    { title: "New Chat", rename: [] },
  ];
  for (const c of cases) {
    const claude = await transitionPage({
      prefs: { "localFirst:lastService": "claude", pending_assignment_thread_a: "proj-uuid-1" },
      thread: { service: "claude", remote_thread_id: "claude-new", title: c.title },
    });
    await claude.fn.maybeTriggerWorkspaceAssignment("thread_a");
    assert.deepEqual(claude.callsOf("run_claude_session_assignment").map((call) => call.args), [{
      workspaceName: c.title, conversationId: "claude-new", threadId: "thread_a", existingProjectUuid: "proj-uuid-1",
    }], c.title);
    assert.deepEqual(claude.callsOf("rename_claude_conversation").map((call) => call.args), c.rename, c.title);
    assert.equal(claude.prefs.pending_assignment_thread_a, "", c.title);
  }
});

// Before: the stash was one for the whole workspace, so a send on another thread after a failed
// transition send carried the first thread's history into its own conversation.
test("a stash given back waits for its own thread; another thread's send goes without it", async () => {
  const page = await transitionPage({
    others: [threadRecord({ id: "thread_b", remote_thread_id: "c0ffee-2", title: "Other" })],
    answers: {
      get_committed_turn_count: (args) => (args.threadId === "thread_a" ? 45 : 3),
      send_message_via_provider: (args) => (args.threadId === "thread_a" && args.attachments.length > 0 &&
        !args.message.endsWith("again") ? reject("Could not start the ChatGPT send bridge: <no page>") : null),
    },
  });
  await submitAndSettle(page, "next step");
  assert.equal(page.state().pendingTransitionThreadId, "thread_a");
  await page.fn.selectThreadById("thread_b", { autoSync: false });
  await submitAndSettle(page, "on another thread");
  assert.equal(sent(page, 1).threadId, "thread_b");
  assert.deepEqual(sent(page, 1).attachments, []);
  assert.equal(sent(page, 1).message, "on another thread");
  assert.deepEqual(page.state().pendingTransitionAttachments.map((item) => item.name),
    ["conversation_history.txt", "recent_context.txt"]);

  await page.emit("provider-bridge-status", {
    thread_id: "thread_b", service: "chatgpt", status: "done", message: null, attempt_id: sent(page, 1).attemptId,
  });
  await page.flush(50);
  assert.equal(page.state().providerSendInFlight, false);
  await page.fn.selectThreadById("thread_a", { autoSync: false });
  await submitAndSettle(page, "next step again");
  assert.equal(sent(page, 2).threadId, "thread_a");
  assert.deepEqual(sent(page, 2).attachments.map((item) => item.name), ["conversation_history.txt", "recent_context.txt"]);
  assert.equal(page.state().pendingTransitionAttachments, null);
});

// Before: only a refused send command gave the context back. A transition send that the provider
// never took up (stopped, stalled, failed, or waiting for a login) dropped it, and the next send
// opened the fresh conversation without the thread's history; no new transition came, since a
// thread on a placeholder id never transitions.
test("a transition send that ends before the provider takes it up gives the context to the next send", async () => {
  const endings = [
    { name: "stop before acceptance", end: (page) => page.fn.stopProviderSend() },
    { name: "stall before acceptance", end: (page) => statusReport(page, "stalled_before_accept") },
    { name: "prompt placed, then a stall", end: async (page) => {
      await statusReport(page, "prompt_ready");
      await statusReport(page, "stalled_before_accept");
    } },
    { name: "failed past its grace", end: async (page) => {
      await statusReport(page, "failed", { message: "ChatGPT did not answer." });
      assert.equal(page.state().providerSendInFlight, true, "the grace keeps the send up");
      assert.notEqual(page.state().providerBridge.transitionStash, null, "and the context on it");
      await page.clock.tick(30000);
    } },
    { name: "login request", end: (page) => statusReport(page, "needs_login", { message: "ChatGPT is opening. Log in if needed, then send again." }) },
  ];
  for (const c of endings) {
    const page = await transitionPage();
    await submitAndSettle(page, "next step");
    const state = page.state();
    assert.equal(state.pendingTransitionAttachments, null, `${c.name}: the send carries the context`);
    assert.deepEqual(state.providerBridge.transitionStash.attachments.map((item) => item.name), CONTEXT_FILES, c.name);
    await c.end(page);
    await page.flush(50);
    assert.equal(state.providerSendInFlight, false, c.name);
    assert.deepEqual(state.pendingTransitionAttachments.map((item) => item.name), CONTEXT_FILES, c.name);
    assert.equal(state.pendingTransitionThreadId, "thread_a", c.name);
    assert.equal(state.pendingTransitionPlanUpdate, false, c.name);
    assert.equal(logLines(page).filter((line) => line === GIVEN_BACK).length, 1, c.name);
    assert.equal(pageFlags(page).at(-1), false, `${c.name}: the page imports on its own again`);
    assert.equal(page.record.remote_thread_id, PLACEHOLDER, c.name);

    await submitAndSettle(page, "next step, again");
    assert.equal(page.callsOf("reset_thread_for_new_session").length, 1, `${c.name}: no second transition`);
    const again = sent(page, 1);
    assert.deepEqual(again.attachments.map((item) => item.name), CONTEXT_FILES, c.name);
    assert.deepEqual(again.attachments, sent(page, 0).attachments, `${c.name}: the same files`);
    assert.ok(again.message.startsWith("The attached files (conversation_history.txt, recent_context.txt) contain context"), c.name);
    assert.ok(again.message.endsWith("\n\nnext step, again"), c.name);
    assert.deepEqual(pageFlags(page).slice(-2), [true, false], `${c.name}: the flag is on again for the fresh conversation`);
    assert.equal(state.pendingTransitionAttachments, null, c.name);
    assert.deepEqual(page.unhandled(), [], c.name);
  }
});

test("once the provider has taken the transition send up, its context is not given back", async () => {
  const endings = [
    { name: "accepted, then stalled", end: async (page) => {
      await statusReport(page, "accepted");
      await statusReport(page, "stalled_after_accept");
    } },
    { name: "accepted, then done", end: async (page) => {
      await statusReport(page, "accepted");
      await statusReport(page, "done");
    } },
    { name: "accepted, failed past its grace, then stopped", end: async (page) => {
      await statusReport(page, "accepted");
      await statusReport(page, "failed");
      await page.clock.tick(30000);
      assert.equal(page.state().providerSendInFlight, true, "an accepted send stays in recovery");
      await page.fn.stopProviderSend();
    } },
    { name: "streaming without an accepted word, then stopped", end: async (page) => {
      await statusReport(page, "streaming");
      await page.fn.stopProviderSend();
    } },
    { name: "a streamed turn, then stopped", end: async (page) => {
      await page.emit("provider-bridge-turn-streamed", {
        thread_id: "thread_a", attempt_id: page.state().providerBridge.attemptId, is_final: false,
        turn: { id: "turn_reply", role: "assistant", text: "Partly" },
      });
      await page.fn.stopProviderSend();
    } },
    { name: "a reply stored, found by the reply wait", end: async (page) => {
      page.store.turns.push(assistantTurn());
      await page.clock.tick(600);
    } },
    { name: "a reply stored, then a stall before acceptance", end: async (page) => {
      page.store.turns.push(assistantTurn());
      await statusReport(page, "stalled_before_accept");
    } },
    { name: "a failure, then a reply stored within its grace", end: async (page) => {
      await statusReport(page, "failed");
      page.store.turns.push(assistantTurn());
      await page.clock.tick(30000);
    } },
    { name: "a silent import that took the reply over", end: (page) => {
      page.store.turns.push(assistantTurn());
      return page.emit("provider-import-status", {
        thread_id: "thread_a", service: "chatgpt", remote_thread_id: "new-conv-2", title: "Schema review",
        status: "done", message: "", silent: true, accepted: true, reason: "accepted",
      });
    } },
  ];
  for (const c of endings) {
    const page = await transitionPage();
    await submitAndSettle(page, "next step");
    await c.end(page);
    await page.flush(50);
    const state = page.state();
    assert.equal(state.providerSendInFlight, false, c.name);
    assert.equal(state.pendingTransitionAttachments, null, c.name);
    assert.ok(!logLines(page).includes(GIVEN_BACK), c.name);

    await submitAndSettle(page, "follow-up");
    const next = sent(page, 1);
    assert.deepEqual(next.attachments, [], c.name);
    assert.equal(next.message, "follow-up", c.name);
  }
});

// A Retry needs the thread's provider conversation, which a thread on its placeholder id does not
// have yet, so it is refused as before and leaves the context for the next send; once the thread
// has a conversation, a Retry is a send like any other and takes the context up. Before: that
// send carried the context files twice, once from the stash and once from the failed turn.
test("a Retry after a given-back context is refused on the placeholder; where it runs it carries the files", async () => {
  // A failed message on the placeholder goes back to the composer unless the native side keeps
  // its turn (it may have reached the provider); this one is kept.
  const page = await transitionPage({ answers: {
    withdraw_unsent_turn: reject("That message may have reached the provider, so it stays in the chat.") } });
  await submitAndSettle(page, "next step");
  await statusReport(page, "stalled_before_accept");
  await page.flush(50);
  const failed = page.store.turns.find((turn) => turn.id === "turn_user_1");
  assert.ok(page.state().failedTurnIds.has("turn_user_1"));

  await page.fn.retryFailedTurn(failed);
  await page.flush(50);
  assert.equal(hint(page), "Orvanel could not start the required provider check. Nothing was retried.");
  assert.equal(page.callsOf("send_message_via_provider").length, 1);
  assert.deepEqual(page.state().pendingTransitionAttachments.map((item) => item.name), CONTEXT_FILES);

  page.record.remote_thread_id = "new-conv-2";
  page.record.origin_kind = "imported";
  await page.fn.loadThreads();
  await page.fn.selectThreadById("thread_a", { autoSync: false });
  page.spy("refreshProviderBackedThread", async () => true);
  page.spy("waitForProviderRefreshResult", async () => ({ status: "done", accepted: true, message: "Updated" }));
  await page.fn.retryFailedTurn(failed);
  await page.flush(100);
  assert.equal(page.callsOf("send_message_via_provider").length, 2);
  assert.deepEqual(sent(page, 1).attachments.map((item) => item.name), CONTEXT_FILES);
  assert.deepEqual(page.callsOf("append_provider_user_turn")[1].args.input.attachments.map((item) => item.name),
    CONTEXT_FILES, "the new turn lists each file once");
  assert.ok(sent(page, 1).message.endsWith("\n\nnext step"));
  assert.equal(page.state().pendingTransitionAttachments, null);
});

// Before: the Claude edit's unlock timer ended whatever send was in flight when it fired. An edit
// whose lock a report had already ended left room for a send, and 2.5 s after the edit that
// send lost its record while the provider was still taking it, so its context came back for a
// second, duplicate delivery.
test("a Claude edit's unlock timer leaves a transition send started meanwhile alone", async () => {
  const page = await transitionPage({
    thread: { service: "claude", remote_thread_id: "5e1f-claude" },
    prefs: { "localFirst:lastService": "claude" },
    folder: { success: true, workspace_id: "proj-uuid-1", native_title: null },
    answers: { edit_message_via_provider: null, update_turn_text: null },
  });
  await page.fn.saveTurnEdit(page.store.turns[42], "reworded");
  await page.flush();
  assert.equal(page.state().providerSendInFlight, true, "the edit locks the composer");
  await statusReport(page, "needs_login", { service: "claude", message: "Claude is opening. Log in if needed, then send again." });
  await page.flush();
  assert.equal(page.state().providerSendInFlight, false, "a report ended the edit's lock early");

  await submitAndSettle(page, "next step");
  const record = page.state().providerBridge;
  assert.ok(record && record.transitionStash, "the transition send is in flight with its context");
  await page.clock.tick(2500);
  await page.flush(50);
  assert.equal(page.state().providerSendInFlight, true);
  assert.equal(page.state().providerBridge, record);
  assert.equal(page.state().pendingTransitionAttachments, null, "the context stays with the send");
  assert.ok(!logLines(page).includes(GIVEN_BACK));
});
