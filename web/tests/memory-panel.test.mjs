import { test } from "node:test";
import assert from "node:assert/strict";
import { reject, START_TIME } from "./harness.mjs";
import { answerDialog, decodeDataUrl, memoryPage, memoryRecord, toastText } from "./memory-fixture.mjs";

const note = (id, content, extra = {}) => memoryRecord({ id, category: "notes", content, ...extra });

async function openPanel(page) {
  page.click("jump-memory");
  await page.flush();
}

test("count line: dense text size and reference files", async () => {
  const schema = "CREATE TABLE big (id int);\n" + "x".repeat(6000);
  const cases = [
    [[note("n1", "first"), note("n2", "second"), note("n3", "third"), memoryRecord({ id: "s", category: "schema", content: schema })],
      (page, memories) => `(4) · ${(page.fn.buildMemoryAttachmentText(memories.slice(0, 3)).length / 1000).toFixed(1)}k + 1 ref file`],
    [[memoryRecord({ id: "f", category: "file", label: "dump.sql", content: "select 1" })], () => "(1) · 1 ref file"],
    [[memoryRecord({ id: "f1", category: "file", label: "a.json", content: "{}" }), memoryRecord({ id: "f2", category: "file", label: "b.json", content: "[]" })], () => "(2) · 2 ref files"],
    [[], () => ""],
  ];
  for (const [memories, expected] of cases) {
    const { page } = await memoryPage({ memories });
    await openPanel(page);
    assert.equal(page.byId("memory-count").textContent, expected(page, memories));
  }
  const { page } = await memoryPage();
  await openPanel(page);
  assert.equal(page.$("#memory-list .memory-empty").textContent,
    "Right-click selected text in the thread to save it to memory, or scan for suggestions below.");
  assert.ok(page.byId("memory-review-open").classList.contains("hidden"));
});

test("rows: badge, name, time, preview and buttons; markup stays text; the plan shows its badge", async () => {
  const { page } = await memoryPage({
    memories: [
      memoryRecord({ id: "m1", category: "code", label: "<b>helper</b>", content: "<img src=x onerror=alert(1)>", source_ms: START_TIME - 3600000 }),
      memoryRecord({ id: "m2", category: "rules", label: " Plan ", content: "1. ship" }),
      memoryRecord({ id: "m3", category: "weird", content: "unknown category" }),
    ],
  });
  await openPanel(page);
  const rows = page.$$("#memory-list .memory-item");
  assert.equal(rows.length, 3);
  assert.equal(page.$("#memory-list .memory-save-collection").textContent, "Save as global collection");
  assert.ok(page.$("#memory-list .memory-save-collection > svg.ov-icon[data-icon='globe'] path"), "a drawn globe");
  const [code, plan, weird] = rows;
  assert.equal(code.querySelector(".memory-badge").className, "memory-badge memory-badge-code");
  assert.equal(code.querySelector(".memory-name").textContent, "<b>helper</b>");
  assert.equal(code.querySelector(".memory-preview").textContent, "<img src=x onerror=alert(1)>");
  assert.equal(page.$$("#memory-list img, #memory-list b").length, 0, "markup is shown as text");
  assert.equal(code.querySelector(".memory-time").textContent, page.fn.formatSourceTime(START_TIME - 3600000));
  // Icons are drawn, not emoji: a fresh desktop has no emoji font.
  assert.deepEqual(Array.from(code.querySelectorAll("button"), (b) => [b.textContent, b.title, b.getAttribute("aria-label")]),
    [["", "Attach to next message", "Attach to next message"], ["✎", "Edit memory", "Edit memory"], ["×", "Delete memory", "Delete memory"]]);
  assert.ok(code.querySelector(".memory-attach > svg.ov-icon[data-icon='paperclip'] path"));
  assert.equal(plan.querySelector(".memory-badge").className, "memory-badge memory-badge-plan");
  assert.equal(plan.querySelector(".memory-badge").textContent, "Plan");
  assert.equal(plan.querySelector(".memory-name"), null, "the plan's label is not shown as a name");
  assert.equal(weird.querySelector(".memory-badge").textContent, "weird");

  page.click(code.querySelector(".memory-preview"));
  assert.ok(code.classList.contains("expanded"));
  page.click(code.querySelector(".memory-attach"));
  assert.ok(code.classList.contains("expanded"), "a button's click does not toggle the row");
  page.click(code);
  assert.ok(!code.classList.contains("expanded"));
});

