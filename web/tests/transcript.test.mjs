// Transcript: links in rendered turns.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject } from "./harness.mjs";

function addLink(page, attributes) {
  const link = page.document.createElement("a");
  for (const [name, value] of Object.entries(attributes)) link.setAttribute(name, value);
  const label = page.document.createElement("span");
  label.textContent = "open";
  link.appendChild(label);
  page.byId("turn-list").appendChild(link);
  return { link, label };
}

test("links never navigate the page: message links open externally or download", async () => {
  const page = await openPage({
    answers: { open_external: (args) => (args.url.includes("bad") ? reject("Refused <script>x</script>") : null) },
  });
  const downloads = page.spy("downloadSandboxLink");

  const ext = addLink(page, { class: "msg-link", "data-kind": "ext", href: "https://example.com/doc?q=1" });
  assert.equal(page.click(ext.label), false, "click on a child of the link is cancelled");
  const bad = addLink(page, { class: "msg-link", "data-kind": "ext", href: "https://bad.example/" });
  page.click(bad.link);
  const sandbox = addLink(page, { class: "msg-link", "data-kind": "sandbox", href: "#", "data-sandbox-path": "/mnt/data/a.csv" });
  assert.equal(page.click(sandbox.link), false);
  const plainWeb = addLink(page, { href: "https://elsewhere.example/" });
  assert.equal(page.click(plainWeb.link), false);
  const relative = addLink(page, { href: "other.html" });
  assert.equal(page.click(relative.link), false);
  await page.flush();

  assert.deepEqual(page.callsOf("open_external").map((call) => call.args.url), [
    "https://example.com/doc?q=1",
    "https://bad.example/",
    "https://elsewhere.example/",
  ]);
  assert.equal(bad.link.title, "Couldn't open link: Refused <script>x</script>");
  assert.equal(ext.link.title, "");
  assert.deepEqual(downloads.map((args) => args[0]), [sandbox.link]);
  assert.deepEqual(page.navigations(), []);
  assert.deepEqual(page.unhandled(), []);
});
