// Transcript: how stored turns become page content, the window of turns, streamed replies,
// the inline editor, sandbox downloads and links.
import { test } from "node:test";
import assert from "node:assert/strict";
import { START_TIME, openPage, readStyleSheet, reject, threadRecord, turnRecord } from "./harness.mjs";

const DAY = 24 * 60 * 60 * 1000;

function rawTurn(overrides = {}) {
  const { raw, text, ...rest } = overrides;
  return turnRecord({ ...rest, content_raw_json: raw === undefined ? JSON.stringify({ text: text === undefined ? "hello" : text }) : raw });
}

async function openThread(turns, { thread = threadRecord(), answers = {}, prefs } = {}) {
  return openPage({
    answers: { list_cached_threads: [thread], list_turns_for_thread: turns, ...answers },
    ...(prefs ? { prefs } : {}),
  });
}

const articles = (page) => page.$$("#turn-list article.turn");
const contentOf = (page, id) => page.$(`#turn-list article[data-turn-id="${id}"] > .turn-content`);

function assertClean(page) {
  assert.deepEqual(page.jsdomErrors.map((error) => error.message), []);
  assert.deepEqual(page.unhandled(), []);
  assert.deepEqual(page.navigations(), []);
}

test("display times: seconds and milliseconds agree, provider 0 falls back, separators per local day", async () => {
  const base = START_TIME - 3 * DAY;
  const turns = [
    rawTurn({ id: "t1", created_at: 5, provider_created_at: base / 1000 }),
    rawTurn({ id: "t2", created_at: 6, provider_created_at: base + 60000 }),
    rawTurn({ id: "t3", created_at: base + DAY, provider_created_at: 0 }),
    rawTurn({ id: "t4", created_at: 0, provider_created_at: null }),
  ];
  const page = await openThread(turns);
  const { turnDisplayTime } = page.fn;
  assert.equal(turnDisplayTime(turns[0]), base);
  assert.equal(turnDisplayTime(turns[1]), base + 60000);
  assert.equal(turnDisplayTime(turns[2]), base + DAY);
  assert.equal(turnDisplayTime(turns[3]), 0);

  const list = page.byId("turn-list");
  assert.deepEqual(Array.from(list.children).map((node) => node.className.split(" ")[0] + (node.dataset.turnId || "")),
    ["turn-date-separatort", "turnt1", "turnt2", "turn-date-separatort", "turnt3", "turnt4"].map((name) =>
      name.replace("separatort", "separator")));
  assert.equal(page.$('[data-turn-id="t4"] .turn-time'), null, "a turn without a time shows none");
  const first = page.$('[data-turn-id="t1"]');
  assert.deepEqual(Array.from(first.children).map((node) => node.className),
    ["turn-time", "turn-role", "turn-content", "turn-actions"]);
  assert.equal(first.querySelector(".turn-role").textContent, "Assistant");
  assert.ok(first.querySelector(".turn-time").title.length > 0);
  assertClean(page);
});

test("25 turns open on the last 10; each step shows up to 10 more; scrolling near the top loads too", async () => {
  const turns = Array.from({ length: 25 }, (_, i) => rawTurn({ id: `t${String(i + 1).padStart(2, "0")}`, created_at: START_TIME - 1000 * (25 - i), text: `turn ${i + 1}` }));
  const page = await openThread(turns);
  const ids = () => articles(page).map((node) => node.dataset.turnId);
  assert.equal(ids()[0], "t16");
  assert.equal(ids().length, 10);
  assert.equal(page.$(".show-more-turns").textContent, "Show 10 more earlier messages");
  page.click(page.$(".show-more-turns"));
  assert.equal(ids()[0], "t06", "the opening read one batch ahead");
  assert.equal(page.$(".show-more-turns").textContent, "Show 5 more earlier messages");
  page.click(page.$(".show-more-turns"));
  await page.flush();
  assert.equal(ids()[0], "t01");
  assert.equal(page.$(".show-more-turns"), null);

  await page.fn.jumpToBottom();
  assert.equal(ids()[0], "t16");
  page.byId("thread-scroll").dispatchEvent(new page.window.Event("scroll"));
  assert.equal(ids()[0], "t06", "a scroll at the top brings the previous batch");
  await page.fn.jumpToTop();
  assert.deepEqual([ids()[0], ids().length], ["t01", 20], "the top of the thread and a margin, not every turn");
  assert.equal(page.$(".show-later-turns").textContent, "Show 5 more later messages");
  page.click(page.$(".show-later-turns"));
  await page.flush();
  assert.deepEqual([ids()[0], ids().length, ids()[24]], ["t01", 25, "t25"]);
  assert.equal(page.$(".show-later-turns"), null);
  assertClean(page);
});

