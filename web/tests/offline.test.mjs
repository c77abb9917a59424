// Offline: a provider whose page could not be loaded is never shown as connected, every control
// that waits on it ends within a bounded time, and a send that cannot go out says so once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { reject, threadRecord, turnRecord } from "./harness.mjs";
import { hint, sendPage, statusLine, statusReport, submitComposer } from "./send-fixture.mjs";

const UNREACHABLE = "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there.";

async function offlinePage(options) {
  const page = await sendPage(options);
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  return page;
}

test("the status line says the provider cannot be reached until it answers again", async () => {
  const chatgpt = threadRecord();
  const page = await offlinePage({ thread: chatgpt, turns: [turnRecord()],
    threads: [chatgpt, threadRecord({ id: "thread_c", service: "claude", remote_thread_id: "cl-1" })] });
  const shows = (what) => {
    assert.deepEqual(statusLine(page), { state: "error", text: UNREACHABLE }, what);
    assert.ok(page.byId("provider-sign-out").classList.contains("hidden"), `${what}: no Sign out`);
    assert.ok(!page.byId("header-open-provider").classList.contains("hidden"), `${what}: a way to the retry`);
  };
  shows("the failed load");
  // What the error page's own listing says, and opening the window, change nothing of that.
  await page.emit("provider-index-status", { service: "chatgpt", status: "failed", message: "Open or log into ChatGPT first." });
  shows("the error page's listing");
  page.click("header-open-provider");
  await page.flush();
  assert.equal(page.callsOf("open_service_window").length, 1);
  shows("opening the window");
  // The other tab and back.
  page.click(page.$('[data-service="claude"]'));
  await page.flush();
  assert.equal(statusLine(page).text, "Open Claude to connect your session.");
  assert.equal(statusLine(page).state, undefined, "no colour before anything is known");
  page.click(page.$('[data-service="chatgpt"]'));
  await page.flush();
  shows("back on the tab");

  // Retry in the window: a new load is under way, then the provider answers.
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  assert.deepEqual(statusLine(page), { state: "loading", text: "Trying to reach ChatGPT..." });
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  shows("the retry failed");
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 2, message: null });
  assert.equal(statusLine(page).state, "connected");
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  assert.deepEqual(statusLine(page), { state: "connected", text: "ChatGPT connected." });
});

test("Refresh offline ends by itself and can be pressed again", async () => {
  const page = await offlinePage();
  const button = page.byId("refresh-provider-threads");
  for (let round = 1; round <= 2; round += 1) {
    const asked = page.callsOf("refresh_provider_threads").length;
    page.click(button);
    await page.flush();
    assert.equal(button.disabled, true);
    assert.equal(page.callsOf("refresh_provider_threads").length, asked + 1);
    await page.clock.tick(45000);
    await page.flush();
    assert.equal(button.disabled, false, `round ${round}: the refresh ended`);
    assert.equal(button.textContent, "Refresh ChatGPT Threads");
    assert.deepEqual(statusLine(page), { state: "error", text: UNREACHABLE });
  }
  // A refresh under way when the page fails ends with that failure.
  page.click(button);
  await page.flush();
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  assert.equal(button.disabled, false);
});

test("an offline send ends with one message that says what happened and what to do", async () => {
  const cases = [
    { name: "a chat without a provider conversation",
      thread: threadRecord({ origin_kind: "local", remote_thread_id: "local-1" }), returned: true,
      text: "ChatGPT cannot be reached, so your message was not sent. It is back in the composer: send it again once ChatGPT can be reached." },
    { name: "a provider thread", thread: threadRecord(), returned: false,
      text: "ChatGPT cannot be reached, so your message was not sent. It is kept here: press Retry on it once ChatGPT can be reached." },
  ];
  for (const c of cases) {
    const page = await offlinePage({ thread: c.thread });
    await submitComposer(page, "question");
    await statusReport(page, "stalled_before_accept", {
      message: "The provider did not confirm this send. Your message is safe locally and can be retried." });
    await page.flush();
    assert.equal(hint(page), c.text, c.name);
    assert.deepEqual(statusLine(page), { state: "error", text: c.text }, c.name);
    assert.equal(page.state().providerSendInFlight, false, c.name);
    assert.equal(page.byId("composer-input").value, c.returned ? "question" : "", c.name);
  }
});

