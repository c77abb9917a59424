// What the user has seen stays: the partial reply of a stopped send stands in the transcript
// through every reload that follows the Stop (the stop's own, the confirming syncs') until the
// provider's copy of the reply takes its place.
import { test } from "node:test";
import assert from "node:assert/strict";
import { turnRecord } from "./harness.mjs";
import { assistantTurn, sendPage, statusReport, submitComposer } from "./send-fixture.mjs";

const PARTIAL = "The first part of the answer";
const WHOLE = "The first part of the answer, and the rest of it as the provider kept it.";

test("a stopped reply's partial text never vanishes before the provider's copy replaces it", async () => {
  const cases = [
    { name: "the provider kept the reply", kept: true },
    { name: "the provider kept nothing", kept: false },
  ];
  for (const c of cases) {
    const page = await sendPage({ turns: [turnRecord()], answers: { stop_provider_generation: true } });
    await submitComposer(page, "a question");
    await statusReport(page, "accepted");
    const attemptId = page.state().providerBridge.attemptId;
    await page.emit("provider-bridge-turn-streamed", {
      attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a",
      turn: assistantTurn({ id: attemptId, created_at: Date.now(), content_raw_json: JSON.stringify({ text: PARTIAL, streaming: true }) }),
    });
    await statusReport(page, "streaming");
    await page.clock.tick(200);
    const shown = () => page.byId("turn-list").textContent;
    assert.ok(shown().includes(PARTIAL), `${c.name}: the partial reply shows`);

    page.click("composer-send");
    await page.flush();
    await statusReport(page, "stopped");
    const seen = [];
    for (let second = 1; second <= 50; second += 1) {
      if (c.kept && second === 15) {
        // The provider's copy arrives with a sync: the whole reply, stored under its own id.
        page.store.turns.push(assistantTurn({ id: "turn_provider_reply", created_at: Date.now(),
          content_raw_json: JSON.stringify({ text: WHOLE }) }));
      }
      // The reloads of the syncs after the Stop.
      if (second % 4 === 0) await page.fn.loadSelectedThreadTurnsWithScroll("preserve");
      await page.clock.tick(1000);
      if (!shown().includes(PARTIAL)) seen.push(second);
    }
    assert.deepEqual(seen, [], `${c.name}: gone at these seconds`);
    const replies = page.$$("#turn-list article.turn-assistant").map((a) => a.textContent);
    assert.equal(replies.filter((text) => text.includes(PARTIAL)).length, 1, `${c.name}: shown once: ${replies}`);
    if (c.kept) assert.ok(shown().includes(WHOLE), `${c.name}: the provider's copy took its place`);
  }
});
