import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, readStyleSheet, reject, threadRecord, turnRecord, START_TIME } from "./harness.mjs";

const PLAN_TITLE = "Only one Plan can live in memory";

test("toasts: one at a time, text only, and an old timer never removes a newer toast", async () => {
  const page = await openPage();
  page.fn.showToast("<img src=x>first");
  await page.clock.tick(1000);
  page.fn.showToast("second");
  assert.deepEqual(page.$$(".ov-toast").map((toast) => toast.textContent), ["second"]);
  await page.clock.tick(1200); // the first toast's 2200 ms are up
  assert.deepEqual(page.$$(".ov-toast").map((toast) => toast.textContent), ["second"]);
  await page.clock.tick(999);
  assert.equal(page.$$(".ov-toast").length, 1);
  await page.clock.tick(1);
  assert.equal(page.$$(".ov-toast").length, 0);
  page.fn.showToast("<img src=x onerror=1>");
  assert.equal(page.$$("img").length, 0);
});

test("confirm dialog: true only from its confirm button; Escape and backdrop give false", async () => {
  const page = await openPage();
  const ways = [
    ["confirm", (p) => p.click(p.$(".ov-modal-confirm")), true],
    ["cancel", (p) => p.click(p.$(".ov-modal-btn:not(.ov-modal-confirm)")), false],
    ["escape", (p) => p.key("Escape"), false],
    ["backdrop", (p) => p.mousedown(p.$(".ov-modal-overlay")), false],
  ];
  for (const [name, act, expected] of ways) {
    const answer = page.fn.showConfirmModal("<b>Title</b>", "Body <i>text</i>", undefined, undefined, name === "confirm");
    const modal = page.$(".ov-modal");
    assert.equal(modal.querySelector("h3").textContent, "<b>Title</b>");
    assert.equal(modal.querySelector("p").textContent, "Body <i>text</i>");
    assert.equal(modal.querySelectorAll("b, i").length, 0);
    const buttons = modal.querySelectorAll(".ov-modal-actions button");
    assert.deepEqual(Array.from(buttons, (button) => button.textContent), ["Cancel", "Confirm"]);
    assert.equal(page.document.activeElement, buttons[0], "cancel has the focus");
    assert.equal(buttons[1].classList.contains("ov-modal-danger"), name === "confirm");
    page.mousedown(modal); // a press inside the box keeps it open
    assert.equal(page.$$(".ov-modal-overlay").length, 1);
    act(page);
    assert.equal(await answer, expected, name);
    assert.equal(page.$$(".ov-modal-overlay").length, 0, name);
  }
  assert.deepEqual(page.nativeDialogs, []);
});

test("dialog title and text take the sheet's look", async () => {
  const page = await openPage();
  const sheet = page.document.createElement("style");
  sheet.textContent = readStyleSheet();
  page.document.head.appendChild(sheet);
  const answer = page.fn.showConfirmModal("Title", "Body");
  const style = (selector) => page.window.getComputedStyle(page.$(selector));
  assert.equal(style(".ov-modal h3").fontSize, "16px");
  assert.equal(style(".ov-modal h3").color, "rgb(238, 246, 240)");
  assert.equal(style(".ov-modal p").fontSize, "13px");
  assert.equal(style(".ov-modal p").color, "rgb(168, 186, 176)");
  page.key("Escape");
  assert.equal(await answer, false);
});

test("a new dialog replaces the one on screen, which answers as cancelled", async () => {
  const page = await openPage();
  const first = page.fn.showConfirmModal("First", "one");
  const second = page.fn.showPromptModal("Second");
  assert.equal(await first, false);
  assert.deepEqual(page.$$(".ov-modal h3").map((h) => h.textContent), ["Second"]);
  page.key("Escape");
  assert.equal(await second, null);
  assert.equal(page.$$(".ov-modal-overlay").length, 0);
  // The replaced dialog's key listener is gone: Escape on a fresh dialog resolves only it.
  const third = page.fn.showConfirmModal("Third", "");
  page.key("Escape");
  assert.equal(await third, false);
});