test("attaching a memory: the file name rules, the type and a UTF-8 data URL in the tray", async () => {
  const cases = [
    [{ category: "file", label: "workflow.json", content: "{\"a\": 1}" }, "workflow.json", "application/json"],
    [{ category: "notes", label: "API keys & notes", content: "key: ✓ café" }, "API_keys_notes.txt", "text/plain"],
    [{ category: "code", label: null, content: "print(1)" }, "code-memory.txt", "text/plain"],
    [{ category: "file", label: "Makefile", content: "all:" }, "Makefile.txt", "text/plain"],
    [{ category: "config", label: "settings.json", content: "{}" }, "settings.json.txt", "text/plain"],
  ];
  for (const [fields, name, mimeType] of cases) {
    const { page } = await memoryPage({ memories: [memoryRecord({ id: "m", ...fields })] });
    await openPanel(page);
    page.click(page.$("#memory-list .memory-attach"));
    const [item] = page.state().pendingAttachments;
    assert.equal(item.name, name);
    assert.equal(item.mimeType, mimeType);
    assert.match(item.id, /^mematt_\d+_[0-9a-f]+$/);
    assert.equal(item.size, fields.content.length);
    const { head, text } = decodeDataUrl(item.dataUrl);
    assert.equal(head, `data:${mimeType};base64`);
    assert.equal(text, fields.content);
    assert.equal(toastText(page), `Attached "${name}" to next message`);
  }
});

test("editing: the source time stays, a cleared label is none, empty content is refused", async () => {
  const memory = memoryRecord({ id: "m1", category: "api", label: "endpoints", content: "GET /a", source_ms: 1234 });
  const { page, store } = await memoryPage({ memories: [memory] });
  await openPanel(page);
  page.click(page.$("#memory-list .memory-edit"));
  const editor = page.$("#memory-list .memory-editor");
  const [label, content] = [editor.querySelector("input"), editor.querySelector("textarea")];
  assert.equal(label.placeholder, "Label (optional — labels group versions)");
  assert.equal(label.value, "endpoints");
  assert.equal(page.document.activeElement, content);
  page.click(editor);
  assert.ok(page.$("#memory-list .memory-editor"), "clicks inside the editor do not toggle the row");

  content.value = "   ";
  page.click(editor.querySelector(".memory-editor-save"));
  await page.flush();
  assert.equal(toastText(page), "Memory content cannot be empty");
  assert.equal(page.callsOf("update_memory").length, 0);
  assert.ok(page.$("#memory-list .memory-editor"), "the editor stays");

  label.value = "  ";
  content.value = "  GET /a\nPOST /b  ";
  page.click(editor.querySelector(".memory-editor-save"));
  await page.flush();
  assert.deepEqual(page.callsOf("update_memory")[0].args,
    { memoryId: "m1", category: "api", label: null, content: "GET /a\nPOST /b", sourceMs: null });
  assert.equal(toastText(page), "Memory updated");
  assert.equal(store.memories[0].source_ms, 1234);
  assert.equal(page.$("#memory-list .memory-editor"), null, "rendered again");
  assert.equal(page.$("#memory-list .memory-name"), null, "now unlabelled");
});

test("a failed edit says so and renders again; an open editor outlives another render", async () => {
  const { page } = await memoryPage({
    memories: [note("m1", "one"), note("m2", "two")],
    answers: { update_memory: reject("database is locked") },
  });
  await openPanel(page);
  page.click(page.$$("#memory-list .memory-edit")[1]);
  const textarea = page.$("#memory-list textarea");
  textarea.value = "typed but not saved";
  await page.fn.renderMemoryPanel();
  assert.equal(page.$("#memory-list textarea"), textarea, "what the user typed is still there");
  assert.equal(page.$$("#memory-list .memory-item").length, 2);
  page.click(page.$("#memory-list .memory-editor-save"));
  await page.flush();
  assert.equal(toastText(page), "Failed to update memory");
  assert.equal(page.$("#memory-list .memory-editor"), null);
});

test("deleting a memory from the thread view", async () => {
  const { page, store } = await memoryPage({ memories: [note("m1", "one"), note("m2", "two")] });
  await openPanel(page);
  page.click(page.$$("#memory-list .memory-delete")[0]);
  await page.flush();
  assert.deepEqual(page.callsOf("delete_memory").map((c) => c.args), [{ memoryId: "m1" }]);
  assert.equal(toastText(page), "Memory removed");
  assert.deepEqual(store.memories.map((m) => m.id), ["m2"]);
  assert.equal(page.$$("#memory-list .memory-item").length, 1);
});