test("markdown: blocks, inline tokens, sandbox lines and links of other schemes", async () => {
  const text = [
    "# Title", "#### not a heading", "---", "1) one", "2. two", "- a", "* b",
    "**[report.csv](sandbox:/mnt/data/report.csv)**",
    "Get **[report.csv](sandbox:/mnt/data/report.csv)** now, see https://example.com/x and `code` or [ftp](ftp://files.example/a).",
  ].join("\n");
  const page = await openThread([rawTurn({ id: "m", text })]);
  const content = contentOf(page, "m");
  assert.deepEqual(Array.from(content.children).map((node) => node.localName), ["h2", "p", "hr", "ol", "ul", "p", "p"]);
  assert.equal(content.children[1].textContent, "#### not a heading");
  assert.equal(content.querySelector("ol").children.length, 2);

  const sandboxLine = content.children[5];
  assert.equal(sandboxLine.childNodes.length, 1);
  const link = sandboxLine.firstChild;
  assert.equal(link.className, "msg-link");
  assert.equal(link.dataset.kind, "sandbox");
  assert.equal(link.dataset.sandboxPath, "/mnt/data/report.csv");
  assert.equal(link.dataset.label, "report.csv");
  assert.equal(link.getAttribute("href"), "#");
  assert.equal(link.title, "Download this file from ChatGPT to your Downloads folder");

  const sentence = content.children[6];
  assert.equal(sentence.querySelector("strong > a.msg-link[data-kind='sandbox']").textContent, "report.csv");
  const ext = sentence.querySelector("a[data-kind='ext']");
  assert.equal(ext.getAttribute("href"), "https://example.com/x");
  assert.equal(ext.title, "https://example.com/x");
  assert.equal(sentence.querySelector("code.inline-code").textContent, "code");
  assert.match(sentence.textContent, /\[ftp\]\(ftp:\/\/files\.example\/a\)\.$/);
  assert.equal(sentence.querySelectorAll("a").length, 2, "the ftp link stays literal text");
  assertClean(page);
});

test("markdown: text that shows the same with plain spacing gets it; breaks, tabs, blank runs, edge blanks and sandbox links keep theirs", async () => {
  const page = await openPage();
  const sheet = page.document.createElement("style");
  sheet.textContent = readStyleSheet();
  page.document.head.appendChild(sheet);
  const cases = [
    ["Plain words, **bold** and a [link](https://example.com/a) in Ελληνικά and 中文.", "normal"],
    ["- an item with `code`", "normal"],
    ["1. a numbered item", "normal"],
    ["first line\nsecond line", "pre-wrap"],
    ["a\ttab", "pre-wrap"],
    ["two  blanks", "pre-wrap"],
    ["- item with  two blanks", "pre-wrap"],
    ["ends in code ` x`", "pre-wrap"],
    ["`x ` starts with code", "pre-wrap"],
    ["get [report.csv](sandbox:/mnt/data/report.csv) here", "pre-wrap"],
  ];
  for (const [text, expected] of cases) {
    const holder = page.document.createElement("div");
    holder.className = "turn-content";
    page.document.body.appendChild(holder);
    page.fn.renderMarkdownText(text, holder);
    const block = holder.querySelector(":scope > p, :scope > ul > li, :scope > ol > li");
    assert.equal(page.window.getComputedStyle(block).whiteSpace, expected, text);
    holder.remove();
  }
  assertClean(page);
});

test("code fences: language inference, unclosed fences, Copy copies the fence's text", async () => {
  const text = [
    "```text", "plain words", "```",
    "```", '{"a": [1, 2]}', "```",
    "```", "{not json}", "```",
    "```", "const x = 1;", "```",
    "```", "<div>hi</div>", "```",
    "```python extra words", "print(1)", "",
    "```",
    "``` ", "runs to the end", "still code",
  ].join("\n");
  const page = await openThread([rawTurn({ id: "c", text })]);
  const shells = Array.from(contentOf(page, "c").querySelectorAll(".code-block-shell"));
  assert.deepEqual(shells.map((shell) => shell.querySelector(".code-block-header span").textContent),
    ["", "json", "", "javascript", "html", "python", ""]);
  assert.ok(shells[0].classList.contains("code-block-shell-plain"));
  assert.equal(shells[0].querySelector(".code-block-header span").getAttribute("aria-hidden"), "true");
  assert.equal(shells[1].querySelector("code").className, "language-json");
  assert.equal(shells[0].querySelector("code").className, "");
  assert.equal(shells[6].querySelector("code").textContent, "runs to the end\nstill code");
  assert.equal(shells[5].querySelector("code").textContent, "print(1)", "one trailing line break is dropped");

  const copy = shells[5].querySelector("button");
  assert.equal(copy.getAttribute("aria-label"), "Copy");
  assert.equal(copy.title, "Copy");
  page.click(copy);
  await page.flush();
  assert.deepEqual(page.callsOf("copy_to_clipboard").map((call) => call.args), [{ text: "print(1)\n" }]);
  assert.ok(copy.classList.contains("is-copied"));
  await page.clock.tick(1200);
  assert.ok(!copy.classList.contains("is-copied"));
  assertClean(page);
});

