// A turn's text lays out in a time that grows with its length: where turn text keeps its white
// space, no rule lets a line break at any character, which makes long runs of blanks or tabs
// take quadratic layout time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readStyleSheet } from "./harness.mjs";

const BREAK_ANYWHERE = [/overflow-wrap\s*:\s*anywhere/, /word-break\s*:\s*(break-word|break-all)/];

test("turn text never breaks anywhere", () => {
  const sheet = readStyleSheet().replace(/\/\*[\s\S]*?\*\//g, "");
  const rules = [...sheet.matchAll(/([^{}]+)\{([^{}]*)\}/g)]
    .map(([, selector, body]) => ({ selector: selector.trim(), body }))
    .filter((rule) => /\.turn-(content|plain|rich)\b/.test(rule.selector));
  assert.ok(rules.length > 5, "the transcript's rules are read");
  for (const rule of rules) {
    for (const pattern of BREAK_ANYWHERE) assert.doesNotMatch(rule.body, pattern, rule.selector);
  }
});

test("a long run of tabs or blanks shows bounded, a very long message its head first", async () => {
  const { openPage, threadRecord, turnRecord } = await import("./harness.mjs");
  const long = Array.from({ length: 40000 }, (_, i) => `- item ${i} of a long list`).join("\n");
  const turns = [
    turnRecord({ id: "tabs", role: "user", content_raw_json: JSON.stringify({ text: `x${"\t".repeat(100000)}y` }) }),
    turnRecord({ id: "long", content_raw_json: JSON.stringify({ text: long }) }),
  ];
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns } });
  await page.flush();
  const tabs = page.$('[data-turn-id="tabs"] .turn-content').textContent;
  assert.ok(tabs.length < 200, `shown: ${tabs.length} characters`);
  assert.match(tabs, /^x\t{64} … 99,936 more tabs … y$/);

  const content = page.$('[data-turn-id="long"] .turn-content');
  const shownItems = () => content.querySelectorAll("li").length;
  assert.ok(shownItems() > 1000 && shownItems() < 40000, `head: ${shownItems()} items`);
  let parts = 1;
  for (let more = content.querySelector("button.turn-show-rest"); more; more = content.querySelector("button.turn-show-rest")) {
    assert.match(more.textContent, /^Show more of this message \([\d,]+ more characters\)$/);
    page.click(more);
    await page.flush();
    parts += 1;
  }
  assert.ok(parts >= 3, `${parts} parts`);
  assert.equal(shownItems(), 40000);
  assert.equal(content.querySelector("button.turn-show-rest"), null);
  assert.equal(content.querySelectorAll("li")[39999].textContent, "item 39999 of a long list");
});

// What the first part of a very long reply lays out is bounded in boxes, not only in characters;
// a code block cut there goes on as code, and a link of the rest comes with the rest, once.
test("a very long reply's head is bounded in lines, and its rest shows as it was written", async () => {
  const { openPage, threadRecord, turnRecord } = await import("./harness.mjs");
  const lines = Array.from({ length: 8000 }, (_, i) => `- item ${i}`).join("\n");
  const code = Array.from({ length: 20000 }, (_, i) => `row_${i} = take(${i})  # keep step ${i} as it is`).join("\n");
  const fenced = `${"- short\n".repeat(100)}\`\`\`python\n${code}\n\`\`\`\nafter the code`;
  const linked = `${"- an item of a list long enough to pass the characters\n".repeat(3000)}See [report.csv](sandbox:/mnt/data/report.csv) for the rows.`;
  const turns = [
    turnRecord({ id: "lines", content_raw_json: JSON.stringify({ text: lines }) }),
    turnRecord({ id: "fenced", content_raw_json: JSON.stringify({ text: fenced }) }),
    turnRecord({ id: "linked", content_raw_json: JSON.stringify({ text: linked }) }),
  ];
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns } });
  await page.flush();
  const content = (id) => page.$(`[data-turn-id="${id}"] .turn-content`);
  const showAll = async (element) => {
    for (let more = element.querySelector("button.turn-show-rest"); more; more = element.querySelector("button.turn-show-rest")) {
      page.click(more);
      await page.flush();
    }
  };

  const boxes = content("lines").querySelectorAll("li").length;
  assert.ok(boxes >= 500 && boxes <= 1500, `head: ${boxes} items`);
  assert.ok(content("lines").querySelector("button.turn-show-rest"));

  const fencedContent = content("fenced");
  assert.ok(fencedContent.querySelector("button.turn-show-rest"), "the code block is cut");
  await showAll(fencedContent);
  const shownCode = Array.from(fencedContent.querySelectorAll("pre code")).map((element) => element.textContent).join("\n");
  assert.equal(shownCode, code);
  assert.equal(fencedContent.querySelectorAll("p").length, 1, "only the line after the block is a paragraph");

  const linkedContent = content("linked");
  assert.equal(linkedContent.querySelectorAll("a.msg-link[data-kind='sandbox']").length, 0, "the link is in the rest");
  await showAll(linkedContent);
  assert.equal(linkedContent.querySelectorAll("a.msg-link[data-kind='sandbox']").length, 1);
});

// The store's page carries a very long turn as its head (as core/turns.cpp cuts it: the text's
// first 160,000 characters, the HTML's first 400,000 at a tag) with `content_cut`; get_turn
// brings it whole. What needs the whole text reads it: the rest shown, Copy, Edit, the find.
const HEAD_CHARS = 160000;
function headOf(turn) {
  const raw = JSON.parse(turn.content_raw_json || "null");
  const cut = { text_length: null, html_length: null };
  let rawJson = turn.content_raw_json;
  if (raw && typeof raw.text === "string" && raw.text.length > HEAD_CHARS) {
    cut.text_length = raw.text.length;
    rawJson = JSON.stringify({ ...raw, text: raw.text.slice(0, HEAD_CHARS) });
  }
  let html = turn.content_rendered_html;
  if (typeof html === "string" && html.length > 400000) {
    cut.html_length = html.length;
    html = html.slice(0, html.lastIndexOf("<", 400000));
  }
  return { ...turn, content_raw_json: rawJson, content_rendered_html: html, content_cut: cut };
}