test("saving as a global collection: the prompt, the replace-by-name save and the toast", async () => {
  const { page, store } = await memoryPage({
    thread: { title: "  Schema review  " },
    memories: [note("m1", "one"), note("m2", "two"), memoryRecord({ id: "old", thread_id: "thread_z", collection_name: "Schema review" })],
  });
  await openPanel(page);
  page.click(page.$("#memory-list .memory-save-collection"));
  await page.flush();
  const modal = page.$(".ov-modal");
  assert.equal(modal.querySelector("h3").textContent, "Save as global collection");
  assert.equal(modal.querySelector("p").textContent,
    "Saves all 2 of this thread’s memories as a named collection, usable in any chat on either tab.");
  assert.equal(modal.querySelector("input").value, "Schema review");
  assert.equal(modal.querySelector("input").placeholder, "Collection name");
  assert.equal(modal.querySelector(".ov-modal-confirm").textContent, "Save collection");
  await answerDialog(page, "confirm");
  assert.deepEqual(page.callsOf("save_thread_memories_as_collection")[0].args, { threadId: "thread_a", name: "Schema review" });
  assert.equal(toastText(page), 'Saved "Schema review" (2 memories) to Global');
  assert.deepEqual(store.memories.filter((m) => m.collection_name === "Schema review").map((m) => m.content), ["one", "two"]);

  page.click(page.$("#memory-list .memory-save-collection"));
  await answerDialog(page, "cancel");
  assert.equal(page.callsOf("save_thread_memories_as_collection").length, 1, "Cancel saves nothing");
});