test("raw text cleaning: canvas directives, citations and private-use markers go; code keeps its indentation", async () => {
  const page = await openPage();
  const { sanitizeRawText } = page.fn;
  assert.equal(sanitizeRawText(':::writing{id="1" variant="doc"}\nBody  text\n:::'), "Body text");
  assert.equal(sanitizeRawText("Fact\uE200filecite\uE202turn0file0\uE201 here【4:0†source】."), "Fact here.");
  assert.equal(sanitizeRawText("```python\nif x:\n    y()\n```"), "```python\nif x:\n    y()\n```");
});

test("captured HTML: sanitised, provider controls removed, file buttons become sandbox links", async () => {
  const html = [
    '<div class="chatgpt-provider-reply markdown prose">',
    "<style>body{display:none}</style><script>window.__ran = 1</script><meta http-equiv=refresh content=0><base href='https://evil.example/'>",
    '<p id="composer-input">See <a href="javascript:window.__ran=2">this</a> and <a href="https://ok.example/">that</a>.</p>',
    '<img src="x" onerror="window.__ran=3"><img src="data:image/png;base64,AAAA"><img src="data:text/html,<b>x</b>">',
    '<button class="behavior-btn">chart.png</button><button>Retry</button><span role="button" data-orvanel-provider-control="1">More</span>',
    '<form action="https://evil.example/"><input name="q"></form><object data="x.swf"></object><embed src="x.swf">',
    '<iframe srcdoc="<p>canvas</p><script>parent.__ran=4</script>" sandbox="allow-same-origin allow-scripts"></iframe>',
    '<iframe src="https://evil.example/frame"></iframe>',
    "<p>Literal [notes.txt](sandbox:/mnt/data/notes.txt) link</p>",
    '<pre><code class="!whitespace-pre hljs language-python">python\nprint("hi")\n</code></pre>',
    "</div>",
  ].join("");
  const page = await openThread([rawTurn({ id: "h", content_rendered_html: html, raw: JSON.stringify({ text: "", messageId: "msg-9" }) })]);
  const content = contentOf(page, "h");
  const rich = content.querySelector(".turn-rich");
  assert.ok(rich, "structured markup shows as markup");
  for (const selector of ["style", "script", "meta", "base", "form", "object", "embed", "button:not(.code-block-copy)", "[role='button']"]) {
    assert.equal(rich.querySelector(selector), null, `${selector} is removed`);
  }
  const everyAttribute = Array.from(rich.querySelectorAll("*")).flatMap((node) => Array.from(node.attributes).map((attr) => attr.name));
  assert.deepEqual(everyAttribute.filter((name) => name.startsWith("on")), []);
  assert.equal(page.byId("composer-input").localName, "textarea", "captured ids cannot take over the page's");

  const [bad, good] = rich.querySelectorAll("p a:not(.msg-link)");
  assert.equal(bad.getAttribute("href"), null);
  assert.equal(good.getAttribute("href"), "https://ok.example/");
  page.click(bad);
  const images = Array.from(rich.querySelectorAll("img"));
  images.forEach((img) => img.dispatchEvent(new page.window.Event("error")));
  assert.deepEqual(images.map((img) => img.getAttribute("src")), [null, "data:image/png;base64,AAAA", null]);

  const frames = rich.querySelectorAll("iframe");
  assert.equal(frames.length, 1, "a frame with an address is dropped, the self-contained one kept");
  assert.equal(frames[0].getAttribute("sandbox"), "allow-scripts allow-popups");
  assert.match(frames[0].getAttribute("srcdoc"), /<p>canvas<\/p>/);

  const sandboxLinks = Array.from(rich.querySelectorAll("a.msg-link[data-kind='sandbox']"));
  assert.deepEqual(sandboxLinks.map((link) => [link.textContent, link.dataset.sandboxPath, link.dataset.providerMessageId]),
    [["chart.png", "chart.png", "msg-9"], ["notes.txt", "/mnt/data/notes.txt", "msg-9"]]);

  const shell = rich.querySelector(".code-block-shell");
  assert.equal(shell.querySelector(".code-block-header span").textContent, "python");
  page.click(shell.querySelector(".code-block-header button"));
  await page.flush();
  assert.deepEqual(page.callsOf("copy_to_clipboard").map((call) => call.args.text), ['print("hi")']);

  await page.flush();
  assert.equal(page.window.__ran, undefined, "nothing captured ever runs");

  const onlyLine = page.document.createElement("pre");
  onlyLine.textContent = "\npython\n";
  assert.equal(page.fn.codeBlockTextForCopy(onlyLine, "python"), "python", "a block of one line copies the line");
  assertClean(page);
});

