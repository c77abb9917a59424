// What the status line and the hint say: the provider and the thread by name, never a web
// address or the words of our own plumbing; and the workspace itself tells the user what
// happened in a provider window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { threadRecord } from "./harness.mjs";
import { hint, sendPage, statusLine, statusReport, submitComposer } from "./send-fixture.mjs";

test("reports name the provider and the thread, not an address or the bridge", async () => {
  const cases = [
    { message: "Reply saved locally from http://127.0.0.1:8123/c/6f1e-22", word: "done",
      text: "Reply saved locally from ChatGPT “Schema review”" },
    { message: "Reply saved locally from https://chatgpt.com/c/abc?model=x", word: "done",
      text: "Reply saved locally from ChatGPT “Schema review”" },
    { message: "Provider bridge started. Waiting for ChatGPT to accept the prompt...", word: "sent",
      text: "Waiting for ChatGPT to accept the prompt..." },
    { message: null, word: "failed", text: "ChatGPT needs attention." },
  ];
  for (const c of cases) {
    const page = await sendPage();
    await submitComposer(page, "question");
    if (c.word === "failed") {
      // A failure after the reply wait: no grace left, the word itself shows.
      page.state().providerSendInFlight = false;
    }
    await statusReport(page, c.word, { message: c.message });
    if (c.word === "sent") assert.equal(hint(page), c.text, c.message);
    assert.equal(statusLine(page).text, c.text, String(c.message));
    assert.doesNotMatch(`${hint(page)} ${statusLine(page).text}`, /https?:|bridge/i);
  }

  const claude = await sendPage({
    thread: threadRecord({ service: "claude", remote_thread_id: "cl-1", title: "" }),
    prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" },
  });
  await submitComposer(claude, "question");
  await statusReport(claude, "done", { service: "claude", message: "Reply saved locally from https://claude.ai/chat/cl-1" });
  assert.equal(statusLine(claude).text, "Reply saved locally from Claude", "a thread without a title: the provider");
});