test("global view: the list, an open collection, attach all and removing members", async () => {
  const collected = (id, fields) => memoryRecord({ id, thread_id: "thread_z", collection_name: "Team <rules>", ...fields });
  const { page, store } = await memoryPage({
    thread: { title: "My thread" },
    memories: [
      collected("c1", { category: "rules", content: "always test" }),
      collected("c2", { category: "notes", content: "a short note" }),
      memoryRecord({ id: "c3", thread_id: "thread_z", collection_name: "Solo", content: "x" }),
    ],
  });
  await openPanel(page);
  page.click("memory-view-global");
  await page.flush();
  assert.ok(page.byId("memory-view-global").classList.contains("active"));
  assert.ok(page.byId("memory-drop").classList.contains("hidden"));
  assert.ok(page.byId("memory-scan").classList.contains("hidden"));
  assert.ok(page.byId("memory-global-back").classList.contains("hidden"));
  assert.equal(page.byId("memory-count").textContent, "(2)");
  const rows = page.$$("#memory-list .memory-collection-row");
  assert.deepEqual(rows.map((r) => [r.querySelector(".memory-collection-name").textContent, r.querySelector(".memory-collection-count").textContent]),
    [["Team <rules>", "2 memories"], ["Solo", "1 memory"]]);

  page.click(rows[0]);
  await page.flush();
  assert.equal(page.state().memoryCollection, "Team <rules>");
  assert.ok(!page.byId("memory-global-back").classList.contains("hidden"));
  assert.equal(page.byId("memory-count").textContent, "Team <rules> (2)");
  const attachAll = page.$("#memory-list .memory-attach-all");
  assert.equal(attachAll.textContent, 'Attach all to "My thread"');
  assert.ok(attachAll.querySelector("svg.ov-icon[data-icon='paperclip']"));
  assert.equal(page.$$("#memory-list .memory-edit").length, 0, "no editing in a collection");
  page.click(attachAll);
  const tray = page.state().pendingAttachments;
  assert.deepEqual(tray.map((a) => a.name), ["Team_rules__memory.txt"]);
  assert.match(tray[0].id, /^mematt_/);
  assert.match(decodeDataUrl(tray[0].dataUrl).text, /^\[PROJECT MEMORY\]\n\n## Rules\n/);
  assert.equal(toastText(page), 'Attached "Team <rules>" (1 file) to next message');

  page.click(page.$$("#memory-list .memory-delete")[1]);
  await page.flush();
  assert.equal(toastText(page), "Removed from collection");
  assert.deepEqual(store.memories.filter((m) => m.collection_name === "Team <rules>").map((m) => m.id), ["c1"]);
  assert.equal(page.byId("memory-count").textContent, "Team <rules> (1)");

  page.click("memory-global-back");
  await page.flush();
  assert.equal(page.state().memoryCollection, null);
  assert.equal(page.$$("#memory-list .memory-collection-row").length, 2);
  page.click(page.$$("#memory-list .memory-collection-row")[1]);
  await page.flush();
  page.click("memory-view-thread");
  await page.flush();
  assert.equal(page.state().memoryCollection, null, "switching tabs closes the collection");
});

test("attach all with files makes two attachments; without a thread it is disabled", async () => {
  const collected = (id, fields) => memoryRecord({ id, thread_id: "thread_z", collection_name: "kit", ...fields });
  const { page } = await memoryPage({
    thread: { title: "   " },
    memories: [
      collected("c1", { content: "short" }),
      collected("c2", { category: "file", label: "flow.json", content: "{}" }),
      collected("c3", { category: "code", content: "y".repeat(4001) }),
    ],
  });
  Object.assign(page.state(), { memoryView: "global", memoryCollection: "kit" });
  await page.fn.renderMemoryPanel();
  const button = page.$("#memory-list .memory-attach-all");
  assert.equal(button.textContent, "Attach all to this thread");
  assert.equal(button.title, "Attach every memory in this collection to the open thread’s next message");
  page.click(button);
  assert.deepEqual(page.state().pendingAttachments.map((a) => a.name), ["kit_memory.txt", "kit_reference.txt"]);
  assert.equal(toastText(page), 'Attached "kit" (2 files) to next message');
  const reference = decodeDataUrl(page.state().pendingAttachments[1].dataUrl).text;
  assert.match(reference, /CONTENTS \(search by exact name\):\n {2}1\. flow\.json\n {2}2\. Code \[Code\]\n/);

  page.fn.showEmptyState("ChatGPT workspace", "");
  await page.fn.renderMemoryPanel();
  const disabled = page.$("#memory-list .memory-attach-all");
  assert.ok(disabled.disabled);
  assert.equal(disabled.title, "Open a thread first");
});

test("deleting a collection asks first and stops at the first failed delete", async () => {
  const collected = (id) => memoryRecord({ id, thread_id: "thread_z", collection_name: "kit", content: id });
  let deletes = 0;
  const { page, store } = await memoryPage({
    memories: [collected("c1"), collected("c2"), collected("c3")],
    answers: {
      delete_memory: (args) => {
        deletes += 1;
        if (deletes === 2) return reject("disk I/O error");
        store.memories = store.memories.filter((m) => m.id !== args.memoryId);
        return null;
      },
    },
  });
  Object.assign(page.state(), { memoryView: "global" });
  await page.fn.renderMemoryPanel();
  page.click(page.$("#memory-list .memory-collection-row .memory-delete"));
  const keep = await answerDialog(page, "cancel");
  assert.equal(keep.title, 'Delete "kit"?');
  assert.equal(keep.body, "This removes the entire global collection. Thread memories it was made from are unaffected.");
  assert.equal(page.callsOf("delete_memory").length, 0);
  assert.equal(page.state().memoryCollection, undefined, "the delete button does not open the collection");

  page.click(page.$("#memory-list .memory-collection-row .memory-delete"));
  await page.flush();
  assert.ok(page.$(".ov-modal-danger"), "shown as dangerous");
  assert.equal(page.$(".ov-modal-confirm").textContent, "Delete collection");
  await answerDialog(page, "confirm");
  assert.deepEqual(page.callsOf("delete_memory").map((c) => c.args.memoryId), ["c1", "c2"]);
  assert.deepEqual(store.memories.map((m) => m.id), ["c2", "c3"], "the rest stays");
  assert.equal(page.$(".memory-collection-count").textContent, "2 memories");
});

test("listing failures are only logged: the thread view keeps its rows, the global view empties", async () => {
  let failing = false;
  const { page } = await memoryPage({
    memories: [note("m1", "one")],
    answers: {
      list_memories: () => (failing ? reject("database is locked") : [note("m1", "one")]),
      list_memory_collections: reject("database is locked"),
    },
  });
  await openPanel(page);
  failing = true;
  await page.fn.renderMemoryPanel();
  assert.equal(page.$$("#memory-list .memory-item").length, 1, "the thread view keeps what it showed");
  assert.equal(page.byId("memory-count").textContent, "(1) · 0.1k");
  assert.ok(page.consoleLines.some((l) => l.level === "error" && l.text.startsWith("[Orvanel] renderThreadMemoryView failed")));
  page.click("memory-view-global");
  await page.flush();
  assert.equal(page.byId("memory-list").children.length, 0);
  assert.ok(page.consoleLines.some((l) => l.level === "error" && l.text.startsWith("[Orvanel] renderGlobalMemoryView failed")));
});

// The globe stands apart from its label (a bare text label is no element for the stylesheet
// to see), and a notice stands above the composer bar instead of over it.
test("the collection button's icon keeps its gap; a notice stands clear of the composer", async () => {
  const { page } = await memoryPage({ memories: [memoryRecord({ id: "m1" })] });
  await openPanel(page);
  const icon = page.$("#memory-list .memory-save-collection > svg.ov-icon");
  assert.equal(icon.getAttribute("class"), "ov-icon ov-icon-lead");
  const composer = page.byId("composer-shell");
  composer.getBoundingClientRect = () => ({ top: 700, bottom: 820, left: 320, right: 1440, width: 1120, height: 120 });
  Object.defineProperty(page.window, "innerHeight", { configurable: true, value: 820 });
  const toast = page.fn.showToast("1 file added to memory");
  assert.equal(toast.style.bottom, "132px", "12 px above the composer's top");
  // No composer on screen: the stylesheet's place.
  composer.getBoundingClientRect = () => ({ top: 0, bottom: 0, left: 0, right: 0, width: 0, height: 0 });
  assert.equal(page.fn.showToast("again").style.bottom, "");
});
