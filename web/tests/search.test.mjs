// The sidebar search over all chats and the in-thread search.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, openPage, threadRecord, turnRecord } from "./harness.mjs";

function typeInto(page, input, text) {
  input.value = text;
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
}

function warnings(page) {
  return page.consoleLines.filter((line) => line.level === "warn" || line.level === "error").map((line) => line.text);
}

// A thread of n turns; `texts` puts text into chosen turns (by 1-based number).
function threadWithTurns(n, texts, filler = "nothing to see") {
  return Array.from({ length: n }, (_, i) =>
    turnRecord({ id: `turn_${i + 1}`, role: i % 2 ? "assistant" : "user", text: texts[i + 1] ?? `${filler} ${i + 1}` }));
}

async function threadPage(turns, extra = {}) {
  const page = await openPage({
    answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns, ...(extra.answers || {}) },
  });
  return page;
}

const count = (page) => page.byId("thread-search-count").textContent;
const marks = (page) => page.$$("#turn-list mark.ov-search-mark");
const activeMarkTurn = (page) => page.state().threadSearch.activeMark.closest("[data-turn-id]").getAttribute("data-turn-id");

test("sidebar search: opens over the header, debounces 220 ms, ignores one character, closes clean", async () => {
  const page = await openPage({ answers: { search_threads: [] } });
  page.click("thread-search-toggle");
  assert.ok(page.byId("conversations-header").classList.contains("searching"));
  assert.ok(!page.byId("thread-search-inline").classList.contains("hidden"));
  assert.equal(page.document.activeElement, page.byId("thread-search-all"));
  const input = page.byId("thread-search-all");

  for (const text of ["s", "sc", "sch", "sche"]) {
    typeInto(page, input, text);
    await page.clock.tick(100);
  }
  assert.equal(page.callsOf("search_threads").length, 0);
  await page.clock.tick(120);
  assert.deepEqual(page.callsOf("search_threads").map((call) => call.args), [{ query: "sche", service: "chatgpt" }]);
  assert.equal(page.$(".thread-search-empty").textContent, "No matching chats");

  for (const text of ["x", "  y  ", " "]) {
    typeInto(page, input, text);
    await page.clock.tick(220);
  }
  assert.equal(page.callsOf("search_threads").length, 1, "a query under two characters sends nothing");
  assert.ok(page.byId("thread-search-results").classList.contains("hidden"));
  assert.equal(page.byId("thread-search-results").children.length, 0);

  typeInto(page, input, "  ab ");
  await page.clock.tick(220);
  assert.equal(page.callsOf("search_threads").at(-1).args.query, "ab", "the query is trimmed");
  page.click(page.byId("sidebar"));
  assert.ok(!page.byId("conversations-header").classList.contains("searching"), "a click elsewhere closes it");
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"));
  assert.ok(page.byId("thread-search-results").classList.contains("hidden"));
  assert.equal(input.value, "");

  page.click("thread-search-toggle");
  page.key("Escape", input);
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"));
  page.click("thread-search-toggle");
  page.click("thread-search-close");
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"));
  page.click("thread-search-toggle");
  page.click("thread-search-toggle");
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"), "the toggle closes it again");
});

test("sidebar search: a stale answer is dropped, a rejected one changes nothing", async () => {
  const answers = [];
  const page = await openPage({
    answers: {
      search_threads: (args) => {
        const pending = deferred();
        answers.push({ query: args.query, ...pending });
        return pending.promise;
      },
    },
  });
  page.click("thread-search-toggle");
  const input = page.byId("thread-search-all");
  typeInto(page, input, "old");
  await page.clock.tick(220);
  typeInto(page, input, "newer");
  await page.clock.tick(220);
  answers[1].resolve([{ thread_id: "t2", title: "Newer chat", snippet: "", match_count: 0, last_updated: 1 }]);
  await page.flush();
  answers[0].resolve([{ thread_id: "t1", title: "Old chat", snippet: "", match_count: 0, last_updated: 1 }]);
  await page.flush();
  assert.deepEqual(page.$$(".thread-search-result-title").map((node) => node.textContent), ["Newer chat"]);
  // The native side stops a search the newer one replaced: its refusal is no failure to report.
  typeInto(page, input, "stopped");
  await page.clock.tick(220);
  typeInto(page, input, "stopped later");
  await page.clock.tick(220);
  answers[2].reject("search stopped: a newer search took its place");
  answers[3].resolve([{ thread_id: "t2", title: "Newer chat", snippet: "", match_count: 0, last_updated: 1 }]);
  await page.flush();
  assert.deepEqual(warnings(page), []);
  answers.splice(2, 2);

  typeInto(page, input, "failing");
  await page.clock.tick(220);
  answers[2].reject("database is locked");
  await page.flush();
  assert.deepEqual(page.$$(".thread-search-result-title").map((node) => node.textContent), ["Newer chat"]);
  assert.ok(warnings(page).some((line) => line.startsWith("[Orvanel] cross-thread search failed") && line.includes("database is locked")));

  // An answer for a query the user has since cut below two characters, or for a closed search, never shows.
  typeInto(page, input, "late");
  await page.clock.tick(220);
  typeInto(page, input, "l");
  await page.clock.tick(220);
  answers[3].resolve([{ thread_id: "t3", title: "Late", snippet: "", match_count: 0 }]);
  await page.flush();
  assert.ok(page.byId("thread-search-results").classList.contains("hidden"));
  typeInto(page, input, "closing");
  await page.clock.tick(220);
  page.click("thread-search-close");
  answers[4].resolve([{ thread_id: "t4", title: "Closing", snippet: "", match_count: 0 }]);
  await page.flush();
  assert.ok(page.byId("thread-search-results").classList.contains("hidden"));
  assert.deepEqual(page.unhandled(), []);
});