// The address rule, case by case: links keep web addresses only, images also inline image data,
// every other address attribute is dropped. Case, white space and control characters never
// let another scheme through, and a web address inside another scheme is not one.
test("captured HTML: each address attribute keeps only the addresses its rule allows", async () => {
  const page = await openThread([rawTurn({ id: "t1" })]);
  const cases = [
    // markup, the element, its attribute, whether the address stays
    ['<a href="https://ok.example/a?b=1#c">x</a>', "a", "href", true],
    ['<a href="http://ok.example/">x</a>', "a", "href", true],
    ['<a href="HTTPS://OK.EXAMPLE/">x</a>', "a", "href", true],
    ['<a href="  https://ok.example/">x</a>', "a", "href", true],
    ['<a href="ht&#10;tps://ok.example/">x</a>', "a", "href", true],
    ['<a href="javascript:alert(1)">x</a>', "a", "href", false],
    ['<a href="JaVaScRiPt:alert(1)">x</a>', "a", "href", false],
    ['<a href="java&#9;script:alert(1)">x</a>', "a", "href", false],
    ['<a href="&#1;javascript:alert(1)">x</a>', "a", "href", false],
    ["<a href=\"javascript:alert('https://ok.example/')\">x</a>", "a", "href", false],
    ['<a href="vbscript:msgbox(1)">x</a>', "a", "href", false],
    ['<a href="data:text/html,&lt;b&gt;x">x</a>', "a", "href", false],
    ['<a href="data:image/png;base64,AAAA">x</a>', "a", "href", false],
    ['<a href="//evil.example/x">x</a>', "a", "href", false],
    ['<a href="/local/path">x</a>', "a", "href", false],
    ['<a href="#top">x</a>', "a", "href", false],
    ['<a href="orvanel://app/index.html">x</a>', "a", "href", false],
    ['<a href="file:///etc/passwd">x</a>', "a", "href", false],
    ['<a href="mailto:a@example.com">x</a>', "a", "href", false],
    ['<a href="mailto:a@example.com?body=https://ok.example/">x</a>', "a", "href", false],
    ['<a href="ftp://files.example/https://ok.example/">x</a>', "a", "href", false],
    ['<a href="https:evil.example">x</a>', "a", "href", false],
    ['<img src="https://img.example/a.png">', "img", "src", true],
    ['<img src="data:image/png;base64,AAAA">', "img", "src", true],
    ['<img src="data:image/jpeg;base64,AAAA">', "img", "src", true],
    ['<img src="data:image/webp;base64,AAAA">', "img", "src", true],
    ['<img src="data:image/svg+xml;base64,PHN2Zz4=">', "img", "src", false],
    ['<img src="data:text/html;base64,AAAA">', "img", "src", false],
    ['<img src="data:image/png,AAAA">', "img", "src", false],
    ['<img src="javascript:alert(1)">', "img", "src", false],
    ['<img src="picture.png">', "img", "src", false],
    ['<video src="https://media.example/a.mp4"></video>', "video", "src", false],
    ['<audio src="https://media.example/a.mp3"></audio>', "audio", "src", false],
    ['<video poster="https://media.example/p.png"></video>', "video", "poster", false],
    ['<blockquote cite="https://ok.example/">q</blockquote>', "blockquote", "cite", false],
    ['<table><tbody><tr><td background="https://ok.example/b.png">c</td></tr></tbody></table>', "td", "background", false],
    ['<img src="https://img.example/a.png" longdesc="https://ok.example/">', "img", "longdesc", false],
    ['<svg><a xlink:href="https://ok.example/"><text>x</text></a></svg>', "a", "xlink:href", false],
  ];
  for (const [markup, element, attribute, kept] of cases) {
    const fragment = page.fn.sanitizeCapturedMarkup(markup);
    assert.ok(fragment, markup);
    const node = fragment.querySelector(element);
    const value = node ? node.getAttribute(attribute) : null;
    if (kept) {
      assert.ok(value, `${markup}: ${attribute} stays`);
    } else {
      assert.equal(value, null, `${markup}: ${attribute} is dropped`);
    }
  }
  assertClean(page);
});

test("without a working sanitiser, captured markup shows as text, never as markup", async () => {
  const html = '<div class="markdown"><p>Kept <b>words</b></p><img src="x" onerror="window.__ran=1"></div>';
  const page = await openPage({
    answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: [rawTurn({ id: "h", raw: null, content_rendered_html: html })] },
    beforeBoot: (p) => p.spy("sanitizeCapturedMarkup", () => null),
  });
  const content = contentOf(page, "h");
  assert.equal(content.querySelector(".turn-rich"), null);
  assert.equal(content.querySelector("img"), null);
  assert.equal(content.textContent, "Kept words");
  assertClean(page);
});

