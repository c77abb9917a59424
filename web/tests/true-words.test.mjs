// Words and looks that say what is so: a thread is called synced only when it has a provider
// conversation, a provider's refusal reads in plain words, no Sign out stands under a session
// that is not known, the thinking bubble goes once the reply is being written, and the search
// results follow the dark theme.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, readStyleSheet, reject, threadRecord, turnRecord } from "./harness.mjs";
import { assistantTurn, sendPage, statusLine, statusReport, submitComposer } from "./send-fixture.mjs";

test("the header says which threads are synced", async () => {
  const threads = [
    threadRecord({ id: "synced", title: "Synced one" }),
    threadRecord({ id: "local", title: "A local note", remote_thread_id: "local-1", origin_kind: "local" }),
    threadRecord({ id: "fresh", title: "New Chat", remote_thread_id: "local-2", origin_kind: "local", last_updated: 5 }),
  ];
  const page = await openPage({ answers: { list_cached_threads: threads } });
  const cases = [["synced", "Synced conversation"], ["local", "Local conversation"], ["fresh", "Local conversation"]];
  for (const [id, label] of cases) {
    await page.fn.selectThreadById(id, { autoSync: false });
    await page.clock.tick(100);
    assert.equal(page.byId("thread-eyebrow").textContent, label, id);
  }
});

test("a provider's refusal reads in plain words, and no Sign out stands under an unknown session", async () => {
  const claude = threadRecord({ id: "thread_c", service: "claude", remote_thread_id: "cl-1" });
  const page = await openPage({ answers: { list_cached_threads: [threadRecord(), claude] } });
  const cases = [
    ["404 Not Found from /backend-api/conversations", "ChatGPT did not give its list of conversations (it answered 404 Not Found). Try again in a moment."],
    ["Provider refresh failed: 500 from /backend-api/conversation/abc", "Provider refresh failed: ChatGPT did not give this conversation (it answered 500). Try again in a moment."],
    ["Open or log into ChatGPT first.", "Open or log into ChatGPT first."],
  ];
  for (const [message, shown] of cases) {
    await page.emit("provider-index-status", { service: "chatgpt", status: "failed", message });
    assert.equal(page.byId("provider-status-text").textContent, shown, message);
    assert.doesNotMatch(page.byId("provider-status-text").textContent, /backend-api/);
  }

  page.fn.setProviderStatus("connected", "ChatGPT connected.");
  assert.ok(!page.byId("provider-sign-out").classList.contains("hidden"));
  // Switching to a tab whose session is not known says so, without a Sign out under it.
  page.click(page.$('[data-service="claude"]'));
  await page.clock.tick(100);
  assert.equal(page.byId("provider-status-text").textContent, "Open Claude to connect your session.");
  assert.ok(page.byId("provider-sign-out").classList.contains("hidden"));
});

test("the thinking bubble goes once the reply is being written", async () => {
  const page = await sendPage({ turns: [turnRecord()] });
  await submitComposer(page, "a question");
  await statusReport(page, "accepted");
  assert.equal(page.$$("[data-pending-assistant]").length, 1, "waiting for the reply");
  const attemptId = page.state().providerBridge.attemptId;
  await page.clock.tick(200);
  await page.emit("provider-bridge-turn-streamed", {
    attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a",
    turn: assistantTurn({ id: attemptId, content_raw_json: JSON.stringify({ text: "the start", streaming: true }) }),
  });
  await statusReport(page, "streaming");
  assert.ok(page.$(`[data-turn-id="${attemptId}"]`), "the partial reply shows");
  assert.equal(page.$$("[data-pending-assistant]").length, 0, "no dots under it");
  assert.equal(statusLine(page).text, "Receiving reply...");
});

test("the search results box follows the dark theme", async () => {
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()], search_threads: [{ thread_id: "thread_a", title: "Schema", snippet: "x", match_count: 1 }] } });
  const sheet = page.document.createElement("style");
  sheet.textContent = readStyleSheet();
  page.document.head.appendChild(sheet);
  page.click("thread-search-toggle");
  const input = page.byId("thread-search-all");
  input.value = "schema";
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
  await page.clock.tick(250);
  const style = (selector) => page.window.getComputedStyle(page.$(selector));
  const light = (color) => {
    const [r, g, b] = color.match(/\d+/g).map(Number);
    return (r + g + b) / 3 > 128;
  };
  assert.ok(!light(style("#thread-search-results").backgroundColor), style("#thread-search-results").backgroundColor);
  assert.ok(light(style(".thread-search-result").color), "its text is light on it");
});

