// The transcript of a long thread: only the turns on screen (and a margin) are read and
// rendered, while show earlier, the date separators, the scroll anchor, streamed replies, the
// jump buttons and the in-thread search behave as with every turn in the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { START_TIME, openPage, threadRecord, turnRecord } from "./harness.mjs";

const HOUR = 60 * 60 * 1000;
const id = (index) => `t${String(index).padStart(3, "0")}`;

// Seven turns a day, one hour apart, the newest an hour before the page's clock.
function longThread(count, texts = {}) {
  return Array.from({ length: count }, (_, index) => turnRecord({
    id: id(index),
    role: index % 2 ? "assistant" : "user",
    text: texts[index] || `turn ${index}`,
    created_at: START_TIME - (count - index) * HOUR * (24 / 7),
  }));
}

async function openLong(turns, answers = {}) {
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns, ...answers } });
  await page.flush();
  return page;
}

const rendered = (page) => page.$$("#turn-list > article.turn").map((node) => node.dataset.turnId);
const pageReads = (page) => page.callsOf("list_turn_page_for_thread").map((call) => call.args);

// A layout for jsdom, which has none: turns 100 px high, separators and buttons 20 px, a
// 500 px scroll box at the top of the view.
function fakeLayout(page, viewport = 500) {
  const scroller = page.byId("thread-scroll");
  const list = page.byId("turn-list");
  let offset = 0;
  const heightOf = (node) => (node.matches("article.turn") ? 100 : 20);
  const contentHeight = () => Array.from(list.children).reduce((sum, node) => sum + heightOf(node), 0);
  Object.defineProperty(scroller, "scrollTop", {
    configurable: true,
    get: () => offset,
    set: (value) => {
      offset = Math.max(0, Math.min(Number(value) || 0, Math.max(0, contentHeight() - viewport)));
    },
  });
  Object.defineProperty(scroller, "scrollHeight", { configurable: true, get: contentHeight });
  Object.defineProperty(scroller, "clientHeight", { configurable: true, get: () => viewport });
  const box = (top, height) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top });
  const original = page.window.Element.prototype.getBoundingClientRect;
  page.window.Element.prototype.getBoundingClientRect = function rect() {
    if (this === scroller) return box(0, viewport);
    if (this.parentNode !== list) return original.call(this);
    let y = 0;
    for (const node of list.children) {
      if (node === this) break;
      y += heightOf(node);
    }
    return box(y - offset, heightOf(this));
  };
  // The offset of a turn's top from the scroll box's top.
  return (turnId) => page.$(`#turn-list > article[data-turn-id="${turnId}"]`).getBoundingClientRect().top;
}

test("opening a long thread reads its newest page only; show earlier reads a page before, one batch ahead", async () => {
  const turns = longThread(60);
  const page = await openLong(turns);
  assert.equal(page.callsOf("list_turns_for_thread").length, 0, "the whole thread never crosses");
  assert.deepEqual(pageReads(page), [{ threadId: "thread_a", limit: 20 }]);
  assert.equal(page.state().currentTurns.length, 60, "the listing knows every turn's place");
  assert.deepEqual(rendered(page), turns.slice(50).map((turn) => turn.id));
  assert.equal(page.$(".show-more-turns").textContent, "Show 10 more earlier messages");

  page.click(page.$(".show-more-turns"));
  assert.equal(rendered(page)[0], id(40), "the batch read with the opening shows at once");
  assert.equal(pageReads(page).length, 1);
  page.click(page.$(".show-more-turns"));
  await page.flush();
  assert.equal(rendered(page)[0], id(30));
  assert.deepEqual(pageReads(page)[1], { threadId: "thread_a", start: 20, limit: 20 });
  assert.equal(rendered(page).length, 30);
  assert.deepEqual(page.state().currentTurns.slice(20).map((turn) => turn.id), turns.slice(20).map((turn) => turn.id));
  assert.equal(page.state().currentTurns[19], undefined, "turns above stay unread");
  assert.deepEqual(page.unhandled(), []);
});