test("prompt dialog: trimmed text, blanks give null, defaults and focus", async () => {
  const page = await openPage();
  const cases = [
    ["  Project notes  ", "enter", "Project notes"],
    ["   ", "enter", null],
    ["kept", "confirm", "kept"],
    ["dropped", "escape", null],
    ["dropped", "backdrop", null],
  ];
  for (const [typed, how, expected] of cases) {
    const answer = page.fn.showPromptModal("Name it", "", "Collection name", "preset");
    const input = page.$(".ov-modal-input");
    assert.equal(page.$(".ov-modal p"), null, "no body paragraph for an empty body");
    assert.equal(input.value, "preset");
    assert.equal(input.placeholder, "Collection name");
    assert.equal(input.spellcheck, false);
    assert.equal(page.document.activeElement, input);
    assert.deepEqual(page.$$(".ov-modal-actions button").map((b) => b.textContent), ["Cancel", "Save"]);
    assert.equal(page.$(".ov-modal-danger"), null);
    input.value = typed;
    if (how === "enter") page.key("Enter", input);
    if (how === "confirm") page.click(page.$(".ov-modal-confirm"));
    if (how === "escape") page.key("Escape", input);
    if (how === "backdrop") page.mousedown(page.$(".ov-modal-overlay"));
    assert.equal(await answer, expected, `${JSON.stringify(typed)} by ${how}`);
  }
});

async function threadPage(options = {}) {
  const turns = options.turns || [
    turnRecord({ id: "turn_1", text: "First reply with CREATE TABLE users (id int);", provider_created_at: 1700000000 }),
    turnRecord({ id: "turn_2", role: "user", text: "thanks", created_at: START_TIME - 5000 }),
  ];
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord()],
      list_turns_for_thread: turns,
      ...(options.answers || {}),
    },
  });
  page.spy("renderMemoryPanel");
  return page;
}

function selectTextOf(page, element) {
  const range = page.document.createRange();
  range.selectNodeContents(element);
  const selection = page.window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

function rightClick(page, target, x = 40, y = 50) {
  const event = new page.window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 });
  return target.dispatchEvent(event);
}

function turnContent(page, id) {
  return page.$(`.turn[data-turn-id="${id}"] .turn-content`);
}

test("memory menu opens only over a selection in an open thread and lists the categories", async () => {
  const page = await threadPage();
  const content = turnContent(page, "turn_1");
  assert.equal(rightClick(page, content), true, "no selection: the web view's own menu");
  assert.equal(page.$(".ov-context-menu"), null);

  selectTextOf(page, content);
  assert.equal(rightClick(page, content), false, "the default menu is suppressed");
  const menu = page.$(".ov-context-menu");
  assert.equal(menu.querySelector(".ov-context-menu-header").textContent, "Save to Memory");
  const items = Array.from(menu.querySelectorAll(".ov-context-menu-item"));
  assert.deepEqual(items.map((item) => item.textContent),
    ["Plan", "Notes", "Schema", "Code", "Config", "API", "Rules", "Other"]);
  assert.deepEqual(items.map((item) => item.querySelector(".memory-badge").classList[1]),
    ["memory-badge-plan", "memory-badge-notes", "memory-badge-schema", "memory-badge-code",
      "memory-badge-config", "memory-badge-api", "memory-badge-rules", "memory-badge-other"]);
  assert.equal(menu.children[2].className, "ov-context-menu-separator");
  assert.equal(menu.style.left, "40px");
  assert.equal(menu.style.top, "50px");

  rightClick(page, content);
  assert.equal(page.$$(".ov-context-menu").length, 1, "a second menu replaces the first");

  const empty = await threadPage({ turns: [] });
  empty.state().selectedThread = null;
  selectTextOf(empty, empty.byId("thread-meta"));
  assert.equal(rightClick(empty, empty.byId("turn-list")), true, "no open thread: no menu");
  assert.equal(empty.$(".ov-context-menu"), null);
});

