// Small untruths of the workspace: a count's grammar, a listing that talks over a send, a
// colour kept from another tab, a link that swallows the sentence's full stop.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, threadRecord, turnRecord } from "./harness.mjs";
import { sendPage, statusLine, statusReport, submitComposer } from "./send-fixture.mjs";

test("a listing says thread for one, and never replaces a send's progress words", async () => {
  const page = await sendPage({ turns: [turnRecord()] });
  for (const [count, text] of [[1, "Indexed 1 provider thread."], [3, "Indexed 3 provider threads."]]) {
    await page.emit("provider-index-status", { service: "chatgpt", status: "done", count, message: null });
    assert.equal(statusLine(page).text, text);
  }
  await submitComposer(page, "question");
  await statusReport(page, "accepted");
  const progress = statusLine(page);
  assert.match(progress.text, /accepted the prompt/);
  await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 3, message: "Indexed 3 provider threads." });
  assert.deepEqual(statusLine(page), progress);
});

test("the idle hint of a tab has no colour of another tab's status", async () => {
  const page = await sendPage({ turns: [turnRecord()] });
  await page.emit("provider-index-status", { service: "chatgpt", status: "done", count: 1, message: null });
  assert.equal(statusLine(page).state, "connected");
  page.click(page.$('[data-service="claude"]'));
  await page.flush();
  page.click(page.$('[data-service="chatgpt"]'));
  await page.flush();
  assert.deepEqual(statusLine(page), { state: undefined, text: "Open ChatGPT to connect your session." });
});

test("a bare address ends before the sentence's punctuation", async () => {
  const cases = [
    ["See https://example.com/a.", "https://example.com/a", "."],
    ["Try https://example.com/b?q=1, then", "https://example.com/b?q=1", ", then"],
    ["Open https://example.com/c.html!", "https://example.com/c.html", "!"],
    ["Plain https://example.com/d end", "https://example.com/d", " end"],
  ];
  const turns = cases.map(([text], i) => turnRecord({ id: `t${i}`, content_raw_json: JSON.stringify({ text }) }));
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns } });
  await page.flush();
  cases.forEach(([, address, after], i) => {
    const link = page.$(`article[data-turn-id="t${i}"] a.msg-link`);
    assert.equal(link.textContent, address);
    assert.equal(link.getAttribute("href"), address);
    assert.ok(link.nextSibling && link.nextSibling.textContent.startsWith(after), address);
  });
});

test("opening the editor of the last message brings its Save and Cancel into view", async () => {
  const page = await sendPage({ turns: [turnRecord({ id: "turn_u", role: "user", text: "old words" })] });
  const shown = [];
  page.window.HTMLElement.prototype.scrollIntoView = function scrollIntoView(options) {
    shown.push({ className: this.className, options });
  };
  const edit = page.$$('[data-turn-id="turn_u"] .turn-actions button').find((button) => button.textContent === "Edit");
  page.click(edit);
  await page.flush();
  assert.equal(page.document.activeElement, page.$("textarea.turn-edit-input"));
  assert.deepEqual(shown.map((entry) => entry.className), ["turn-edit-actions"]);
  assert.equal(shown[0].options.block, "nearest");
});