test("hits: escaped text with only the query emphasised, whatever characters it holds", async () => {
  const page = await openPage();
  page.fn.renderCrossThreadResults([
    { thread_id: "a", title: "<img src=x onerror=alert(1)> a+b notes", snippet: "  first\n\n  line   (a+b) A+B  ", match_count: 1 },
    { thread_id: "b", title: "", snippet: "", match_count: 3 },
    { thread_id: "c", title: "Tom & Jerry amp", snippet: "", match_count: 0 },
  ], "a+b");
  const results = page.$$(".thread-search-result");
  assert.equal(results.length, 3);
  const title = results[0].querySelector(".thread-search-result-title");
  assert.equal(title.textContent, "<img src=x onerror=alert(1)> a+b notes");
  assert.equal(title.querySelector("img"), null);
  assert.deepEqual(Array.from(title.querySelectorAll("strong"), (node) => node.textContent), ["a+b"]);
  const snippet = results[0].querySelector(".thread-search-result-snippet");
  assert.equal(snippet.textContent, "first line (a+b) A+B");
  assert.deepEqual(Array.from(snippet.querySelectorAll("strong"), (node) => node.textContent), ["a+b", "A+B"]);
  assert.equal(results[0].querySelector(".thread-search-result-count").textContent, "1 match");
  assert.equal(results[1].querySelector(".thread-search-result-title").textContent, "Untitled");
  assert.equal(results[1].querySelector(".thread-search-result-snippet"), null);
  assert.equal(results[1].querySelector(".thread-search-result-count").textContent, "3 matches");
  assert.equal(results[2].querySelector(".thread-search-result-count"), null);

  const cases = [
    ["Tom & Jerry amp", "amp", "Tom &amp; Jerry <strong>amp</strong>"],
    ["a.b axb", "a.b", "<strong>a.b</strong> axb"],
    ["(x) [y] $z ^w", "[y]", "(x) <strong>[y]</strong> $z ^w"],
    ["c:\\path\\x", "\\path", "c:<strong>\\path</strong>\\x"],
    ["Quote \" and '", "\" and '", "Quote <strong>&quot; and &#39;</strong>"],
    ["short", " s ", "short"],
  ];
  for (const [text, query, html] of cases) assert.equal(page.fn.highlightMatches(text, query), html, query);
});

test("choosing a hit opens its thread with the in-thread search already run", async () => {
  const turns = threadWithTurns(12, { 2: "The Schema changed", 11: "a schema and another SCHEMA" });
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord({ id: "other", title: "Other" }), threadRecord()],
      list_turns_for_thread: (args) => (args.threadId === "thread_a" ? turns : []),
      search_threads: [{ thread_id: "thread_a", title: "Schema review", snippet: "a schema", match_count: 2 }],
    },
  });
  assert.equal(page.state().selectedThread.id, "other");
  page.click("thread-search-toggle");
  typeInto(page, page.byId("thread-search-all"), "schema");
  await page.clock.tick(220);
  page.click(page.$(".thread-search-result-snippet strong"));
  await page.flush();
  assert.equal(page.state().selectedThread.id, "thread_a");
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"), "the sidebar search closes");
  assert.ok(!page.byId("thread-search").classList.contains("hidden"));
  assert.equal(page.byId("thread-search-input").value, "schema");
  assert.equal(count(page), "3/3");
  assert.equal(activeMarkTurn(page), "turn_11");

  // A hit whose thread is not loaded opens nothing, and the sidebar search still closes.
  page.fn.closeThreadSearch();
  page.click("thread-search-toggle");
  page.fn.renderCrossThreadResults([{ thread_id: "gone", title: "Gone", snippet: "", match_count: 0 }], "schema");
  page.click(page.$(".thread-search-result"));
  await page.flush();
  assert.equal(page.state().selectedThread.id, "thread_a");
  assert.ok(page.byId("thread-search").classList.contains("hidden"));
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"));
});

