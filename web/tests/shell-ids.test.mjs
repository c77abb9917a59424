import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { JSDOM } from "jsdom";
import { openPage, INDEX_HTML } from "./harness.mjs";

// Every id the script looks up must exist exactly once in the page it runs on.
async function checkPage(htmlPath) {
  const page = await openPage({ htmlPath });
  const ids = Array.from(page.eval("ELEMENT_IDS"));
  const doc = new JSDOM(fs.readFileSync(htmlPath, "utf8")).window.document;
  const missing = ids.filter((id) => doc.querySelectorAll(`[id="${id}"]`).length !== 1);
  assert.deepEqual(missing, [], `ids missing or repeated in ${htmlPath}`);
  const all = Array.from(doc.querySelectorAll("[id]"), (element) => element.id);
  assert.equal(new Set(all).size, all.length, "ids are unique");
  const pills = Array.from(doc.querySelectorAll(".service-pill"), (pill) => pill.dataset.service);
  assert.deepEqual(pills, ["chatgpt", "claude"]);
  assert.ok(doc.querySelector("#boot-fallback .boot-card"));
  assert.ok(page.ready(), "the page boots");
}

test("the real page carries every element the script binds", () => checkPage(INDEX_HTML));