test("the opening press keeps the menu; later presses outside and Escape dismiss it", async () => {
  const page = await threadPage();
  const content = turnContent(page, "turn_1");
  selectTextOf(page, content);
  rightClick(page, content);
  page.mousedown(page.byId("thread-title"));
  assert.ok(page.$(".ov-context-menu"), "within 350 ms the press is the one that opened it");
  await page.clock.tick(349);
  page.mousedown(page.byId("thread-title"));
  assert.ok(page.$(".ov-context-menu"));
  await page.clock.tick(1);
  page.mousedown(page.$(".ov-context-menu-header"));
  assert.ok(page.$(".ov-context-menu"), "a press inside the menu keeps it");
  page.mousedown(page.byId("thread-title"));
  assert.equal(page.$(".ov-context-menu"), null);

  rightClick(page, content);
  page.key("Escape");
  assert.equal(page.$(".ov-context-menu"), null);
});

test("a menu near the window's edge moves to end 8 px inside it", async () => {
  const page = await threadPage();
  const { window } = page;
  const original = window.HTMLElement.prototype.getBoundingClientRect;
  window.HTMLElement.prototype.getBoundingClientRect = function rect() {
    if (this.classList.contains("ov-context-menu")) return { left: 0, top: 0, width: 200, height: 300, right: 200, bottom: 300 };
    return original.call(this);
  };
  const content = turnContent(page, "turn_1");
  selectTextOf(page, content);
  rightClick(page, content, window.innerWidth - 50, window.innerHeight - 20);
  const menu = page.$(".ov-context-menu");
  assert.equal(menu.style.left, `${window.innerWidth - 200 - 8}px`);
  assert.equal(menu.style.top, `${window.innerHeight - 300 - 8}px`);
  rightClick(page, content, 100, 120);
  assert.equal(page.$(".ov-context-menu").style.left, "100px");
  assert.equal(page.$(".ov-context-menu").style.top, "120px");
});

test("menu items act on the press, keep the selection and save through the guard", async () => {
  const page = await threadPage({
    answers: { add_memory: (args) => ({ id: "mem_new", thread_id: args.threadId, label: args.label, source_ms: args.sourceMs }) },
  });
  page.state().savedMemories = [];
  const content = turnContent(page, "turn_1");
  selectTextOf(page, content);
  rightClick(page, content);
  const notes = page.$$(".ov-context-menu-item")[1];
  assert.equal(page.mousedown(notes), false, "the press is kept from the page");
  assert.equal(page.$(".ov-context-menu"), null, "the menu is dismissed");
  await page.flush();
  assert.deepEqual(page.callsOf("add_memory")[0].args, {
    threadId: "thread_a",
    category: "notes",
    label: null,
    content: "First reply with CREATE TABLE users (id int);",
    sourceMs: 1700000000000,
  });
  assert.equal(page.$(".ov-toast").textContent, "Saved to memory");
  assert.equal(page.spies.renderMemoryPanel.length, 1);
  assert.ok(page.window.getSelection().toString().length > 0, "the selection survives");

  // "Other" asks for a label first.
  const userTurn = turnContent(page, "turn_2");
  selectTextOf(page, userTurn);
  rightClick(page, userTurn);
  page.mousedown(page.$$(".ov-context-menu-item")[7]);
  const input = page.$(".ov-context-menu .ov-other-label-input");
  assert.equal(page.$(".ov-context-menu-header").textContent, "Label (optional)");
  assert.equal(input.placeholder, "Press Enter to save");
  await page.clock.tick(30);
  assert.equal(page.document.activeElement, input);
  input.value = "  Greeting ";
  page.key("Enter", input);
  await page.flush();
  assert.deepEqual(page.callsOf("add_memory")[1].args, {
    threadId: "thread_a",
    category: "other",
    label: "Greeting",
    content: "thanks",
    sourceMs: START_TIME - 5000,
  });
  assert.equal(page.$(".ov-context-menu"), null);
});