async function cutThreadPage(turns, { wholeAnswer } = {}) {
  const { openPage, reject, threadRecord, turnPageOf } = await import("./harness.mjs");
  const byId = new Map(turns.map((turn) => [turn.id, turn]));
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord()],
      list_turns_for_thread: turns,
      list_turn_page_for_thread: (args) => {
        const answer = turnPageOf(turns, args);
        return { ...answer, turns: answer.turns.map(headOf) };
      },
      get_turn: (args) => (wholeAnswer ? wholeAnswer(args) : byId.has(args.turnId) ? byId.get(args.turnId) : reject("turn not found")),
    },
  });
  await page.flush();
  return page;
}

test("a turn the store sent only the head of: Show more, Copy and Edit take the whole message", async () => {
  const { turnRecord } = await import("./harness.mjs");
  const reply = Array.from({ length: 40000 }, (_, i) => `- item ${i} of a long list`).join("\n");
  const question = `${"Please keep this sentence as it is written here. ".repeat(4000)}THE END`;
  const paragraphs = Array.from({ length: 12000 }, (_, i) => `<p>paragraph ${i} of stored markup</p>`).join("");
  const turns = [
    turnRecord({ id: "question", role: "user", content_raw_json: JSON.stringify({ text: question }) }),
    turnRecord({ id: "reply", content_raw_json: JSON.stringify({ text: reply }) }),
    turnRecord({ id: "markup", content_raw_json: null, content_rendered_html: paragraphs }),
  ];
  const page = await cutThreadPage(turns);
  const content = (id) => page.$(`[data-turn-id="${id}"] .turn-content`);
  const button = (id, label) => page.$$(`[data-turn-id="${id}"] .turn-actions button`).find((b) => b.textContent === label);
  const copied = () => page.callsOf("copy_to_clipboard").map((call) => call.args.text);
  assert.equal(page.callsOf("get_turn").length, 0, "the opening reads no turn whole");

  // Copy before anything more is shown: the whole text, read once.
  page.click(button("reply", "Copy"));
  await page.flush();
  assert.deepEqual(copied(), [reply]);
  assert.deepEqual(page.callsOf("get_turn").map((call) => call.args), [{ turnId: "reply" }]);

  // The head's label counts what the whole text has beyond it; each press shows the next part.
  const more = content("reply").querySelector("button.turn-show-rest");
  const headItems = content("reply").querySelectorAll("li").length;
  const label = more.textContent.match(/^Show more of this message \(([\d,]+) more characters\)$/);
  assert.ok(label, more.textContent);
  assert.ok(headItems > 500 && headItems < 40000, `head: ${headItems} items`);
  for (let next = content("reply").querySelector("button.turn-show-rest"); next; next = content("reply").querySelector("button.turn-show-rest")) {
    page.click(next);
    await page.flush();
  }
  const items = content("reply").querySelectorAll("li");
  assert.equal(items.length, 40000);
  assert.equal(items[39999].textContent, "item 39999 of a long list");

  // Edit opens with the whole message, never its head.
  page.click(button("question", "Edit"));
  await page.flush();
  assert.equal(page.$('[data-turn-id="question"] textarea.turn-edit-input').value, question);

  // Stored markup cut at a tag: its rest and its Copy come whole too.
  page.click(button("markup", "Copy"));
  await page.flush();
  assert.match(copied().at(-1), /^paragraph 0 of stored markup paragraph 1 .* paragraph 11999 of stored markup$/);
  for (let next = content("markup").querySelector("button.turn-show-rest"); next; next = content("markup").querySelector("button.turn-show-rest")) {
    page.click(next);
    await page.flush();
  }
  assert.match(content("markup").textContent, /paragraph 11999 of stored markup/);
  assert.equal(page.callsOf("get_turn").length, 3, "each turn read whole once");
});

test("a whole read that fails says so and can be tried again; the find counts the rest", async () => {
  const { reject, turnRecord } = await import("./harness.mjs");
  const reply = Array.from({ length: 40000 }, (_, i) => `- item ${i} of a long list`).join("\n");
  const turns = [turnRecord({ id: "reply", content_raw_json: JSON.stringify({ text: reply }) })];
  let fail = true;
  const page = await cutThreadPage(turns, { wholeAnswer: () => (fail ? reject("database is locked") : turns[0]) });
  const content = page.$('[data-turn-id="reply"] .turn-content');
  page.click(content.querySelector("button.turn-show-rest"));
  await page.flush();
  const failed = content.querySelector("button.turn-show-rest");
  assert.match(failed.textContent, /^Show more of this message \([\d,]+ more characters\): the last try failed \(database is locked\); press to try again$/);
  assert.equal(failed.disabled, false);
  fail = false;
  page.click(failed);
  await page.flush();
  assert.ok(content.querySelector(".turn-rest"), "the next part shows");

  // A word only in the rest of a head the page holds is found by the store's count.
  const other = await cutThreadPage(turns);
  other.click("jump-search");
  const input = other.byId("thread-search-input");
  input.value = "item 39999 of";
  input.dispatchEvent(new other.window.Event("input", { bubbles: true }));
  await other.clock.tick(300);
  await other.flush();
  assert.equal(other.byId("thread-search-count").textContent, "1/1");
});
