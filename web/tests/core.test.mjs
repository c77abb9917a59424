import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, reject, threadRecord, turnRecord } from "./harness.mjs";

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

test("controls of the page are bound once at boot", async () => {
  const page = await openPage({ answers: { list_cached_threads: [threadRecord()] } });
  const spies = {
    setActiveService: page.spy("setActiveService"),
    createLocalThread: page.spy("createLocalThread"),
    importSelectedProviderThread: page.spy("importSelectedProviderThread"),
    openProviderWindow: page.spy("openProviderWindow"),
    refreshProviderThreads: page.spy("refreshProviderThreads"),
    renderMemoryPanel: page.spy("renderMemoryPanel"),
    endSuggestionReview: page.spy("endSuggestionReview"),
  };
  page.click("service-chatgpt");
  page.click("service-claude");
  page.click("new-local-thread");
  page.click("open-provider-window");
  page.click("header-open-provider");
  page.click("header-import-thread");
  page.click("refresh-provider-threads");
  await page.flush();
  assert.deepEqual(spies.setActiveService, [["claude"]], "only a different service switches");
  assert.equal(spies.createLocalThread.length, 1);
  assert.equal(spies.importSelectedProviderThread.length, 2, "provider-backed thread open: the sidebar button syncs it");
  assert.equal(spies.openProviderWindow.length, 1);
  assert.equal(spies.refreshProviderThreads.length, 1);

  const overlay = page.byId("guide-overlay");
  page.click("open-guide");
  assert.ok(!overlay.classList.contains("hidden"));
  page.click(overlay.querySelector(".gate-card"));
  assert.ok(!overlay.classList.contains("hidden"), "a click on the card keeps it");
  page.click(overlay);
  assert.ok(overlay.classList.contains("hidden"));
  page.click("open-guide");
  page.click("guide-done");
  assert.ok(overlay.classList.contains("hidden"));

  const panel = page.byId("memory-panel");
  page.click("jump-memory");
  assert.ok(!panel.classList.contains("hidden"));
  page.click("memory-view-global");
  assert.equal(page.state().memoryView, "global");
  page.click("jump-memory");
  assert.ok(panel.classList.contains("hidden"));
  assert.equal(spies.renderMemoryPanel.length, 2, "rendered when shown and on a tab, not when hidden");

  page.key("Escape");
  assert.equal(spies.endSuggestionReview.length, 0, "no review active");
  page.state().memoryReviewMode = { index: 0 };
  page.key("Escape");
  assert.equal(spies.endSuggestionReview.length, 1);

  await page.emit("orvanel://drag-enter", { paths: [] });
  assert.ok(!page.byId("memory-drop").classList.contains("drag-active"), "panel hidden: no highlight");
  const dropped = page.spy("handleDroppedPaths");
  page.click("jump-memory");
  await page.emit("orvanel://drag-enter", {});
  assert.ok(page.byId("memory-drop").classList.contains("drag-active"));
  await page.emit("orvanel://drag-drop", { paths: ["/home/u/a.json"] });
  await page.emit("orvanel://drag-drop", ["/home/u/b.json"]);
  await page.emit("orvanel://drag-drop", { paths: [] });
  assert.ok(!page.byId("memory-drop").classList.contains("drag-active"));
  assert.deepEqual(dropped.map((args) => JSON.parse(JSON.stringify(args[0]))), [["/home/u/a.json"], ["/home/u/b.json"]]);
  assert.deepEqual(page.jsdomErrors, []);
});

test("shared helpers", async () => {
  const page = await openPage();
  const w = page.window;
  assert.equal(w.escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(w.escapeHtml(null), "");
  assert.equal(w.formatServiceName("claude"), "Claude");
  assert.equal(w.formatServiceName("Claude"), "ChatGPT");
  for (const [thread, backed] of [
    [{ service: "chatgpt", remote_thread_id: "abc" }, true],
    [{ service: "claude", remote_thread_id: "local-claude-1" }, false],
    [{ service: "chatgpt", remote_thread_id: "" }, false],
    [{ service: "other", remote_thread_id: "abc" }, false],
    [null, false],
  ]) {
    assert.equal(w.isProviderBackedThread(thread), backed, JSON.stringify(thread));
  }
  assert.equal(w.extractThreadId("https://chatgpt.com/c/6a1b-22?x=1"), "6a1b-22");
  assert.equal(w.extractThreadId("https://claude.ai/chat/9f-0e"), "9f-0e");
  assert.equal(w.extractThreadId("https://claude.ai/new"), null);
  assert.equal(w.extractTurnText(turnRecord({ text: ":::writing{id=\"1\"}\nBody\n:::" })), "Body");
  assert.equal(w.extractTurnText(turnRecord({ text: "  ", artifact_source: "src" })), "src");
  assert.equal(w.extractTurnText({ content_raw_json: "{broken" }), "[Content not yet captured]");
  const rendered = page.document.createElement("div");
  rendered.innerHTML = '<div class="code-block-header">json <button>Copy</button></div><p>a\n  b</p><span role="button">x</span><script>1</script>';
  assert.equal(w.extractTurnText(turnRecord({ text: "" }), rendered), "a b");
  const images = w.turnImages(turnRecord({ content_raw_json: JSON.stringify({
    imageUrls: ["u1", "", "u2"],
    attachments: [{ mimeType: "image/png", dataUrl: "u2" }, { mimeType: "image/png", dataUrl: "d3" }, { mimeType: "text/plain", dataUrl: "t" }],
  }) }));
  assert.deepEqual(Array.from(images), ["u1", "u2", "d3"]);
});