// The open thread's saved memories come from the store when the guard first needs them.
async function guardPage(saved, answers = {}) {
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord()],
      list_memories: (args) => (args.threadId === "thread_a" ? saved.map((memory) => ({ ...memory })) : []),
      add_memory: (args) => ({ id: `mem_${args.label}`, thread_id: args.threadId, category: args.category, label: args.label, content: args.content, source_ms: args.sourceMs }),
      ...answers,
    },
  });
  return page;
}

async function answerDialog(page, choice) {
  await page.flush();
  const modal = page.$(".ov-modal");
  assert.ok(modal, "a dialog is shown");
  const title = modal.querySelector("h3").textContent;
  const body = modal.querySelector("p").textContent;
  const button = choice === "confirm" ? modal.querySelector(".ov-modal-confirm") : modal.querySelector(".ov-modal-btn:not(.ov-modal-confirm)");
  const labels = Array.from(modal.querySelectorAll("button"), (b) => b.textContent);
  page.click(button);
  await page.flush();
  return { title, body, labels };
}

test("only one plan: a second plan asks to replace and never stores two", async () => {
  const page = await guardPage([]);
  const save = (content, sourceMs) => page.fn.saveMemoryWithGuard("rules", "plan", content, sourceMs);
  // Both saves start at once; the second still sees the first plan.
  const first = save("1. ship", 1234);
  const second = save("2. test");
  assert.equal(await first, true);
  assert.equal(page.$(".ov-toast").textContent, "Saved as project plan");
  const dialog = await answerDialog(page, "cancel");
  assert.equal(await second, false);
  assert.equal(dialog.title, PLAN_TITLE);
  assert.equal(dialog.body, "The Plan is the single living checklist the next session reads and updates at each transition — keeping two would split that source of truth. To capture other important details, save them as Notes instead.");
  assert.deepEqual(dialog.labels, ["Cancel", "Replace existing Plan"]);
  assert.equal(page.callsOf("add_memory").length, 1);
  assert.equal(page.callsOf("update_memory").length, 0);

  const third = save("3. release");
  await answerDialog(page, "confirm");
  assert.equal(await third, true);
  assert.deepEqual(page.callsOf("update_memory")[0].args, {
    memoryId: "mem_plan", category: "rules", label: "plan", content: "3. release", sourceMs: page.clock.now,
  });
  assert.equal(page.$(".ov-toast").textContent, "Plan replaced");
  assert.equal(page.callsOf("add_memory").length, 1);
});

