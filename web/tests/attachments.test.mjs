// The attachment tray: which pictures are scaled and how, reading picked and pasted files, and
// the chips of the tray.
import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, openPage, threadRecord } from "./harness.mjs";

async function trayPage() {
  return openPage({ answers: { list_cached_threads: [threadRecord()] } });
}

test("image plan: small pictures stay, large ones shrink to 1568 px, PNG stays PNG else JPEG 0.85", async () => {
  const page = await trayPage();
  const plan = page.fn.planImageEncoding;
  const cases = [
    [{ width: 1000, height: 800, byteSize: 600000, mimeType: "image/png" }, { keep: true }],
    [{ width: 1000, height: 800, byteSize: 700000, mimeType: "image/png" }, { keep: true }],
    [{ width: 1000, height: 800, byteSize: 800000, mimeType: "image/png" },
      { keep: false, width: 1000, height: 800, mimeType: "image/png", quality: undefined }],
    [{ width: 3000, height: 2000, byteSize: 400000, mimeType: "image/jpeg" },
      { keep: false, width: 1568, height: 1045, mimeType: "image/jpeg", quality: 0.85 }],
    [{ width: 2000, height: 3000, byteSize: 900000, mimeType: "image/webp" },
      { keep: false, width: 1045, height: 1568, mimeType: "image/jpeg", quality: 0.85 }],
    [{ width: 1568, height: 1568, byteSize: 10, mimeType: "image/gif" }, { keep: true }],
    [{ width: 1569, height: 10, byteSize: 10, mimeType: "image/x-png" },
      { keep: false, width: 1568, height: 10, mimeType: "image/png", quality: undefined }],
    [{ width: 20000, height: 2, byteSize: 10, mimeType: "image/jpeg" },
      { keep: false, width: 1568, height: 1, mimeType: "image/jpeg", quality: 0.85 }],
    [{ width: 0, height: 0, byteSize: 900000, mimeType: "image/png" }, { keep: true }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(plan(input), expected, JSON.stringify(input));
  }
});

function file(page, bytes, name, type) {
  return new page.window.File([new Uint8Array(bytes)], name, { type });
}

test("picked files: images through the canvas only when planned, everything else read as it is", async () => {
  const page = await trayPage();
  const sizes = new Map([["big.jpg", [3000, 2000]], ["small.png", [1000, 800]], ["heavy.png", [1000, 800]], ["broken.png", null]]);
  const decodes = page.spy("decodeImageFile", async (picked) => {
    const size = sizes.get(picked.name);
    return size ? { image: { name: picked.name }, width: size[0], height: size[1] } : null;
  });
  const canvas = page.spy("encodeImageOnCanvas", (image, plan) => `data:${plan.mimeType};base64,${image.name}${plan.width}x${plan.height}`);
  await page.fn.addPendingFiles([
    file(page, 10, "big.jpg", "image/jpeg"),
    file(page, 5, "small.png", "image/png"),
    file(page, 800001, "heavy.png", "image/png"),
    file(page, 3, "broken.png", "image/png"),
    file(page, 4, "notes.txt", "text/plain"),
    file(page, 2, "", ""),
  ]);
  const tray = page.state().pendingAttachments;
  assert.deepEqual(tray.map((item) => [item.name, item.mimeType]), [
    ["big.jpg", "image/jpeg"],
    ["small.png", "image/png"],
    ["heavy.png", "image/png"],
    ["broken.png", "image/png"],
    ["notes.txt", "text/plain"],
    ["attachment", "application/octet-stream"],
  ]);
  assert.equal(decodes.length, 4, "only images are decoded");
  assert.deepEqual(canvas.map((args) => [args[0].name, args[1].width, args[1].height, args[1].mimeType, args[1].quality]), [
    ["big.jpg", 1568, 1045, "image/jpeg", 0.85],
    ["heavy.png", 1000, 800, "image/png", undefined],
  ]);
  assert.equal(tray[0].dataUrl, "data:image/jpeg;base64,big.jpg1568x1045");
  assert.ok(tray[1].dataUrl.startsWith("data:image/png;base64,"), "kept as picked");
  assert.equal(tray[4].dataUrl, "data:text/plain;base64,AAAAAA==");
  for (const item of tray) {
    assert.match(item.id, /^attachment_\d+_[0-9a-f]+$/);
    assert.equal(item.size, item.dataUrl.length);
  }
});

test("a pick joins the tray in pick order even when the files finish out of order", async () => {
  const page = await trayPage();
  const slow = deferred();
  page.spy("decodeImageFile", async (picked) => {
    if (picked.name === "first.png") await slow.promise;
    return { image: {}, width: 4000, height: 10 };
  });
  page.spy("encodeImageOnCanvas", (image, plan) => `data:${plan.mimeType};base64,AA`);
  const adding = page.fn.addPendingFiles([file(page, 1, "first.png", "image/png"), file(page, 1, "second.txt", "text/plain")]);
  await page.flush();
  assert.deepEqual(page.state().pendingAttachments, [], "nothing joins before the whole pick is read");
  slow.resolve();
  await adding;
  assert.deepEqual(page.state().pendingAttachments.map((item) => item.name), ["first.png", "second.txt"]);
});

test("a picture the canvas cannot encode is kept as picked", async () => {
  for (const encode of [() => { throw new Error("tainted canvas"); }, () => "data:,"]) {
    const page = await trayPage();
    page.spy("decodeImageFile", async () => ({ image: {}, width: 5000, height: 5000 }));
    page.spy("encodeImageOnCanvas", encode);
    await page.fn.addPendingFiles([file(page, 3, "huge.jpg", "image/jpeg")]);
    const [item] = page.state().pendingAttachments;
    assert.equal(item.mimeType, "image/jpeg");
    assert.equal(item.dataUrl, "data:image/jpeg;base64,AAAA");
  }
});

test("the tray shows a chip per item, images with a thumbnail, each removable", async () => {
  const page = await trayPage();
  const tray = page.byId("attachment-tray");
  page.fn.renderAttachmentTray();
  assert.ok(tray.classList.contains("hidden"));
  page.state().pendingAttachments = [
    { id: "attachment_1_a", name: "<b>notes</b>.txt", mimeType: "text/plain", size: 6, dataUrl: "data:," },
    { id: "attachment_2_b", name: "shot.png", mimeType: "image/png", size: 30, dataUrl: "data:image/png;base64,iVBO" },
  ];
  page.fn.renderAttachmentTray();
  assert.ok(!tray.classList.contains("hidden"));
  const chips = Array.from(tray.children);
  assert.deepEqual(chips.map((chip) => chip.className), ["attachment-chip", "attachment-chip attachment-chip-image"]);
  assert.equal(chips[0].title, "<b>notes</b>.txt");
  assert.equal(chips[0].querySelector(".attachment-chip-name").textContent, "<b>notes</b>.txt");
  assert.equal(chips[0].querySelector("b"), null, "names are text");
  assert.equal(chips[1].querySelector("img").getAttribute("src"), "data:image/png;base64,iVBO");
  const remove = chips[0].querySelector("button");
  assert.equal(remove.textContent, "×");
  assert.equal(remove.getAttribute("aria-label"), "Remove <b>notes</b>.txt");
  assert.equal(remove.type, "button");
  page.click(remove);
  assert.deepEqual(page.state().pendingAttachments.map((item) => item.id), ["attachment_2_b"]);
  assert.equal(tray.children.length, 1);
  page.click(tray.querySelector("button"));
  assert.ok(tray.classList.contains("hidden"));
  assert.equal(page.callsOf("append_provider_user_turn").length, 0, "removing never sends");
});

test("pasting a screenshot adds it to the tray and inserts no text; other pastes go through", async () => {
  const page = await trayPage();
  const added = page.spy("addPendingFiles", async () => {});
  const input = page.byId("composer-input");
  const paste = (files) => {
    const event = new page.window.Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", { value: { files } });
    return input.dispatchEvent(event);
  };
  const shot = file(page, 3, "image.png", "image/png");
  assert.equal(paste([shot, file(page, 1, "a.txt", "text/plain")]), false, "the paste is suppressed");
  assert.deepEqual(added.map((args) => args[0].map((item) => item.name)), [["image.png"]]);
  assert.equal(paste([]), true);
  assert.equal(added.length, 1);
});
