// Every text of a thread or a tab names that thread's or tab's own service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, threadRecord, turnRecord } from "./harness.mjs";
import { hint, sendPage, statusReport, submitComposer } from "./send-fixture.mjs";

const CLAUDE_PREFS = { eula_accepted_version: "1.0", "localFirst:lastService": "claude" };

function claudeThread() {
  return threadRecord({ service: "claude", remote_thread_id: "cl-1", title: "Plans" });
}

test("a Claude thread's hint and its Stop texts name Claude", async () => {
  const cases = [
    { accepted: false, stopping: "Stopping before Claude accepts the prompt...",
      stopped: "Send stopped before Claude accepted it. Edit and send when ready." },
    { accepted: true, stopping: "Stopping Claude generation...",
      stopped: "Generation stopped. Sync the thread if Claude saved a partial reply." },
  ];
  for (const c of cases) {
    const page = await sendPage({ thread: claudeThread(), prefs: CLAUDE_PREFS, turns: [turnRecord({ thread_id: "thread_a" })],
      answers: { stop_provider_generation: false } });
    assert.equal(hint(page), "Messages are sent through your logged-in Claude session and cached here.");
    await submitComposer(page, "question");
    if (c.accepted) await statusReport(page, "accepted", { service: "claude" });
    const stopping = page.fn.stopProviderSend();
    assert.equal(hint(page), c.stopping);
    await stopping;
    await page.flush();
    assert.equal(hint(page), c.stopped);
    assert.doesNotMatch(page.byId("provider-status-text").textContent, /ChatGPT/);
  }
});

test("an empty tab says which service to connect", async () => {
  for (const [service, name] of [["claude", "Claude"], ["chatgpt", "ChatGPT"]]) {
    const page = await openPage({
      answers: { list_cached_threads: [] },
      prefs: { eula_accepted_version: "1.0", "localFirst:lastService": service },
    });
    await page.flush();
    const text = (selector) => page.$(selector).textContent.trim();
    assert.equal(text("#empty-state h3"), `${name} threads, faster workspace`);
    assert.match(text("#empty-state p"), new RegExp(`^Connect ${name} once,`));
    assert.equal(text("#thread-list .thread-item-meta"),
      `Open the provider window to connect ${name}, or start a new chat.`);
    assert.equal(page.byId("thread-title").textContent, `${name} workspace`);
  }
});