// A message that could not go out comes back to the composer and leaves the transcript: sent
// again (twice offline, then once online) it is stored once, never beside an earlier copy.
test("offline sends of a chat without a provider conversation leave no turn behind; online it is stored once", async () => {
  const fresh = threadRecord({ origin_kind: "local", remote_thread_id: "local-chatgpt-1" });
  const endings = [
    { name: "a stall before acceptance", end: (page) => statusReport(page, "stalled_before_accept") },
    { name: "a failure past its grace", end: async (page) => {
      await statusReport(page, "failed", { message: "ChatGPT did not confirm this send." });
      await page.clock.tick(30000);
    } },
  ];
  for (const ending of endings) {
    const page = await offlinePage({ thread: fresh });
    const input = page.byId("composer-input");
    await submitComposer(page, "question");
    for (let round = 1; round <= 2; round += 1) {
      const what = `${ending.name}, offline send ${round}`;
      if (round > 1) await submitComposer(page);
      await ending.end(page);
      await page.flush();
      assert.equal(page.state().providerSendInFlight, false, what);
      assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user"), [], `${what}: no turn left`);
      assert.equal(page.$$("#turn-list .turn-user").length, 0, `${what}: none shown`);
      assert.equal(input.value, "question", what);
      assert.equal(hint(page), "ChatGPT cannot be reached, so your message was not sent. It is back in the composer: send it again once ChatGPT can be reached.", what);
    }
    // Online again: the message goes once.
    await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
    await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 0, message: null });
    await submitComposer(page);
    await statusReport(page, "accepted");
    await page.flush();
    assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user").map((turn) => JSON.parse(turn.content_raw_json).text),
      ["question"], `${ending.name}: stored once`);
    assert.equal(page.$$("#turn-list .turn-user").length, 1, ending.name);
    assert.equal(input.value, "", ending.name);
    assert.equal(page.callsOf("withdraw_unsent_turn").length, 2, ending.name);
  }
});

// A send refused at its start (the provider window could not be reached) is a failed send like
// the others: its message comes back, its turn goes.
test("a send refused at its start comes back without its turn", async () => {
  const fresh = threadRecord({ origin_kind: "local", remote_thread_id: "local-chatgpt-1" });
  const page = await offlinePage({ thread: fresh,
    answers: { send_message_via_provider: reject("claude-service not found") } });
  await submitComposer(page, "question");
  await page.flush();
  assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user"), []);
  assert.equal(page.byId("composer-input").value, "question");
  assert.equal(page.$$('#turn-list .turn-retry').length, 0);
});