test("a New Chat whose message never went out keeps its own name", async () => {
  const cases = [
    { name: "taken back", wentOut: false, renamed: [] },
    { name: "sent", wentOut: true, renamed: [{ threadId: "thread_a", title: "plan the week" }] },
  ];
  for (const c of cases) {
    const thread = threadRecord({ title: "New Chat", remote_thread_id: "local-1", origin_kind: "local" });
    const page = await sendPage({
      thread,
      answers: {
        rename_thread: (args) => ({ ...thread, title: args.title }),
        send_message_via_provider: (args, p) => {
          if (c.wentOut) return null;
          // The native side takes the unsent turn back and refuses.
          p.store.turns = p.store.turns.filter((turn) => turn.attempt_id !== args.attemptId);
          return reject("ChatGPT cannot be reached.");
        },
      },
    });
    await submitComposer(page, "plan the week");
    await page.clock.tick(100);
    assert.deepEqual(page.callsOf("rename_thread").map((call) => call.args), c.renamed, c.name);
  }
});

test("a New Chat sent offline keeps its own time in the list", async () => {
  // Storing the message moves the thread's time; taking it back unsent moves it back. The list
  // shows the time the store holds once the message is back in the composer.
  const thread = threadRecord({ title: "New Chat", remote_thread_id: "local-1", origin_kind: "local" });
  const made = thread.last_updated;
  const cases = [
    { name: "taken back by the native side", native: true },
    { name: "taken back by the page", native: false },
  ];
  for (const c of cases) {
    thread.last_updated = made;
    const page = await sendPage({
      thread,
      answers: {
        list_cached_threads: () => [{ ...thread }],
        append_provider_user_turn: (args, p) => {
          thread.last_updated = made + 3 * 3600000;
          const stored = turnRecord({ id: `turn_user_${p.store.nextUser}`, role: "user", attempt_id: args.input.attemptId,
            sync_state: "provider_pending", content_raw_json: JSON.stringify({ text: args.input.plainText }) });
          p.store.nextUser += 1;
          p.store.turns.push(stored);
          return stored;
        },
        send_message_via_provider: (args, p) => {
          if (c.native) {
            p.store.turns = p.store.turns.filter((turn) => turn.attempt_id !== args.attemptId);
            thread.last_updated = made;
          }
          return reject("ChatGPT cannot be reached.");
        },
        withdraw_unsent_turn: (args, p) => {
          p.store.turns = p.store.turns.filter((turn) => turn.id !== args.turnId);
          thread.last_updated = made;
          return null;
        },
      },
    });
    const meta = () => page.$('#thread-list [data-thread-id="thread_a"] .thread-item-meta').textContent;
    const before = meta();
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      await submitComposer(page, "plan the week");
      await page.clock.tick(2000);
      assert.equal(page.byId("composer-input").value, "plan the week", `${c.name}: the message is back`);
      assert.equal(meta(), before, `${c.name}, try ${attempt}`);
      page.byId("composer-input").value = "";
    }
  }
});

test("the sidebar and the header speak of a provider's session only by its answer, never by a page", async () => {
  const page = await openPage({ answers: { list_cached_threads: [], refresh_provider_threads: null } });
  const said = () => ({
    line: statusLine(page),
    item: page.$("#thread-list .thread-item .thread-item-meta").textContent,
    openProvider: !page.byId("header-open-provider").classList.contains("hidden"),
  });
  const toConnect = "Open the provider window to connect ChatGPT, or start a new chat.";
  assert.deepEqual(said(), { line: { state: undefined, text: "Open ChatGPT to connect your session." }, item: toConnect, openProvider: true });

  // The provider window goes to the provider's own host, its sign-in page there among them.
  for (const url of ["https://chatgpt.com/", "https://chatgpt.com/auth/login?next=%2F"]) {
    await page.emit("service-navigation", { service: "chatgpt", url });
    await page.clock.tick(700);
    assert.deepEqual(said(), { line: { state: undefined, text: "Open ChatGPT to connect your session." }, item: toConnect, openProvider: true }, url);
  }

  // The provider lists the user's conversations: none.
  await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 0, message: null });
  await page.flush();
  assert.deepEqual(said(), {
    line: { state: "connected", text: "Indexed 0 provider threads." },
    item: "ChatGPT lists no conversations of yours yet. Start a new chat.",
    openProvider: false,
  });
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  assert.deepEqual(said().line, { state: "connected", text: "ChatGPT connected." });
  assert.equal(said().openProvider, false);

  // Offline, the way to the window's Retry shows, and the line says where it is.
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  assert.deepEqual(said().line, { state: "error",
    text: "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there." });
  assert.equal(said().openProvider, true);
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  assert.deepEqual(said().line, { state: "loading", text: "Trying to reach ChatGPT..." });
  assert.equal(said().openProvider, true, "until the provider answers again");
});