test("date separators fall where they fall with every turn read, whatever the window", async () => {
  const turns = longThread(45);
  const windowed = await openLong(turns);
  // The same thread with every turn read (a short listing answer is the whole thread).
  const whole = await openLong(turns);
  await whole.fn.readTurnRange(0, 45);
  const layout = (page) => Array.from(page.byId("turn-list").children)
    .map((node) => (node.matches(".turn-date-separator") ? `|${node.textContent}` : node.dataset.turnId || node.className));
  const windows = [[35, null], [25, null], [0, 20], [5, 30]];
  for (const [start, end] of windows) {
    for (const page of [windowed, whole]) {
      const moved = page.fn.moveTurnWindow(start, end);
      if (moved) await moved;
    }
    assert.deepEqual(layout(windowed), layout(whole), `window from ${start}`);
    const separators = layout(windowed).filter((entry) => entry.startsWith("|")).length;
    assert.ok(separators >= 2, "a window of several days shows its days");
    assert.ok(layout(windowed).findIndex((entry) => entry.startsWith("|")) <= 1, "the window's first dated turn opens a day");
  }
});

test("jump to the top renders the first turns and a margin; scrolling down moves the window with the view kept still", async () => {
  const turns = longThread(300);
  const page = await openLong(turns);
  const topOf = fakeLayout(page);
  await page.fn.jumpToTop();
  await page.clock.tick(40);
  assert.deepEqual(rendered(page), turns.slice(0, 20).map((turn) => turn.id));
  assert.deepEqual(pageReads(page).at(-1), { threadId: "thread_a", start: 0, limit: 30 });
  assert.equal(page.byId("thread-scroll").scrollTop, 0);
  assert.equal(page.byId("jump-to-bottom").classList.contains("hidden"), false, "turns below the window are below");
  assert.equal(page.$(".show-later-turns").textContent, "Show 10 more later messages");

  // Read down through the thread: every step near the bottom brings the next batch; past 100
  // turns the top ones go, and the turn at the top of the view stays where it is.
  const scroller = page.byId("thread-scroll");
  for (let step = 0; step < 12; step += 1) {
    scroller.scrollTop = scroller.scrollHeight;
    const anchor = page.fn.getScrollAnchor();
    scroller.dispatchEvent(new page.window.Event("scroll"));
    await page.flush();
    await page.clock.tick(40);
    assert.equal(topOf(anchor.turnId), anchor.offset, `step ${step}: the reader's turn did not move`);
    assert.ok(rendered(page).length <= 100, `step ${step}: at most 100 turns in the page`);
  }
  const shown = rendered(page);
  assert.equal(shown.length, 100);
  assert.equal(shown[0], id(40));
  assert.equal(shown.at(-1), id(139));
  assert.ok(page.$(".show-more-turns:not(.show-later-turns)"), "turns dropped above can be shown again");

  await page.fn.jumpToBottom();
  await page.clock.tick(40);
  assert.deepEqual(rendered(page), turns.slice(290).map((turn) => turn.id));
  assert.equal(page.$(".show-later-turns"), null);
  assert.deepEqual(page.unhandled(), []);
});

test("scrolling up past the window's top keeps the view still, also when the bottom is dropped", async () => {
  const turns = longThread(300);
  const page = await openLong(turns);
  const topOf = fakeLayout(page);
  await page.fn.jumpToBottom();
  await page.clock.tick(40);
  const scroller = page.byId("thread-scroll");
  for (let step = 0; step < 12; step += 1) {
    scroller.scrollTop = 30;
    const anchor = page.fn.getScrollAnchor();
    scroller.dispatchEvent(new page.window.Event("scroll"));
    await page.flush();
    await page.clock.tick(40);
    assert.equal(topOf(anchor.turnId), anchor.offset, `step ${step}`);
    assert.ok(rendered(page).length <= 100);
  }
  assert.equal(rendered(page)[0], id(170));
  assert.equal(rendered(page).length, 100);
  assert.equal(page.byId("jump-to-bottom").classList.contains("hidden"), false);
});

test("a streamed reply updates in place beneath unread turns, and the final one replaces it", async () => {
  const turns = longThread(40);
  const page = await openLong(turns);
  fakeLayout(page);
  const partial = turnRecord({ id: "bridge_attempt_9", role: "assistant", text: "Part", created_at: START_TIME });
  page.fn.upsertStreamedProviderTurn(partial, false);
  assert.equal(page.state().currentTurns.length, 41);
  assert.equal(page.state().currentTurns[0], undefined, "unread turns keep their places");
  assert.equal(rendered(page).at(-1), "bridge_attempt_9");
  const article = page.$('[data-turn-id="bridge_attempt_9"]');

  await page.clock.tick(200);
  page.fn.upsertStreamedProviderTurn({ ...partial, content_raw_json: JSON.stringify({ text: "Partial reply" }) }, false);
  assert.equal(page.$('[data-turn-id="bridge_attempt_9"]'), article, "the turn's element stays, only its content changes");
  assert.match(article.querySelector(".turn-content").textContent, /Partial reply/);

  const stored = turnRecord({ id: "turn_final", role: "assistant", text: "Partial reply, whole", created_at: START_TIME + 1,
    content_raw_json: JSON.stringify({ text: "Partial reply, whole", attemptId: "bridge_attempt_9" }) });
  page.fn.upsertStreamedProviderTurn(stored, true);
  assert.equal(page.state().currentTurns.length, 41);
  assert.equal(page.state().storedTurnTotal, 41, "the stored reply counts as stored");
  assert.deepEqual(rendered(page).slice(-2), [id(39), "turn_final"]);
  assert.equal(page.$('[data-turn-id="bridge_attempt_9"]'), null, "the reply never shows twice");
  await page.fn.readTurnRange(0, 41);
  assert.deepEqual(page.callsOf("list_turn_page_for_thread").at(-1).args, { threadId: "thread_a", start: 0, limit: 20 });
});