test("labels are unique per thread, compared trimmed and without letter case", async () => {
  const saved = [
    { id: "m_schema", label: "Users Schema", source_ms: null },
    { id: "m_dated", label: "deploy", source_ms: Date.UTC(2026, 0, 15, 12) },
    { id: "m_plan", label: " PLAN ", source_ms: null },
  ];
  const dated = new Date(Date.UTC(2026, 0, 15, 12)).toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
  const cases = [
    { label: "  users schema ", choice: "cancel", add: { label: "users schema" }, body: "capture date unknown", title: 'Replace "users schema"?' },
    { label: "USERS SCHEMA", choice: "confirm", update: { memoryId: "m_schema", label: "USERS SCHEMA", sourceMs: null }, toast: "Memory updated" },
    { label: "Deploy", choice: "confirm", sourceMs: 99.6, update: { memoryId: "m_dated", label: "Deploy", sourceMs: 100 }, body: `captured ${dated}` },
    { label: "plan", choice: "cancel", result: false, title: PLAN_TITLE },
    { label: "fresh", add: { label: "fresh" }, toast: "Saved to memory" },
    { label: "   ", add: { label: null }, toast: "Saved to memory" },
  ];
  for (const c of cases) {
    const page = await guardPage(saved);
    const result = page.fn.saveMemoryWithGuard("notes", c.label, "body text", c.sourceMs);
    let dialog = null;
    if (c.choice) dialog = await answerDialog(page, c.choice);
    const expectedResult = c.result !== undefined ? c.result : true;
    assert.equal(await result, expectedResult, c.label);
    if (c.title) assert.equal(dialog.title, c.title);
    if (c.body) {
      assert.equal(dialog.body, `A memory labeled "${c.label.trim()}" already exists (${c.body}). Replace it with this version, or keep both?`);
      assert.deepEqual(dialog.labels, ["Keep both", "Replace"]);
    }
    const adds = page.callsOf("add_memory").map((call) => call.args);
    const updates = page.callsOf("update_memory").map((call) => call.args);
    assert.deepEqual(adds, c.add ? [{ threadId: "thread_a", category: "notes", content: "body text", sourceMs: null, ...c.add }] : [], c.label);
    assert.deepEqual(updates, c.update ? [{ category: "notes", content: "body text", ...c.update }] : [], c.label);
    if (c.toast) assert.equal(page.$(".ov-toast").textContent, c.toast);
  }
});

test("the guard stores nothing without a thread or content, and reports failures by toast", async () => {
  const idle = await guardPage([]);
  idle.state().selectedThread = null;
  assert.equal(await idle.fn.saveMemoryWithGuard("notes", null, "text", null), false);
  const blank = await guardPage([]);
  assert.equal(await blank.fn.saveMemoryWithGuard("notes", null, " \n ", null), false);
  assert.equal(idle.callsOf("add_memory").length + blank.callsOf("add_memory").length, 0);

  const failing = {
    add_memory: reject("disk I/O error"),
    update_memory: reject("no such memory"),
  };
  const cases = [
    [[], "fresh", null, "Failed to save memory", "[Orvanel] add_memory failed"],
    [[{ id: "m1", label: "plan" }], "plan", "confirm", "Failed to save plan", "[Orvanel] plan replace failed"],
    [[{ id: "m2", label: "x" }], "x", "confirm", "Failed to update memory", "[Orvanel] memory replace failed"],
  ];
  for (const [saved, label, choice, toast, logLine] of cases) {
    const page = await guardPage(saved, failing);
    const result = page.fn.saveMemoryWithGuard("notes", label, "content", null);
    if (choice) await answerDialog(page, choice);
    assert.equal(await result, false, label);
    assert.equal(page.$(".ov-toast").textContent, toast);
    assert.ok(page.consoleLines.some((line) => line.level === "error" && line.text.startsWith(logLine)), logLine);
    assert.deepEqual(page.unhandled(), []);
    assert.deepEqual(page.nativeDialogs, []);
  }
});

test("Enter that ends an input-method composition confirms neither the prompt nor the label box", async () => {
  const page = await threadPage({
    answers: { add_memory: (args) => ({ id: "mem_other", thread_id: args.threadId, label: args.label }) },
  });
  const composing = [{ isComposing: true }, { keyCode: 229 }];

  let settled = null;
  const answer = page.fn.showPromptModal("Name it");
  answer.then((value) => {
    settled = { value };
  });
  const input = page.$(".ov-modal-input");
  input.value = "日本語";
  for (const init of composing) {
    page.key("Enter", input, init);
    await page.flush();
    assert.equal(settled, null, JSON.stringify(init));
    assert.equal(page.$$(".ov-modal-overlay").length, 1, JSON.stringify(init));
  }
  page.key("Enter", input);
  assert.equal(await answer, "日本語");

  const content = turnContent(page, "turn_1");
  selectTextOf(page, content);
  rightClick(page, content);
  page.mousedown(page.$$(".ov-context-menu-item")[7]);
  const label = page.$(".ov-other-label-input");
  label.value = "かな";
  for (const init of composing) {
    page.key("Enter", label, init);
    await page.flush();
  }
  assert.equal(page.callsOf("add_memory").length, 0, "composition Enter saves nothing");
  assert.ok(page.$(".ov-context-menu"), "the menu stays open");
  page.key("Enter", label);
  await page.flush();
  assert.equal(page.callsOf("add_memory")[0].args.label, "かな");
});

