// Provider sync and the provider controls: signing out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject } from "./harness.mjs";

test("sign-out asks first, then reports the result on the status line as text", async () => {
  const page = await openPage({ answers: { sign_out_provider: reject("Window <b>gone</b>") } });
  page.click("provider-sign-out");
  await page.flush();
  const modal = page.$(".ov-modal");
  assert.equal(modal.querySelector("h3").textContent, "Sign out of ChatGPT?");
  assert.equal(
    modal.querySelector("p").textContent,
    "This logs the provider window out of your ChatGPT account so you can sign into a different one. Your locally saved conversations are not affected.",
  );
  page.click(modal.querySelector(".ov-modal-btn:not(.ov-modal-confirm)"));
  await page.flush();
  assert.equal(page.callsOf("sign_out_provider").length, 0, "cancel signs nothing out");

  page.click("provider-sign-out");
  await page.flush();
  const confirm = page.$(".ov-modal-confirm");
  assert.equal(confirm.textContent, "Sign out");
  page.click(confirm);
  await page.flush();
  assert.deepEqual(page.callsOf("sign_out_provider")[0].args, { service: "chatgpt" });
  assert.equal(page.byId("provider-status").dataset.status, "error");
  assert.equal(page.byId("provider-status-text").textContent, "Window <b>gone</b>");
  assert.equal(page.byId("provider-status-text").children.length, 0);

  const ok = await openPage({ prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" } });
  ok.click("provider-sign-out");
  await ok.flush();
  ok.click(ok.$(".ov-modal-confirm"));
  await ok.flush();
  assert.deepEqual(ok.callsOf("sign_out_provider")[0].args, { service: "claude" });
  assert.equal(ok.byId("provider-status-text").textContent,
    "Signed out. Log into Claude in the provider window, then refresh threads.");
});
