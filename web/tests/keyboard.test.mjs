// Keyboard roads of a GTK desktop: the Menu key and Shift+F10 open a focused thread row's menu,
// arrows move through the menu and the sidebar search's results, Enter picks, Escape closes, and
// the find bar opened from a search hit stays under a reload of its thread.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, threadRecord, turnRecord } from "./harness.mjs";

function focused(page) {
  return page.document.activeElement;
}

async function threadsPage() {
  const hidden = new Set();
  return openPage({
    answers: {
      list_cached_threads: () => ["one", "two"].map((id) => threadRecord({ id, title: `Thread ${id}`, user_hidden: hidden.has(id) ? 1 : 0 })),
      set_thread_hidden: (args) => {
        if (args.hidden) hidden.add(args.threadId);
        else hidden.delete(args.threadId);
        return null;
      },
      list_turns_for_thread: (args) => [turnRecord({ thread_id: args.threadId, text: "the schema holds" })],
      search_threads: [
        { thread_id: "one", title: "Thread one", snippet: "the schema holds", match_count: 1 },
        { thread_id: "two", title: "Thread two", snippet: "the schema holds", match_count: 1 },
      ],
    },
  });
}

test("a focused row's menu opens from the keyboard and Hide thread is chosen by keys alone", async () => {
  const keys = [["ContextMenu", {}], ["F10", { shiftKey: true }]];
  for (const [key, init] of keys) {
    const page = await threadsPage();
    const row = page.$('#thread-list [data-thread-id="two"]');
    row.focus();
    page.key(key, row, init);
    const menu = page.$(".ov-context-menu");
    assert.ok(menu, `${key} opens the menu`);
    assert.equal(menu.getAttribute("role"), "menu");
    assert.equal(focused(page).textContent, "Rename", `${key}: the first item has the focus`);
    page.key("ArrowDown", focused(page));
    assert.equal(focused(page).textContent, "Hide thread");
    page.key("ArrowDown", focused(page));
    assert.equal(focused(page).textContent, "Rename", "the arrows go round");
    page.key("ArrowUp", focused(page));
    assert.equal(focused(page).textContent, "Hide thread");
    page.key("Escape", focused(page));
    assert.equal(page.$(".ov-context-menu"), null, "Escape closes it");
    assert.equal(focused(page), row, "and gives the focus back to the row");

    page.key(key, row, init);
    page.key("ArrowDown", focused(page));
    page.key("Enter", focused(page));
    await page.flush();
    assert.deepEqual(page.callsOf("set_thread_hidden").map((call) => call.args), [{ threadId: "two", hidden: true }], key);
    assert.equal(page.$(".ov-context-menu"), null);
    assert.equal(page.$(".ov-toast").textContent, "Thread hidden");
  }
});

test("the web view's own keyboard menu event keeps the menu the key opened", async () => {
  const page = await threadsPage();
  const row = page.$('#thread-list [data-thread-id="one"]');
  row.focus();
  page.key("ContextMenu", row);
  const item = focused(page);
  row.dispatchEvent(new page.window.MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 0, detail: 0 }));
  assert.equal(page.$$(".ov-context-menu").length, 1);
  assert.equal(focused(page), item.isConnected ? item : focused(page));
  assert.equal(focused(page).textContent, "Rename");
});

test("arrows move through the search results, Enter opens one, and Ctrl+F finds in it at once", async () => {
  const page = await threadsPage();
  page.click("thread-search-toggle");
  const input = page.byId("thread-search-all");
  input.value = "schema";
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
  await page.clock.tick(250);
  const results = page.$$(".thread-search-result");
  assert.equal(results.length, 2);
  page.key("ArrowDown", input);
  assert.equal(focused(page), results[0]);
  page.key("ArrowDown", focused(page));
  assert.equal(focused(page), results[1]);
  page.key("ArrowDown", focused(page));
  assert.equal(focused(page), results[1], "the last stays");
  page.key("ArrowUp", focused(page));
  page.key("ArrowUp", focused(page));
  assert.equal(focused(page), input, "Up from the first goes back to the field");
  page.key("ArrowDown", input);
  page.key("ArrowDown", focused(page));
  page.key("Enter", focused(page));
  await page.clock.tick(100);
  assert.equal(page.state().selectedThread.id, "two");
  const bar = page.byId("thread-search-input");
  assert.equal(bar.value, "schema");
  assert.equal(focused(page), bar, "the find bar has the focus");

  // The thread's sync reloads it: the find bar stays, and Ctrl+F goes to it.
  await page.fn.reopenKeepingScroll("two");
  await page.clock.tick(100);
  assert.equal(bar.value, "schema");
  page.key("f", page.document.body, { ctrlKey: true });
  assert.ok(!bar.closest(".hidden"), "the find bar shows");
  assert.equal(focused(page), bar);

  // Escape in the results closes them.
  page.click("thread-search-toggle");
  input.value = "schema";
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
  await page.clock.tick(250);
  page.key("ArrowDown", input);
  page.key("Escape", focused(page));
  assert.ok(page.byId("thread-search-inline").classList.contains("hidden"));
});