test("render paths: file chips, HTML text through markdown, artifacts, and bad input as text", async () => {
  const turns = [
    rawTurn({ id: "file", role: "user", raw: JSON.stringify({ text: "", attachments: [{ name: "plan.pdf", mimeType: "application/pdf", dataUrl: "data:application/pdf;base64,AA" }, { name: "shot.png", mimeType: "image/png", dataUrl: "data:image/png;base64,BB" }] }) }),
    rawTurn({ id: "htmltext", raw: null, content_rendered_html: "<div><p>First&nbsp;line<br>second</p><p>**bold**</p></div>" }),
    rawTurn({ id: "art", raw: "{broken", content_rendered_html: null, artifact_type: "html", artifact_source: "<h1>Hi</h1>" }),
    rawTurn({ id: "bad", raw: "{\"text\": [1, 2", content_rendered_html: "<p><b>unclosed <i>tags" }),
    rawTurn({ id: "nothing", raw: "not json at all", content_rendered_html: null }),
    rawTurn({ id: "odd", raw: JSON.stringify({ text: 42, attachments: "x", imageUrls: [null, 5] }), content_rendered_html: "" }),
  ];
  const page = await openThread(turns);
  const chips = contentOf(page, "file").querySelector(".turn-attachments");
  assert.deepEqual(Array.from(chips.children).map((chip) => chip.textContent), ["plan.pdf"]);
  assert.ok(chips.querySelector(".turn-attachment-icon > svg.ov-icon[data-icon='file'] path"), "a drawn file icon");
  assert.equal(contentOf(page, "file").querySelector("img.turn-image").getAttribute("src"), "data:image/png;base64,BB");
  assert.equal(contentOf(page, "file").querySelector("img.turn-image").alt, "");

  const htmlText = contentOf(page, "htmltext");
  assert.deepEqual(Array.from(htmlText.children).map((node) => node.textContent), ["First line\nsecond\nbold"]);
  assert.ok(htmlText.querySelector("strong"));

  // The artifact never runs in this page: no frame, only its card, and nothing starts by itself.
  const art = contentOf(page, "art");
  assert.equal(art.querySelectorAll("iframe").length, 0);
  assert.equal(art.querySelectorAll(".turn-artifact-preview").length, 1, "one card per artifact");
  assert.equal(art.querySelector(".artifact-open").textContent, "Open preview");
  assert.equal(page.callsOf("open_artifact_preview").length, 0);
  const save = art.querySelector("button.artifact-save");
  assert.equal(save.title, "Save this artifact to your Downloads folder");

  assert.equal(contentOf(page, "bad").textContent, "unclosed tags");
  assert.equal(contentOf(page, "nothing").querySelector("pre").textContent, "[Content not yet captured]");
  assert.equal(contentOf(page, "odd").querySelector("pre").textContent, "[Content not yet captured]");
  assertClean(page);
});

test("artifact Save file: the local copy goes to Downloads, with feedback on the button", async () => {
  const page = await openThread(
    [rawTurn({ id: "a", text: "Here it is", artifact_type: "html", artifact_source: "<p>doc</p>" }),
      rawTurn({ id: "b", text: "again", artifact_type: "html", artifact_source: "<p>two</p>" })],
    { answers: { save_artifact_file: (args) => (args.contents === "<p>doc</p>" ? "/home/u/Downloads/Orvanel-artifact.html" : reject("disk full")) } },
  );
  const box = contentOf(page, "a").querySelector(".turn-artifact");
  assert.equal(box.querySelector(".turn-artifact-header").textContent, "Preview");
  const save = box.querySelector(".artifact-save");
  page.click(save);
  await page.flush();
  assert.deepEqual(page.callsOf("save_artifact_file")[0].args, { filename: "Orvanel-artifact.html", contents: "<p>doc</p>" });
  assert.equal(save.textContent, "✓ Saved to Downloads");
  assert.equal(save.title, "/home/u/Downloads/Orvanel-artifact.html");
  const other = contentOf(page, "b").querySelector(".artifact-save");
  page.click(other);
  await page.flush();
  assert.equal(other.textContent, "✗ disk full");
  await page.clock.tick(5000);
  assert.equal(save.textContent, "Save file");
  assert.equal(other.textContent, "Save file");
  assertClean(page);
});