// Two threads of one service and a memory store the fake answers from, per thread.
async function twoThreadPage(stored) {
  const store = stored.map((memory) => ({ collection_name: null, source_ms: null, ...memory }));
  let next = 1;
  const page = await openPage({
    answers: {
      list_cached_threads: [threadRecord(), threadRecord({ id: "thread_b", remote_thread_id: "c0ffee-2", title: "Other" })],
      list_memories: (args) => store.filter((memory) => memory.thread_id === args.threadId),
      add_memory: (args) => {
        const record = { id: `mem_${next++}`, thread_id: args.threadId, category: args.category, label: args.label, content: args.content, source_ms: args.sourceMs, collection_name: null };
        store.push(record);
        return record;
      },
      update_memory: () => null,
    },
  });
  return { page, store };
}

test("the guard compares only the open thread's memories, loading them when the cache is not its", async () => {
  const planA = { id: "m_plan_a", thread_id: "thread_a", label: "plan", content: "A's plan" };

  // No list loaded yet: the store's plan still counts, so a second plan is never stored.
  const fresh = await twoThreadPage([planA]);
  const second = fresh.page.fn.saveMemoryWithGuard("rules", "plan", "another plan", null);
  const dialog = await answerDialog(fresh.page, "cancel");
  assert.equal(await second, false);
  assert.equal(dialog.title, PLAN_TITLE);
  assert.equal(fresh.page.callsOf("add_memory").length, 0);

  // The cached list is thread A's; in thread B "Plan" is B's first plan, and A's stays as it was.
  const { page, store } = await twoThreadPage([planA]);
  Object.assign(page.state(), { savedMemories: [{ ...planA, collection_name: null }], savedMemoriesThreadId: "thread_a" });
  await page.fn.selectThreadById("thread_b", { autoSync: false });
  const saved = page.fn.saveMemoryWithGuard("rules", "plan", "B's plan", 42);
  await page.flush();
  // Were the user asked to replace a plan here, saying yes must still leave A's plan alone.
  if (page.$(".ov-modal")) await answerDialog(page, "confirm");
  assert.equal(await saved, true);
  assert.deepEqual(page.callsOf("update_memory"), [], "A's plan is not overwritten");
  assert.deepEqual(page.callsOf("add_memory").map((call) => call.args.threadId), ["thread_b"]);
  assert.deepEqual(store.filter((memory) => memory.label === "plan").map((memory) => memory.thread_id), ["thread_a", "thread_b"]);

  // Saving B's plan again now asks, and replaces B's own plan.
  const again = page.fn.saveMemoryWithGuard("rules", "plan", "B's plan, v2", 43);
  const replace = await answerDialog(page, "confirm");
  assert.equal(replace.title, PLAN_TITLE);
  assert.equal(await again, true);
  assert.deepEqual(page.callsOf("update_memory").map((call) => call.args.memoryId), ["mem_1"]);
});

test("a failed list of the thread's memories stores nothing under a label", async () => {
  const page = await guardPage([], { list_memories: reject("database is locked") });
  assert.equal(await page.fn.saveMemoryWithGuard("rules", "plan", "plan text", null), false);
  assert.equal(page.callsOf("add_memory").length, 0);
  assert.equal(page.$(".ov-toast").textContent, "Failed to save memory");
  assert.ok(page.consoleLines.some((line) => line.level === "error" && line.text.startsWith("[Orvanel] list_memories failed")));
});