test("in-thread search finds turns never read, steps to them and back, reading only what it shows", async () => {
  const turns = longThread(200, { 3: "the needle is here", 120: "a NEEDLE and a needle", 197: "needle at the end" });
  const page = await openLong(turns);
  fakeLayout(page);
  page.click("jump-search");
  const input = page.byId("thread-search-input");
  input.value = "needle";
  input.dispatchEvent(new page.window.Event("input"));
  await page.clock.tick(250);
  assert.deepEqual(page.callsOf("find_turns_in_thread").map((call) => call.args), [{ threadId: "thread_a", query: "needle" }]);
  assert.equal(page.byId("thread-search-count").textContent, "4/4");
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(197));

  page.key("Enter", input);
  await page.flush();
  assert.equal(page.byId("thread-search-count").textContent, "1/4", "wraps to the first match");
  assert.ok(rendered(page).includes(id(3)), "the window moved to a turn that was never rendered");
  assert.ok(rendered(page).length <= 100);
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(3));
  assert.equal(page.$(`[data-turn-id="${id(197)}"]`), null, "the far end is not in the page");

  page.key("Enter", input);
  await page.flush();
  assert.equal(page.byId("thread-search-count").textContent, "2/4");
  const active = page.state().threadSearch.activeMark;
  assert.equal(active.closest("article").dataset.turnId, id(120));
  assert.equal(active.textContent, "NEEDLE");
  page.key("Enter", input);
  await page.flush();
  assert.equal(page.state().threadSearch.activeMark.textContent, "needle", "the second occurrence in the same turn");
  page.key("Enter", input, { shiftKey: true });
  page.key("Enter", input, { shiftKey: true });
  await page.flush();
  assert.equal(page.byId("thread-search-count").textContent, "1/4");
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(3));
  assert.equal(page.callsOf("list_turns_for_thread").length, 0);
  assert.deepEqual(page.unhandled(), []);
});

test("the store's counts of a find step through the same matches as the turns themselves", async () => {
  const texts = { 3: "the needle is here", 120: "a NEEDLE and a needle", 197: "needle at the end" };
  const turns = longThread(200, texts);
  const counted = { total: 200, matches: [3, 120, 197].map((index) => ({ index, id: id(index), count: index === 120 ? 2 : 1 })) };
  const page = await openLong(turns, { find_turns_in_thread: counted });
  fakeLayout(page);
  page.fn.openThreadSearch();
  await page.fn.runThreadSearch("needle");
  await page.flush();
  assert.deepEqual(page.state().threadSearch.matches, [
    { turnIndex: 3, turnId: id(3), occ: 0 },
    { turnIndex: 120, turnId: id(120), occ: 0 },
    { turnIndex: 120, turnId: id(120), occ: 1 },
    { turnIndex: 197, turnId: id(197), occ: 0 },
  ]);
  assert.equal(page.byId("thread-search-count").textContent, "4/4");
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(197));
  page.key("Enter", page.byId("thread-search-input"), { shiftKey: true });
  await page.flush();
  assert.equal(page.byId("thread-search-count").textContent, "3/4");
  const active = page.state().threadSearch.activeMark;
  assert.equal(active.closest("article").dataset.turnId, id(120), "the counted turn is read when it is shown");
  assert.equal(active.textContent, "needle", "its second occurrence");
  assert.deepEqual(page.unhandled(), []);
});

test("a search of the store answered after a newer query shows nothing", async () => {
  const turns = longThread(50, { 2: "old word" });
  let release;
  const page = await openLong(turns, {
    find_turns_in_thread: () => new Promise((resolve) => {
      release = () => resolve({ total: 50, matches: [{ index: 2, turn: turns[2] }] });
    }),
  });
  page.fn.openThreadSearch();
  const first = page.fn.runThreadSearch("old word");
  await page.flush();
  page.fn.runThreadSearch("x");
  release();
  await first;
  assert.equal(page.byId("thread-search-count").textContent, "");
  assert.deepEqual(page.state().threadSearch.matches, []);
});

