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

test("the workspace says what happens in the provider windows behind it", async () => {
  const page = await sendPage();
  // A download the provider page made: the workspace shows its outcome as well.
  await page.emit("provider-download-finished", { service: "chatgpt", success: true, message: "Saved to Downloads: chart.png" });
  assert.equal(page.$(".ov-toast").textContent, "Saved to Downloads: chart.png");
  await page.emit("provider-download-finished", { service: "claude", success: false, message: "Download failed" });
  assert.deepEqual(page.$$(".ov-toast").map((toast) => toast.textContent), ["Download failed"]);

  // Offline: the provider of the open tab cannot be reached.
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/c/1", tls: false });
  assert.deepEqual(statusLine(page), { state: "error",
    text: "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there." });
  assert.ok(!page.byId("header-open-provider").classList.contains("hidden"));
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/", tls: true });
  assert.equal(statusLine(page).text,
    "A secure connection to ChatGPT could not be established. Retry in the ChatGPT window once it can.");
  // The other tab's provider only while a send of it is under way.
  const before = statusLine(page);
  await page.emit("provider-unreachable", { service: "claude", url: "https://claude.ai/", tls: false });
  assert.deepEqual(statusLine(page), before);
  await submitComposer(page, "question");
  // The send's own first hint comes once its record stands; the report comes after it.
  for (let round = 0; round < 50 && !/^Sending through/.test(hint(page)); round += 1) await page.flush();
  assert.match(hint(page), /^Sending through/);
  await page.emit("provider-unreachable", { service: "chatgpt", url: "https://chatgpt.com/c/1", tls: false });
  assert.equal(hint(page), "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there.");
});

test("a file dropped on the window is never dropped without a word", async () => {
  const page = await sendPage({ answers: { read_dropped_file: { name: "notes.md", content: "# Notes\nkept" }, add_memory: (args) => ({ id: "m1", ...args }) } });
  await page.emit("orvanel://drag-drop", { paths: ["/home/u/notes.md"] });
  assert.equal(page.$(".ov-toast").textContent, "Open the memory panel to keep dropped files in this conversation's memory.");
  assert.equal(page.callsOf("read_dropped_file").length, 0);
  page.click("jump-memory");
  await page.flush();
  await page.emit("orvanel://drag-drop", { paths: ["/home/u/notes.md"] });
  await page.flush();
  assert.equal(page.callsOf("add_memory").length, 1);
  assert.equal(page.$(".ov-toast").textContent, "1 file saved to memory");

  const empty = await sendPage({ thread: threadRecord({ service: "claude" }) });
  await empty.emit("orvanel://drag-drop", ["/home/u/notes.md"]);
  assert.equal(empty.$(".ov-toast").textContent, "Open a conversation first: dropped files are kept in its memory.");
});