test("artifact preview: opened from its card in a window of its own, loaded once, a stuck one offered to be stopped", async () => {
  const page = await openThread(
    [rawTurn({ id: "loop", text: "Here it is", artifact_type: "html", artifact_source: "<script>for(;;){}</script>" }),
      rawTurn({ id: "calm", text: "another", artifact_type: "html", artifact_source: "<p>two</p>" })],
    { answers: { open_artifact_preview: () => null, close_artifact_preview: () => null } },
  );
  const card = () => contentOf(page, "loop").querySelector(".turn-artifact-preview");
  const visible = (selector) => !card().querySelector(selector).classList.contains("hidden");
  assert.ok(visible(".artifact-open"));
  assert.ok(!visible(".artifact-stop"));
  page.click(card().querySelector(".artifact-open"));
  await page.flush();
  assert.deepEqual(page.callsOf("open_artifact_preview").map((call) => call.args), [{ turnId: "loop" }]);
  await page.emit("artifact-preview-status", { state: "running", turn_id: "loop" });
  assert.equal(card().querySelector(".artifact-preview-note").textContent, "Running in the preview window.");
  assert.ok(visible(".artifact-stop") && !visible(".artifact-open"));
  // The other artifact's card stays as it was.
  assert.ok(!contentOf(page, "calm").querySelector(".artifact-open").classList.contains("hidden"));

  // Re-rendering the transcript keeps the card's state and opens nothing again.
  page.fn.renderVisibleTurns({ preserveScroll: true });
  await page.flush();
  assert.ok(visible(".artifact-stop"));
  assert.equal(page.callsOf("open_artifact_preview").length, 1);

  // Not answering: the card says so and the page offers to stop it, once.
  await page.emit("artifact-preview-status", { state: "not_responding", turn_id: "loop" });
  await page.emit("artifact-preview-status", { state: "not_responding", turn_id: "loop" });
  assert.match(card().querySelector(".artifact-preview-note").textContent, /not answering/);
  assert.equal(page.$$(".ov-modal").length, 1);
  assert.equal(page.$(".ov-modal-title").textContent, "The artifact preview is not answering");
  // A press beside the question (the one that brings the workspace forward) answers nothing.
  page.mousedown(page.$(".ov-modal-overlay"));
  await page.flush();
  assert.equal(page.$$(".ov-modal").length, 1, "the question stays");
  assert.equal(page.callsOf("close_artifact_preview").length, 0);
  page.click(page.$(".ov-modal-confirm"));
  await page.flush();
  assert.equal(page.callsOf("close_artifact_preview").length, 1);
  await page.emit("artifact-preview-status", { state: "closed", turn_id: "loop" });
  assert.ok(visible(".artifact-open") && !visible(".artifact-stop"));

  // The Stop button stops it too, without a question.
  page.click(card().querySelector(".artifact-open"));
  await page.emit("artifact-preview-status", { state: "running", turn_id: "loop" });
  page.click(card().querySelector(".artifact-stop"));
  await page.flush();
  assert.equal(page.callsOf("close_artifact_preview").length, 2);
  assertClean(page);
});

