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
