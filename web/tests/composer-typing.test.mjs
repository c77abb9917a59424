// The composer under the keyboard: a key costs the page no layout of its own. The field's height
// is fitted once a frame at most, from a twin box, never by collapsing the field, and written only
// when the text's height changes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, threadRecord } from "./harness.mjs";
import { assistantTurn, sendPage, statusLine, statusReport, submitComposer } from "./send-fixture.mjs";

const LINE = 24;
const CHARS_PER_LINE = 40;

async function typingPage() {
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()] } });
  const reads = { twin: 0, field: 0 };
  // Layout stands in for jsdom's: a box's text is one line per 40 characters.
  Object.defineProperty(page.window.HTMLTextAreaElement.prototype, "scrollHeight", {
    configurable: true,
    get() {
      if (this.id === "composer-input") reads.field += 1;
      else reads.twin += 1;
      return LINE * (1 + Math.floor(this.value.length / CHARS_PER_LINE));
    },
  });
  const input = page.byId("composer-input");
  const heights = [];
  new page.window.MutationObserver(() => heights.push(input.style.height))
    .observe(input, { attributes: true, attributeFilter: ["style"] });
  page.reads = reads;
  page.heights = heights;
  return page;
}

function typeKey(page, character) {
  const input = page.byId("composer-input");
  input.value += character;
  input.dispatchEvent(new page.window.InputEvent("input", { bubbles: true, data: character, inputType: "insertText" }));
}

test("typing fits the composer only when its text's height changes, never collapsing it", async () => {
  const page = await typingPage();
  for (let i = 0; i < 100; i += 1) {
    typeKey(page, "x");
    await page.clock.tick(30);
  }
  await page.flush();
  assert.equal(page.byId("composer-input").value.length, 100);
  assert.ok(!page.heights.includes("auto"), `the field never collapses: ${page.heights}`);
  // Three lines of text: three heights, each written once.
  assert.deepEqual(page.heights.filter((h, i) => h !== page.heights[i - 1]), ["28px", "48px", "72px"]);
  assert.ok(page.heights.length <= 3, `heights written: ${page.heights.length}`);
  assert.equal(page.reads.field, 0, "the field's own height is never read");
});

test("keys between two frames ask for one fit", async () => {
  const page = await typingPage();
  await page.clock.tick(20);
  const before = page.reads.twin;
  for (let i = 0; i < 12; i += 1) typeKey(page, "y");
  assert.equal(page.reads.twin, before, "nothing is measured while the keys come");
  await page.clock.tick(17);
  assert.equal(page.reads.twin, before + 1);
  // Emptied by a send, the field goes back to one line.
  page.byId("composer-input").value = "";
  page.byId("composer-input").dispatchEvent(new page.window.InputEvent("input", { bubbles: true }));
  for (let i = 0; i < 45; i += 1) typeKey(page, "z");
  await page.clock.tick(17);
  assert.equal(page.byId("composer-input").style.height, "48px");
});

test("a reply streaming in another thread leaves the page under the typing alone", async () => {
  // The native side says "streaming" with every piece of the reply, several times a second; a
  // rewrite of the same words lays out and repaints the page while the user types in B.
  const threadB = threadRecord({ id: "thread_b", remote_thread_id: "c0ffee-2", title: "Budget" });
  const page = await sendPage({ threads: [threadRecord(), threadB] });
  await submitComposer(page, "a long story, please");
  const attemptId = page.state().providerBridge.attemptId;
  await statusReport(page, "accepted");
  page.click('#thread-list [data-thread-id="thread_b"]');
  await page.flush();
  await page.clock.tick(200);
  const input = page.byId("composer-input");
  input.focus();

  const stream = async (pieces) => {
    for (let i = 0; i < pieces; i += 1) {
      await page.emit("provider-bridge-turn-streamed", {
        attempt_id: attemptId, is_final: false, service: "chatgpt", thread_id: "thread_a",
        turn: assistantTurn({ id: attemptId, content_raw_json: JSON.stringify({ text: "once upon".repeat(i + 1), streaming: true }) }),
      });
      await statusReport(page, "streaming");
      typeKey(page, "k");
      await page.clock.tick(90);
    }
  };
  await stream(1);
  assert.equal(statusLine(page).text, "Receiving reply...");
  const writes = [];
  new page.window.MutationObserver((records) => {
    for (const record of records) {
      const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
      if (target && target.closest("#composer-input, .composer-measure")) continue;
      writes.push(`${target ? target.id || target.className : "?"} ${record.type} ${record.attributeName || ""}`.trim());
    }
  }).observe(page.document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  await stream(20);
  assert.deepEqual(writes, [], "nothing but the field changed while it streamed");
  assert.equal(statusLine(page).text, "Receiving reply...");
  assert.equal(input.value, "k".repeat(21));
  assert.equal(page.state().selectedThread.id, "thread_b");
});