test("sandbox downloads: one per path, shared by all its links, released after the outcome", async () => {
  const text = "[a.csv](sandbox:/mnt/data/a.csv)\n\nAgain: [the file](sandbox:/mnt/data/a.csv)";
  let release;
  const page = await openThread([rawTurn({ id: "s", raw: JSON.stringify({ text, sourceNodeId: "node-1" }) })], {
    answers: { download_chatgpt_sandbox_file: () => new Promise((resolve) => { release = resolve; }) },
  });
  const links = page.$$("a.msg-link[data-kind='sandbox']");
  assert.equal(links.length, 2);
  page.click(links[0]);
  page.click(links[1]);
  page.click(links[0]);
  await page.flush();
  assert.equal(page.callsOf("download_chatgpt_sandbox_file").length, 1);
  assert.deepEqual(page.callsOf("download_chatgpt_sandbox_file")[0].args,
    { threadId: "thread_a", remoteThreadId: "c0ffee-1", sandboxPath: "/mnt/data/a.csv", providerMessageId: "node-1" });
  assert.deepEqual(links.map((link) => link.textContent), ["Downloading…", "Downloading…"]);
  release("/home/u/Downloads/a.csv");
  await page.flush();
  assert.deepEqual(links.map((link) => [link.textContent, link.title]),
    [["✓ Saved to Downloads", "/home/u/Downloads/a.csv"], ["✓ Saved to Downloads", "/home/u/Downloads/a.csv"]]);
  page.click(links[1]);
  await page.flush();
  assert.equal(page.callsOf("download_chatgpt_sandbox_file").length, 1, "still held until released");
  await page.clock.tick(6000);
  assert.deepEqual(links.map((link) => link.textContent), ["a.csv", "the file"]);
  assertClean(page);

  const claude = await openThread([rawTurn({ id: "s", text: "[x.csv](sandbox:/mnt/data/x.csv)" })],
    { thread: threadRecord({ service: "claude" }), prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" } });
  const link = claude.$("a.msg-link[data-kind='sandbox']");
  claude.click(link);
  await claude.flush();
  assert.equal(link.textContent, "✗ Not available for this thread");
  assert.equal(link.title, "Sandbox files can only be fetched from ChatGPT conversations.");
  assert.equal(claude.callsOf("download_chatgpt_sandbox_file").length, 0);
});

test("sandbox links the rendering lost are restored after the line that led to them", async () => {
  const html = "<div class='markdown'><p>Intro</p><ul><li>Your file is ready</li></ul><p>End</p></div>";
  const text = "Intro\n\n- Your file is ready\n[data.json](sandbox:/mnt/data/data.json)\n\nEnd";
  const page = await openThread([rawTurn({ id: "r", content_rendered_html: html, raw: JSON.stringify({ text }) })]);
  const content = contentOf(page, "r");
  const restored = content.querySelector(":scope > p > a.msg-link");
  assert.equal(restored.dataset.sandboxPath, "/mnt/data/data.json");
  assert.equal(restored.parentElement.previousElementSibling.className, "turn-rich");
});

test("a streamed reply patches in place, at most every 120 ms; the final one replaces the partial", async () => {
  const user = rawTurn({ id: "turn_u", role: "user", text: "question", created_at: START_TIME - 5000 });
  const page = await openThread([user]);
  const partial = (text) => rawTurn({ id: "bridge_attempt_1", text, created_at: START_TIME - 4000, raw: JSON.stringify({ text, streaming: true }) });
  const { upsertStreamedProviderTurn } = page.fn;

  upsertStreamedProviderTurn(partial("Hel"), false);
  const article = page.$('[data-turn-id="bridge_attempt_1"]');
  assert.equal(contentOf(page, "bridge_attempt_1").textContent, "Hel");
  await page.clock.tick(50);
  upsertStreamedProviderTurn(partial("Hello wo"), false);
  assert.equal(contentOf(page, "bridge_attempt_1").textContent, "Hel", "50 ms later: stored, not shown");
  assert.equal(page.state().currentTurns[1].content_raw_json.includes("Hello wo"), true);
  await page.clock.tick(80);
  upsertStreamedProviderTurn(partial("Hello world"), false);
  assert.equal(contentOf(page, "bridge_attempt_1").textContent, "Hello world");
  assert.equal(page.$('[data-turn-id="bridge_attempt_1"]'), article, "the turn's element stays; only its content changes");

  upsertStreamedProviderTurn(rawTurn({ id: "turn_other", thread_id: "thread_b", text: "x" }), true);
  upsertStreamedProviderTurn({ thread_id: "thread_a" }, true);
  assert.equal(articles(page).length, 2, "other threads and turns without an id are ignored");

  const final = rawTurn({ id: "turn_final", text: "Hello world!", created_at: START_TIME - 3000, raw: JSON.stringify({ text: "Hello world!", attemptId: "bridge_attempt_1" }) });
  upsertStreamedProviderTurn(final, true);
  assert.deepEqual(articles(page).map((node) => node.dataset.turnId), ["turn_u", "turn_final"]);
  assert.deepEqual(page.state().currentTurns.map((turn) => turn.id), ["turn_u", "turn_final"]);
  upsertStreamedProviderTurn(final, true, "bridge_attempt_1");
  assert.deepEqual(articles(page).map((node) => node.dataset.turnId), ["turn_u", "turn_final"], "a repeated final renders once");
  assertClean(page);
});

test("the inline editor: local thread stores and reloads; provider thread edits through the provider", async () => {
  const user = rawTurn({ id: "turn_u", role: "user", raw: JSON.stringify({ text: "old words", sourceNodeId: "node-7" }) });
  const page = await openThread([user, rawTurn({ id: "turn_a", text: "reply" })]);
  const poll = page.spy("pollForProviderReply");
  const editButton = () => Array.from(page.$$('[data-turn-id="turn_u"] .turn-actions button')).find((b) => b.textContent === "Edit");
  assert.equal(page.$$('[data-turn-id="turn_a"] .turn-actions button').length, 1, "assistant turns only copy");

  page.click(editButton());
  const shell = page.$('[data-turn-id="turn_u"] .turn-edit-shell');
  assert.ok(page.$('[data-turn-id="turn_u"]').classList.contains("is-editing"));
  const input = shell.querySelector("textarea.turn-edit-input");
  assert.equal(input.value, "old words");
  assert.equal(input.spellcheck, true);
  const [cancel, save] = shell.querySelectorAll(".turn-edit-actions button");
  assert.deepEqual([cancel.textContent, save.textContent, save.className], ["Cancel", "Save", "turn-edit-button primary"]);

  input.value = "   ";
  page.click(save);
  await page.flush();
  assert.ok(page.$(".turn-edit-shell"), "a blank text does nothing");
  input.value = " old words ";
  page.click(save);
  await page.flush();
  assert.equal(page.$(".turn-edit-shell"), null);
  assert.equal(page.callsOf("update_turn_text").length, 0, "the same text is only re-rendered");

  page.click(editButton());
  page.$("textarea.turn-edit-input").value = "new words";
  const before = page.calls.length;
  page.click(page.$$(".turn-edit-actions button")[1]);
  await page.flush();
  const sequence = page.calls.slice(before).map((call) => call.cmd).filter((cmd) => cmd !== "get_preference" && cmd !== "save_preference" && cmd !== "list_failed_turn_ids");
  // The thread is read again first, so the edit goes to the turn's current record.
  assert.deepEqual(sequence, ["list_turn_page_for_thread", "update_turn_text", "list_turn_page_for_thread", "edit_message_via_provider"]);
  assert.deepEqual(page.callsOf("update_turn_text")[0].args, { turnId: "turn_u", text: "new words" });
  assert.deepEqual(page.callsOf("edit_message_via_provider")[0].args, {
    threadId: "thread_a", service: "chatgpt", remoteThreadId: "c0ffee-1", messageNodeId: "node-7", oldText: "old words", newText: "new words", messagePosition: 0,
  });
  assert.equal(page.byId("composer-hint").textContent, "Editing your message in ChatGPT…");
  assert.equal(page.byId("composer-input").disabled, true);
  assert.deepEqual(poll, [["thread_a", 2]]);
  assertClean(page);
});

test("the inline editor: Claude unlocks after 2.5 s; a rejected edit says why; a local thread never reaches a provider", async () => {
  const user = rawTurn({ id: "turn_u", role: "user", text: "hi" });
  const edit = async (page, words) => {
    page.click(Array.from(page.$$(".turn-actions button")).find((b) => b.textContent === "Edit"));
    page.$("textarea.turn-edit-input").value = words;
    page.click(page.$$(".turn-edit-actions button")[1]);
    await page.flush();
  };
  const claude = await openThread([user], { thread: threadRecord({ service: "claude", remote_thread_id: "cl-1" }), prefs: { eula_accepted_version: "1.0", "localFirst:lastService": "claude" } });
  await edit(claude, "hello");
  assert.equal(claude.byId("composer-hint").textContent, "Applying edit in Claude…");
  assert.equal(claude.byId("composer-input").disabled, true);
  await claude.clock.tick(2500);
  assert.equal(claude.byId("composer-input").disabled, false);

  const refused = await openThread([user], { answers: { edit_message_via_provider: reject("ChatGPT webview not found"), update_turn_text: reject("db locked") } });
  await edit(refused, "hello");
  assert.equal(refused.byId("composer-hint").textContent, "Edit failed: ChatGPT webview not found");
  assert.equal(refused.byId("composer-input").disabled, false);

  const local = await openThread([user], { thread: threadRecord({ remote_thread_id: "local-123", origin_kind: "local" }) });
  await edit(local, "hello");
  assert.deepEqual(local.commands().filter((cmd) => /turn_text|edit_message/.test(cmd)), ["update_turn_text"]);
  assertClean(local);
});

test("turn actions: Copy reads Copied for a moment; a failed user turn offers Retry once", async () => {
  const page = await openThread([rawTurn({ id: "turn_u", role: "user", text: "please" })]);
  const retry = page.spy("retryFailedTurn");
  page.state().failedTurnIds.add("turn_u");
  page.fn.renderVisibleTurns();
  const article = page.$('[data-turn-id="turn_u"]');
  assert.ok(article.classList.contains("turn-failed"));
  assert.equal(article.querySelector(".turn-role").textContent, "You");
  const [copy, editButton, retryButton] = article.querySelectorAll(".turn-actions button");
  assert.deepEqual([copy.className, editButton.className, retryButton.className], ["turn-copy", "turn-copy", "turn-retry"]);
  let reachedTurn = 0;
  article.addEventListener("click", () => { reachedTurn += 1; });
  page.click(copy);
  await page.flush();
  assert.equal(copy.textContent, "Copied");
  assert.deepEqual(page.callsOf("copy_to_clipboard").map((call) => call.args.text), ["please"]);
  await page.clock.tick(1400);
  assert.equal(copy.textContent, "Copy");
  page.click(retryButton);
  assert.equal(retryButton.textContent, "Retrying…");
  assert.equal(retryButton.disabled, true);
  assert.equal(retry.length, 1);
  assert.equal(reachedTurn, 0, "button presses do not reach the turn");
});

test("the timestamp toggle follows and saves the preference", async () => {
  const page = await openThread([rawTurn({ id: "t" })], { prefs: { eula_accepted_version: "1.0", show_timestamps: "1" } });
  const list = page.byId("turn-list");
  assert.ok(list.classList.contains("show-timestamps"));
  assert.ok(page.byId("jump-timestamps").classList.contains("jump-button-active"));
  page.click("jump-timestamps");
  await page.flush();
  assert.ok(!list.classList.contains("show-timestamps"));
  assert.equal(page.prefs.show_timestamps, "");
  page.click("jump-timestamps");
  await page.flush();
  assert.equal(page.prefs.show_timestamps, "1");
});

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
  assertClean(page);
});

// The provider has a retried message once: the turn its Retry superseded stays stored but is not
// a message of the conversation, with no Copy or Edit of its own, also when the thread is opened
// again after a restart.
test("a message a Retry superseded is not shown beside the one that went out", async () => {
  const turns = [
    rawTurn({ id: "t_q", role: "user", text: "Which tram?", created_at: START_TIME - 5000, sync_state: "retry_superseded" }),
    rawTurn({ id: "t_q2", role: "user", text: "Which tram?", created_at: START_TIME - 3000, sync_state: "provider_confirmed" }),
    rawTurn({ id: "t_a", role: "assistant", text: "Take the 28.", created_at: START_TIME - 2000 }),
  ];
  const page = await openThread(turns);
  assert.deepEqual(articles(page).map((a) => a.getAttribute("data-turn-id")), ["t_q2", "t_a"]);
  assertClean(page);
});
