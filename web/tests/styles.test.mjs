// Values of the style sheet that are easy to lose in an edit, read back through the cascade.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { JSDOM } from "jsdom";
import { WEB_DIR } from "./harness.mjs";

const css = fs.readFileSync(path.join(WEB_DIR, "src", "styles.css"), "utf8");

test("turn action rows sit at the top right of every turn", () => {
  const { window } = new JSDOM(`<style>${css}</style><div class="turn-list">
    <article class="turn turn-user"><div class="turn-actions"></div></article>
    <article class="turn turn-assistant"><div class="turn-actions"></div></article></div>`);
  for (const row of window.document.querySelectorAll(".turn-actions")) {
    const style = window.getComputedStyle(row);
    const role = row.parentElement.className;
    assert.equal(style.position, "absolute", role);
    assert.equal(style.top, "0px", role);
    assert.equal(style.right, "0px", role);
  }
});