test("in-thread search: words only in turns 3 and 97 of 100, wrapping both ways", async () => {
  const page = await threadPage(threadWithTurns(100, { 3: "the needle is here", 97: "and a Needle again" }));
  assert.equal(page.state().visibleStartIndex, 90);
  page.click("jump-search");
  const input = page.byId("thread-search-input");
  assert.equal(page.document.activeElement, input);
  typeInto(page, input, "needle");
  await page.clock.tick(249);
  assert.equal(count(page), "");
  await page.clock.tick(1);
  assert.equal(count(page), "2/2");
  assert.equal(activeMarkTurn(page), "turn_97");
  assert.equal(page.state().threadSearch.activeMark.style.background, "rgb(255, 150, 50)");

  page.key("Enter", input);
  assert.equal(count(page), "1/2");
  assert.equal(page.state().visibleStartIndex, 2, "the window widens to the 3rd turn");
  assert.ok(page.$('[data-turn-id="turn_3"]'));
  assert.equal(activeMarkTurn(page), "turn_3");
  assert.equal(marks(page).length, 2, "both rendered turns are highlighted");

  page.key("Enter", input, { shiftKey: true });
  assert.equal(count(page), "2/2");
  page.click("thread-search-next");
  assert.equal(count(page), "1/2");
  page.click("thread-search-prev");
  assert.equal(count(page), "2/2");
  assert.equal(activeMarkTurn(page), "turn_97");
  assert.equal(page.$$('[data-turn-id="turn_3"] mark')[0].style.background, "rgb(202, 169, 74)", "the previous one is plain again");
});

test("in-thread search: counting, short queries, expression characters, marks removed cleanly", async () => {
  const turns = [
    turnRecord({ id: "turn_1", text: "aaaa" }),
    turnRecord({ id: "turn_2", text: "cost is $5.00 (approx.) [sic] a+b" }),
    turnRecord({ id: "turn_3", content_raw_json: null, content_rendered_html: "<p>From <b>stored</b> HTML</p><p>second&nbsp;para</p>" }),
    turnRecord({ id: "turn_4", content_raw_json: "{not json" }),
  ];
  const page = await threadPage(turns);
  const before = page.byId("turn-list").innerHTML;
  const cases = [
    ["aa", "2/2"], ["AAA", "1/1"], ["a", ""], ["  a  ", ""], ["zz", "No results"],
    ["$5.00", "1/1"], ["(approx.)", "1/1"], ["[sic]", "1/1"], ["a+b", "1/1"], [".*", "No results"],
    ["stored html", "1/1"], ["second para", "1/1"],
  ];
  for (const [query, expected] of cases) {
    page.fn.runThreadSearch(query);
    assert.equal(count(page), expected, JSON.stringify(query));
  }
  page.fn.runThreadSearch("aa");
  assert.deepEqual(page.state().threadSearch.matches.map(({ turnId, occ }) => [turnId, occ]), [["turn_1", 0], ["turn_1", 1]]);
  assert.deepEqual(marks(page).map((mark) => mark.textContent), ["aa", "aa"]);
  assert.equal(marks(page)[0].style.padding, "0px 1px");
  page.fn.closeThreadSearch();
  assert.equal(page.byId("turn-list").innerHTML, before, "closing leaves the transcript as it was");
  assert.ok(page.byId("thread-search").classList.contains("hidden"));
  assert.equal(count(page), "");
  assert.equal(page.byId("thread-search-input").value, "");
  assert.deepEqual(page.state().threadSearch.matches, []);
});

test("in-thread search: above 500 matches only the current turn is highlighted", async () => {
  const turns = Array.from({ length: 12 }, (_, i) => turnRecord({ id: `turn_${i + 1}`, text: Array(50).fill("hit").join(" ") }));
  const page = await threadPage(turns);
  page.fn.openThreadSearch();
  page.fn.runThreadSearch("hit");
  assert.equal(count(page), "600/600");
  const turnsWithMarks = () => new Set(marks(page).map((mark) => mark.closest("[data-turn-id]").getAttribute("data-turn-id")));
  assert.deepEqual([...turnsWithMarks()], ["turn_12"]);
  assert.equal(marks(page).length, 50);
  for (let i = 0; i < 50; i += 1) page.fn.navigateThreadSearch(-1);
  assert.equal(count(page), "550/600");
  assert.equal(activeMarkTurn(page), "turn_11");
  assert.deepEqual([...turnsWithMarks()].sort(), ["turn_11", "turn_12"]);
  assert.equal(page.state().threadSearch.activeMark, page.$$('[data-turn-id="turn_11"] mark')[49]);
});