// The first screen of the top is painted before its margin; whatever comes between the two (a
// stream, a find, another thread) wins, and the page never holds a turn twice or another
// thread's turn.
test("the top paints its first turns, then the margin below them; a stream, a find or a switch between wins", async () => {
  const layout = (page) => Array.from(page.byId("turn-list").children)
    .map((node) => (node.matches(".turn-date-separator") ? `|${node.textContent}` : node.dataset.turnId || node.textContent));
  const unique = (page) => new Set(rendered(page)).size === rendered(page).length;

  // Alone: ten turns, then twenty laid out as one render of twenty lays them out.
  const turns = longThread(300, { 5: "a needle", 15: "the needle" });
  const page = await openLong(turns);
  Object.defineProperty(page.document, "visibilityState", { configurable: true, get: () => "visible" });
  const jumped = page.fn.jumpToTop();
  await page.flush();
  assert.deepEqual(rendered(page), turns.slice(0, 10).map((turn) => turn.id));
  assert.equal(page.$(".show-later-turns").textContent, "Show 10 more later messages");
  await page.clock.tick(40);
  await jumped;
  assert.deepEqual(rendered(page), turns.slice(0, 20).map((turn) => turn.id));
  assert.equal(page.state().visibleEndIndex, 20);
  const grown = layout(page);
  page.fn.renderVisibleTurns();
  assert.deepEqual(grown, layout(page), "the same separators and buttons as a whole render");
  assert.equal(page.$$(".show-later-turns").length, 1);

  // A streamed new turn between the paint and the margin renders the same window; the margin
  // still comes, once.
  await page.fn.jumpToBottom();
  const streamed = page.fn.jumpToTop();
  await page.flush();
  page.fn.upsertStreamedProviderTurn(turnRecord({ id: "streamed", role: "assistant", text: "Part", created_at: START_TIME }), false);
  assert.deepEqual(rendered(page), turns.slice(0, 10).map((turn) => turn.id));
  await page.clock.tick(40);
  await streamed;
  assert.deepEqual(rendered(page), turns.slice(0, 20).map((turn) => turn.id));
  assert.ok(unique(page));

  // The find reaches a turn of the margin before the margin is painted.
  await page.fn.jumpToBottom();
  const found = page.fn.jumpToTop();
  await page.flush();
  page.fn.openThreadSearch();
  await page.fn.runThreadSearch("needle");
  await page.clock.tick(40);
  await found;
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(15));
  assert.equal(rendered(page)[0], id(15));
  assert.ok(unique(page));

  // With the current match in the first screen, the margin's matches are highlighted as it comes.
  await page.fn.navigateThreadSearch(-1);
  await page.fn.jumpToBottom();
  const marked = page.fn.jumpToTop();
  await page.flush();
  await page.clock.tick(40);
  await marked;
  const marks = () => page.$$("mark.ov-search-mark").map((mark) => mark.closest("article").dataset.turnId);
  assert.deepEqual(marks(), [id(5), id(15)]);
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(5));
  page.fn.closeThreadSearch();

  // Another thread opened between: only its own turns, never the margin of the thread before.
  const other = await openLong(turns, {
    list_cached_threads: [threadRecord(), threadRecord({ id: "thread_b", title: "B" })],
    list_turns_for_thread: (args) => (args.threadId === "thread_b"
      ? [turnRecord({ id: "b_only", thread_id: "thread_b", text: "B" })] : turns),
  });
  await other.fn.selectThreadById("thread_a");
  Object.defineProperty(other.document, "visibilityState", { configurable: true, get: () => "visible" });
  const left = other.fn.jumpToTop();
  await other.flush();
  const switched = other.fn.selectThreadById("thread_b");
  await other.flush();
  await other.clock.tick(40);
  await Promise.all([left, switched]);
  assert.deepEqual(rendered(other), ["b_only"]);
  assert.deepEqual(other.unhandled(), []);
  assert.deepEqual(page.unhandled(), []);
});