// The native side refuses a send while its window shows our error page: it takes the turn back,
// reports "needs_login" with no attempt, answers with the sign-in road's words and starts a load
// of the provider's home, which may fail again. Whatever that load and the listings do meanwhile,
// the words stay the unreachable ones until a page of the provider's own has loaded.
test("a send refused offline keeps the unreachable words through the load its refusal starts", async () => {
  const REFUSED = "ChatGPT cannot be reached, so your message was not sent. It is back in the composer: send it again once ChatGPT can be reached.";
  const GIVEN_BACK = "ChatGPT is opening. Log in if needed, then send again. Your message is back in the composer.";
  const navigationStarts = (page) => page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  const navigationFails = (page) => page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  const listingFails = (page) => page.emit("provider-index-status", { service: "chatgpt", status: "failed",
    message: "Open or log into ChatGPT first." });
  const cases = [
    { name: "the load fails, then a listing fails", between: [navigationStarts, navigationFails, listingFails] },
    { name: "a listing fails while the load is under way", between: [navigationStarts, listingFails] },
    { name: "the refusal's load starts before the refusal's answer", early: true, between: [listingFails] },
  ];
  for (const c of cases) {
    const fresh = threadRecord({ origin_kind: "local", remote_thread_id: "local-chatgpt-1" });
    let online = false;
    const page = await offlinePage({ thread: fresh, answers: {
      send_message_via_provider: async (args, p) => {
        if (online) return null;
        const at = p.store.turns.findIndex((turn) => turn.id === args.localUserTurnId);
        if (at >= 0) p.store.turns.splice(at, 1);
        // Events the command sends go out before its answer.
        if (c.early) navigationStarts(p);
        p.emit("provider-bridge-status", { thread_id: args.threadId, service: "chatgpt", status: "needs_login",
          message: "ChatGPT is opening. Log in if needed, then send again.", attempt_id: null });
        return reject(GIVEN_BACK);
      },
    } });
    const input = page.byId("composer-input");
    const refusedLeavesNothing = (what) => {
      assert.equal(hint(page), REFUSED, what);
      assert.equal(input.value, "question", what);
      assert.equal(input.disabled, false, what);
      assert.equal(page.state().providerSendInFlight, false, what);
      assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user"), [], `${what}: no turn left`);
      assert.equal(page.$$("#turn-list .turn-user").length, 0, `${what}: none shown`);
    };
    await submitComposer(page, "question");
    await page.flush();
    refusedLeavesNothing(`${c.name}: the refusal`);
    assert.deepEqual(statusLine(page), { state: "error", text: REFUSED }, c.name);
    for (const step of c.between) {
      await step(page);
      await page.clock.tick(5000);
      await page.flush();
      refusedLeavesNothing(`${c.name}: after ${step.name}`);
    }
    await submitComposer(page);
    await page.flush();
    refusedLeavesNothing(`${c.name}: the second refusal`);
    assert.equal(statusLine(page).state, "error", c.name);

    // The provider comes back: its page loads, and the send goes, once.
    online = true;
    await navigationStarts(page);
    await page.emit("provider-reachable", { service: "chatgpt", url: "https://chatgpt.com/" });
    assert.deepEqual(statusLine(page), { state: "connected", text: "ChatGPT connected." }, c.name);
    await submitComposer(page);
    await statusReport(page, "accepted");
    await page.flush();
    assert.deepEqual(page.store.turns.filter((turn) => turn.role === "user").map((turn) => JSON.parse(turn.content_raw_json).text),
      ["question"], `${c.name}: stored once`);
    assert.equal(input.value, "", c.name);
    assert.equal(page.callsOf("send_message_via_provider").length, 3, c.name);
    // A later failure of this send is no longer the connection's.
    await statusReport(page, "stalled_before_accept", {
      message: "The provider did not confirm this send. Your message is safe locally and can be retried." });
    await page.flush();
    assert.notEqual(hint(page), REFUSED, c.name);
  }
});

test("a first start whose provider page fails behind the terms gate shows that once the gate is passed", async () => {
  const prefs = {};
  const page = await sendPage({ prefs, turns: [turnRecord()] });
  assert.ok(!page.byId("terms-gate").classList.contains("hidden"), "the gate is up");
  await page.emit("service-navigation", { service: "chatgpt", url: "https://chatgpt.com/" });
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: false });
  page.click("terms-agree");
  await page.clock.tick(100);
  assert.ok(page.ready());
  assert.deepEqual(statusLine(page), { state: "error", text: UNREACHABLE });
  // Nothing later in the opening puts an idle or connected text over it.
  await page.clock.tick(29000);
  assert.deepEqual(statusLine(page), { state: "error", text: UNREACHABLE });
  assert.ok(page.byId("provider-sign-out").classList.contains("hidden"), "no Sign out under it");
});
