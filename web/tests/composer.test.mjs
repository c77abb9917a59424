// The composer: submitting, keys, a send that throws, picked files.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, threadRecord } from "./harness.mjs";

async function composerPage(options = {}) {
  const page = await openPage({
    answers: { list_cached_threads: options.threads || [threadRecord()] },
    ...options,
  });
  page.spy("sendMessage", options.send || (async () => {}));
  page.spy("stopProviderSend", async () => {});
  page.spy("renderAttachmentTray");
  return page;
}

function submit(page) {
  const form = page.byId("composer-form");
  const event = new page.window.Event("submit", { bubbles: true, cancelable: true });
  const notPrevented = form.dispatchEvent(event);
  return notPrevented;
}

test("composer submit: what is sent, what is not, and the stop rule", async () => {
  const attachment = { id: "attachment_1", name: "a.txt", mimeType: "text/plain", size: 10, dataUrl: "data:text/plain;base64,YQ==" };
  const cases = [
    { name: "typed text is sent as typed", text: "  hello there \n", sent: ["  hello there \n"] },
    { name: "blank text with an empty tray is not sent", text: "  \n ", sent: [] },
    { name: "blank text with one attachment is sent", text: "   ", tray: [attachment], sent: ["   "] },
    { name: "nothing without an open thread", text: "hi", threads: [], sent: [] },
    { name: "in flight the button stops the send", text: "hi", inFlight: true, sent: [], stops: 1 },
  ];
  for (const c of cases) {
    const page = await composerPage({ threads: c.threads });
    const state = page.state();
    if (c.tray) state.pendingAttachments = c.tray.map((item) => ({ ...item }));
    if (c.inFlight) state.providerSendInFlight = true;
    page.byId("composer-input").value = c.text;
    assert.equal(submit(page), false, `${c.name}: the browser's submission is suppressed`);
    await page.flush();
    assert.deepEqual(page.spies.sendMessage.map((args) => args[0]), c.sent, c.name);
    assert.equal(page.spies.stopProviderSend.length, c.stops || 0, c.name);
    if (c.sent.length) assert.equal(page.byId("composer-input").value, "", `${c.name}: box emptied`);
    assert.deepEqual(page.navigations(), [], c.name);
  }
});

test("Enter submits the composer; Shift+Enter and input-method composition do not", async () => {
  const page = await composerPage();
  const input = page.byId("composer-input");
  input.value = "one";
  assert.equal(page.key("Enter", input, { shiftKey: true }), true);
  assert.equal(page.key("Enter", input, { isComposing: true }), true);
  await page.flush();
  assert.equal(page.spies.sendMessage.length, 0);
  assert.equal(page.key("Enter", input), false, "the new line is suppressed");
  await page.flush();
  assert.deepEqual(page.spies.sendMessage.map((args) => args[0]), ["one"]);
});

test("a send that throws restores text and attachments and shows the reason unchanged", async () => {
  const attachment = { id: "attachment_1", name: "a.txt", mimeType: "text/plain", size: 10, dataUrl: "data:," };
  const reasons = [
    [new Error("Provider said <b>no</b>"), "Provider said <b>no</b>"],
    ["rejected as text", "rejected as text"],
    [{}, "Message send failed before reaching ChatGPT."],
  ];
  for (const [thrown, hint] of reasons) {
    const page = await composerPage({
      send: async () => {
        page.state().pendingAttachments = [];
        page.state().providerSendInFlight = true;
        throw thrown;
      },
    });
    page.state().pendingAttachments = [{ ...attachment }];
    page.byId("composer-input").value = "keep me";
    submit(page);
    await page.flush();
    const state = page.state();
    assert.equal(page.byId("composer-input").value, "keep me");
    assert.deepEqual(JSON.parse(JSON.stringify(state.pendingAttachments)), [attachment]);
    assert.equal(page.spies.renderAttachmentTray.length, 1);
    assert.equal(state.providerSendInFlight, false, "composer unlocked");
    assert.equal(page.byId("composer-hint").textContent, hint);
    assert.equal(page.byId("composer-hint").children.length, 0);
    const log = page.callsOf("debug_log");
    assert.equal(log.length, 1);
    assert.ok(log[0].args.message.startsWith("[sendMessage] THREW: "), log[0].args.message);
    assert.deepEqual(page.unhandled(), []);
  }
});

test("picked files: the hint counts the tray or shows the error's text", async () => {
  const page = await composerPage();
  const addCount = [1, 1];
  let call = 0;
  page.spy("addPendingFiles", async () => {
    const n = addCount[call];
    call += 1;
    if (n === undefined) throw new Error("File too large: <big.bin>");
    for (let i = 0; i < n; i += 1) page.state().pendingAttachments.push({ id: `attachment_${call}_${i}` });
  });
  const picker = page.byId("composer-file-input");
  const change = () => picker.dispatchEvent(new page.window.Event("change", { bubbles: true }));
  change();
  await page.flush();
  assert.equal(page.byId("composer-hint").textContent, "1 attachment ready to send.");
  change();
  await page.flush();
  assert.equal(page.byId("composer-hint").textContent, "2 attachments ready to send.");
  change();
  await page.flush();
  assert.equal(page.byId("composer-hint").textContent, "File too large: <big.bin>");
});

test("a failed send gives back its text only into an empty box, and keeps what was attached meanwhile", async () => {
  const old = { id: "attachment_old", name: "a.txt" };
  const added = { id: "attachment_new", name: "b.txt" };
  for (const typed of ["", "typed while it ran"]) {
    const page = await composerPage({
      send: async () => {
        page.byId("composer-input").value = typed;
        page.state().pendingAttachments = [added];
        throw new Error("no provider");
      },
    });
    page.state().pendingAttachments = [old];
    page.byId("composer-input").value = "the message";
    submit(page);
    await page.flush();
    const expected = typed === "" ? "the message" : typed;
    assert.equal(page.byId("composer-input").value, expected, JSON.stringify(typed));
    assert.deepEqual(page.state().pendingAttachments.map((item) => item.id), ["attachment_old", "attachment_new"]);
    assert.equal(page.byId("composer-hint").textContent, "no provider");
  }
});