// A window of turns of ordinary size is painted at once: a paint of its newest screen first
// would cost the rest of it a second paint. Only a heavy window paints its newest screen first.
test("a shown page paints an opened window of ordinary turns at once and only a heavy one its newest screen first", async () => {
  const cases = [
    { repeat: 350, first: [50, 60] },
    { repeat: 2500, first: [58, 60] },
  ];
  for (const { repeat, first } of cases) {
    const texts = {};
    for (let index = 50; index < 60; index += 1) texts[index] = `${"long text ".repeat(repeat)} word${index}`;
    const turns = longThread(60, texts);
    const page = await openLong(turns, {
      list_cached_threads: [threadRecord({ id: "thread_b", title: "B" }), threadRecord()],
      list_turns_for_thread: (args) => (args.threadId === "thread_b"
        ? [turnRecord({ id: "b_only", thread_id: "thread_b", text: "B" })] : turns),
    });
    fakeLayout(page);
    Object.defineProperty(page.document, "visibilityState", { configurable: true, get: () => "visible" });
    const opening = page.fn.selectThreadById("thread_a");
    await page.flush();
    assert.deepEqual(rendered(page), turns.slice(...first).map((turn) => turn.id), `turns of ${repeat * 10} characters`);
    await page.clock.tick(40);
    await opening;
    assert.deepEqual(rendered(page), turns.slice(50).map((turn) => turn.id));
    assert.deepEqual(page.unhandled(), []);
  }
});

// A heavy opened window's newest screen is painted before the rest of it; whatever comes
// between the two wins, and the page never holds a turn twice or another thread's turn.
test("a shown page paints the newest screen of an opened thread first and the rest of its window after; a stream, a find or a switch between wins", async () => {
  const texts = {};
  for (let index = 50; index < 60; index += 1) texts[index] = `${"long text ".repeat(2500)} word${index}`;
  const turns = longThread(60, texts);
  const page = await openLong(turns, {
    list_cached_threads: [threadRecord({ id: "thread_b", title: "B" }), threadRecord()],
    list_turns_for_thread: (args) => (args.threadId === "thread_b"
      ? [turnRecord({ id: "b_only", thread_id: "thread_b", text: "B" })] : turns),
  });
  assert.deepEqual(rendered(page), ["b_only"]);
  fakeLayout(page);
  Object.defineProperty(page.document, "visibilityState", { configurable: true, get: () => "visible" });
  const scroller = page.byId("thread-scroll");
  const layout = () => Array.from(page.byId("turn-list").children)
    .map((node) => (node.matches(".turn-date-separator") ? `|${node.textContent}` : node.dataset.turnId || node.textContent));
  const unique = () => new Set(rendered(page)).size === rendered(page).length;
  const open = async (threadId, between = async () => {}) => {
    const opening = page.fn.selectThreadById(threadId);
    await page.flush();
    await between();
    await page.clock.tick(40);
    await opening;
  };

  // Alone: the newest screen, then the window of ten laid out as a whole render lays it out,
  // the view still at the bottom.
  await open("thread_a", async () => {
    assert.deepEqual(rendered(page), [id(58), id(59)]);
    assert.equal(page.$(".show-more-turns").textContent, "Show 10 more earlier messages");
  });
  assert.deepEqual(rendered(page), turns.slice(50).map((turn) => turn.id));
  assert.equal(page.state().visibleStartIndex, 50);
  assert.equal(scroller.scrollTop, scroller.scrollHeight - scroller.clientHeight);
  const grown = layout();
  page.fn.renderVisibleTurns();
  assert.deepEqual(grown, layout(), "the same separators and button as a whole render");

  // A streamed reply between: it shows, and the rest of the window still comes, once.
  await open("thread_b");
  await open("thread_a", async () => {
    page.fn.upsertStreamedProviderTurn(turnRecord({ id: "streamed", role: "assistant", text: "Part", created_at: START_TIME }), false);
    assert.deepEqual(rendered(page), [id(58), id(59), "streamed"]);
  });
  assert.deepEqual(rendered(page), [...turns.slice(50).map((turn) => turn.id), "streamed"]);
  assert.ok(unique());

  // The find reaches a turn of the window not rendered yet.
  await open("thread_b");
  await open("thread_a", async () => {
    page.fn.openThreadSearch();
    await page.fn.runThreadSearch("word52");
  });
  assert.equal(page.state().threadSearch.activeMark.closest("article").dataset.turnId, id(52));
  assert.deepEqual(rendered(page), turns.slice(52).map((turn) => turn.id));
  page.fn.closeThreadSearch();

  // Another thread opened between: its own turns only.
  const left = page.fn.selectThreadById("thread_a");
  await page.flush();
  await open("thread_b");
  await left;
  assert.deepEqual(rendered(page), ["b_only"]);
  assert.deepEqual(page.unhandled(), []);
});