test("in-thread search: Ctrl-F takes a short selection, not a long one; it belongs to the open thread", async () => {
  const page = await threadPage(threadWithTurns(3, { 2: "pick this phrase please" }));
  const content = page.$('[data-turn-id="turn_2"] .turn-content');
  const walker = page.document.createTreeWalker(content, page.window.NodeFilter.SHOW_TEXT);
  let textNode = walker.nextNode();
  while (textNode && !textNode.nodeValue.includes("pick this phrase")) textNode = walker.nextNode();
  const select = (start, end) => {
    const range = page.document.createRange();
    const at = textNode.nodeValue.indexOf("pick");
    range.setStart(textNode, at + start);
    range.setEnd(textNode, at + end);
    const selection = page.window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  };
  select(5, 16);
  assert.equal(page.key("f", page.document, { ctrlKey: true }), false, "the browser's own find is suppressed");
  assert.equal(page.byId("thread-search-input").value, "this phrase");
  assert.equal(count(page), "1/1");

  page.fn.closeThreadSearch();
  textNode.nodeValue = `pick ${"x".repeat(250)}`;
  select(0, 200);
  page.key("f", page.document, { ctrlKey: true });
  assert.equal(page.byId("thread-search-input").value, "", "200 characters are not taken over");
  assert.ok(!page.byId("thread-search").classList.contains("hidden"));
  page.click("jump-search");
  assert.ok(page.byId("thread-search").classList.contains("hidden"), "the jump button closes an open bar");

  page.click("jump-search");
  page.fn.runThreadSearch("phrase");
  page.key("Escape", page.byId("thread-search-input"));
  assert.ok(page.byId("thread-search").classList.contains("hidden"));
  page.click("jump-search");
  page.fn.runThreadSearch("phrase");
  page.click(page.$("#thread-search button[aria-label='Close search']"));
  assert.ok(page.byId("thread-search").classList.contains("hidden"));

  page.click("jump-search");
  page.fn.runThreadSearch("phrase");
  await page.fn.selectThreadById("thread_a", { autoSync: false });
  assert.ok(page.byId("thread-search").classList.contains("hidden"), "opening a thread closes it");

  const empty = await openPage();
  assert.equal(empty.key("f", empty.document, { ctrlKey: true }), true, "no thread, no bar, no suppression");
  assert.ok(empty.byId("thread-search").classList.contains("hidden"));
});

test("the two searches close independently", async () => {
  const page = await threadPage(threadWithTurns(3, { 1: "alpha beta" }), { answers: { search_threads: [] } });
  page.click("jump-search");
  page.fn.runThreadSearch("alpha");
  page.click("thread-search-toggle");
  page.click("thread-search-close");
  assert.ok(!page.byId("thread-search").classList.contains("hidden"), "the sidebar's close leaves the bar open");
  assert.equal(count(page), "1/1");
  page.click("thread-search-toggle");
  typeInto(page, page.byId("thread-search-all"), "abc");
  page.click(page.$("#thread-search button[aria-label='Close search']"));
  assert.ok(!page.byId("thread-search-inline").classList.contains("hidden"), "the bar's close leaves the sidebar search");
  assert.equal(page.byId("thread-search-all").value, "abc");
});

test("in-thread search: a match whose turn is not in the page updates only the count", async () => {
  const page = await threadPage(threadWithTurns(4, { 4: "findme" }));
  page.byId("turn-list").replaceChildren();
  page.fn.runThreadSearch("findme");
  assert.equal(count(page), "1/1");
  assert.equal(page.state().threadSearch.activeMark, null);
  assert.deepEqual(page.unhandled(), []);
});

test("in-thread search: a re-render of the transcript gets its highlights back at once", async () => {
  const page = await threadPage(threadWithTurns(30, { 24: "target word", 28: "another target" }));
  page.fn.openThreadSearch();
  await page.fn.runThreadSearch("target");
  page.fn.navigateThreadSearch(-1);
  assert.equal(count(page), "1/2");
  const before = page.state().threadSearch.activeMark;
  page.fn.renderVisibleTurns({ preserveScroll: true });
  await page.flush();
  const after = page.state().threadSearch.activeMark;
  assert.notEqual(after, before);
  assert.ok(after.isConnected);
  assert.equal(activeMarkTurn(page), "turn_24");
  assert.equal(after.style.background, "rgb(255, 150, 50)");
  assert.equal(marks(page).length, 2);
  page.fn.closeThreadSearch();
  page.fn.renderVisibleTurns({ preserveScroll: true });
  await page.flush();
  assert.equal(marks(page).length, 0, "a closed search highlights nothing");
});
