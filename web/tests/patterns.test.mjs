// Patterns and scanners over stored and page text run in linear time whatever the text holds:
// every pattern of the front end and the page scripts over hostile texts of a size at which a
// pattern that backtracks more than linearly takes minutes; the hand scanners that replace such
// patterns read as the patterns did; and stored turns of that kind open in bounded time.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Worker } from "node:worker_threads";
import { WEB_DIR, openPage, threadRecord, turnRecord } from "./harness.mjs";

const ROOT = path.resolve(WEB_DIR, "..");
const PAGE_SCRIPT_FOLDERS = ["bridge", "import", "windows", "scripts", "features"];
// Generous: a linear run over these texts takes milliseconds; a quadratic one takes minutes.
const RUN_DEADLINE_MS = 4000;
const N = 300000;

function sourceFiles() {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== "vendor") walk(full);
      } else if (entry.name.endsWith(".js")) {
        files.push(full);
      }
    }
  };
  walk(path.join(WEB_DIR, "src"));
  for (const folder of PAGE_SCRIPT_FOLDERS) {
    for (const name of fs.readdirSync(path.join(ROOT, folder))) {
      if (name.endsWith(".js")) files.push(path.join(ROOT, folder, name));
    }
  }
  return files;
}

// Regular expression literals of a script: a "/" where an expression starts, up to the "/" that
// ends it (classes and escapes skipped), and its flags.
const LITERAL = /(?:^|[=(,:[!&|?{};]|\breturn)\s*(\/(?![*/])(?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n[])+\/[dgimsuy]*)/g;

function patternsOf(file) {
  const found = [];
  const lines = fs.readFileSync(file, "utf8").split("\n");
  lines.forEach((line, index) => {
    if (/^\s*\/\//.test(line)) return;
    for (const match of line.matchAll(LITERAL)) {
      let pattern;
      try {
        pattern = new Function(`return ${match[1]};`)();
      } catch (_) {
        continue; // a division, not a pattern
      }
      if (!(pattern instanceof RegExp)) continue;
      found.push({ where: `${path.relative(ROOT, file)}:${index + 1}`, source: pattern.source, flags: pattern.flags });
    }
  });
  return found;
}

// Texts on which a pattern with neighbouring parts that can take the same characters, or a scan
// that can fail after reading the rest of the text, is tried from many positions.
function hostileTexts(n) {
  const times = (piece, length = n) => piece.repeat(Math.max(1, Math.floor(length / piece.length)));
  return [
    "```" + times("\t") + "`",
    "```js" + times(" ") + "`",
    "# " + times(" ") + "\rx\ry",
    "- " + times(" ") + "\rx\ry",
    "1. " + times(" ") + "\rx\ry",
    "a" + times(" ") + "b",
    "a" + times("\t") + "b",
    "a" + times("\u3000") + "b",
    times("a") + "\nb",
    times("a "),
    times("["),
    times("{"),
    times("[{"),
    times("[a]("),
    times("[a](http://x "),
    times("[a](sandbox:x "),
    "`" + times("a"),
    "**" + times("a"),
    times(".") + "x",
    times("!?") + "x",
    times(":::a{"),
    ":::" + times("\t") + "x",
    times("\uE200") + "x",
    times("【"),
    times("<"),
    times("<a "),
    times("CREATE TABLE x "),
    times("create table "),
    "https://" + times("a"),
    times("http://"),
    times("\""),
    times("\\\""),
    times(" class=\""),
    "table_name" + times(" ") + "x",
    "a" + times(" ") + "(1)x",
    "a" + times(" ") + "copyx",
    "x - chatgpt" + times(" ") + "x",
    times("\n"),
    times("0") + "x",
    times("a.") + "-",
    times("sandbox:"),
    times("/mnt/data/"),
    times("filecite"),
    "```\n" + times("`` "),
  ];
}

// Runs a worker's runs in order, each under the deadline; a run past it is noted, its worker
// stopped, and a new one goes on from the next run. Gives the indexes of the slow runs.
async function slowRuns(workerFile, workerData, count) {
  const slow = [];
  let from = 0;
  while (from < count) {
    const stoppedAt = await new Promise((resolve, rejectRun) => {
      const worker = new Worker(new URL(workerFile, import.meta.url), { workerData: { ...workerData, from } });
      let timer = null;
      const stop = async (value) => {
        clearTimeout(timer);
        await worker.terminate();
        resolve(value);
      };
      worker.on("message", (message) => {
        clearTimeout(timer);
        if (message.done) stop(null);
        else timer = setTimeout(() => stop(message.index), RUN_DEADLINE_MS);
      });
      worker.on("error", rejectRun);
    });
    if (stoppedAt === null) break;
    slow.push(stoppedAt);
    from = stoppedAt + 1;
  }
  return slow;
}

const preview = (text) => `${JSON.stringify(text.slice(0, 14))}… (${text.length} characters)`;

test("every pattern of the front end and the page scripts runs in linear time on hostile texts", async () => {
  const patterns = sourceFiles().flatMap(patternsOf);
  assert.ok(patterns.length > 100, `patterns found: ${patterns.length}`);
  const texts = hostileTexts(N);
  const slow = await slowRuns("./pattern-worker.mjs", { patterns, texts }, patterns.length * texts.length);
  assert.deepEqual(slow.map((index) => {
    const pattern = patterns[Math.floor(index / texts.length)];
    return `/${pattern.source}/${pattern.flags} (${pattern.where}) on ${preview(texts[index % texts.length])}`;
  }), [], `over ${RUN_DEADLINE_MS} ms each`);
});

test("the text scanners of the front end run in linear time on hostile texts", async () => {
  // Page content is built from what they find; building a hundred thousand elements is the
  // engine's work, so the markdown is read here through its line patterns (above) and its
  // inline tokens.
  const scanners = ["inlineTokens", "sanitizeRawText", "stripCanvasDirectives",
    "textFromRenderedHtml", "firstTwoSentences", "scanJsonBlocks", "detectMemoryCandidates",
    "generateTitleFromMessage", "normalizeDroppedFileName", "isStructuredRenderedHtml"];
  const texts = hostileTexts(N / 2);
  const runs = scanners.flatMap((name) => texts.map((text) => [name, text]));
  const slow = await slowRuns("./scanner-worker.mjs", { runs }, runs.length);
  assert.deepEqual(slow.map((index) => `${runs[index][0]} on ${preview(runs[index][1])}`), [],
    `over ${RUN_DEADLINE_MS} ms each`);
});

// A seeded stream of texts made of the pieces that matter to a pattern.
function randomTexts(pieces, count, maxPieces, seed = 7) {
  let state = seed;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const texts = [];
  for (let i = 0; i < count; i += 1) {
    let text = "";
    const length = Math.floor(next() * maxPieces);
    for (let j = 0; j < length; j += 1) text += pieces[Math.floor(next() * pieces.length)];
    texts.push(text);
  }
  return texts;
}

// The patterns as they read before the hand scanners, as the reference on short texts.
const REFERENCE = {
  inline: /(`[^`]+`)|(\*\*[^*]+\*\*)|\[([^\]\n]+)\]\(((?:https?:\/\/|sandbox:)[^)\s]*)\)|(https?:\/\/[^\s<>"')\]]*[^\s<>"')\].,;:!?])/gi,
  sentence: /[^.!?\n]+[.!?]+(?:\s|$)|[^.!?\n]+$/g,
  fenceOpen: /^[ \t]*```([A-Za-z0-9_+.-]*)(?:\s+[^`]*)?[ \t]*$/,
  heading: /^(#{1,3})\s+(.+)$/,
  bullet: /^[ \t]*[-*]\s+(.*)$/,
  numbered: /^[ \t]*\d+[.)]\s+(.*)$/,
};

function referenceInline(text) {
  const out = [];
  let last = 0;
  for (const match of text.matchAll(REFERENCE.inline)) {
    if (match.index > last) out.push(["text", text.slice(last, match.index)]);
    const [whole, code, bold, label, address, bare] = match;
    if (code) out.push(["code", code.slice(1, -1)]);
    else if (bold) out.push(["strong", referenceInline(bold.slice(2, -2))]);
    else if (label !== undefined) out.push(/^(?:https?:|sandbox:)/i.test(address) ? ["a", label, address] : ["text", label]);
    else out.push(["a", bare, bare]);
    last = match.index + whole.length;
  }
  if (last < text.length) out.push(["text", text.slice(last)]);
  return mergeTexts(out);
}

function mergeTexts(parts) {
  const merged = [];
  for (const part of parts) {
    const previous = merged[merged.length - 1];
    if (part[0] === "text" && previous && previous[0] === "text") previous[1] += part[1];
    else merged.push(part);
  }
  return merged;
}

function inlineFromPage(element) {
  return mergeTexts(Array.from(element.childNodes).map((node) => {
    if (node.nodeType === 3) return ["text", node.nodeValue];
    if (node.localName === "code") return ["code", node.textContent];
    if (node.localName === "strong") return ["strong", inlineFromPage(node)];
    const address = node.dataset.kind === "sandbox" ? `sandbox:${node.dataset.sandboxPath}` : node.getAttribute("href");
    return ["a", node.textContent, address];
  }));
}

function referenceStripCanvas(text) {
  let out = text.replace(/:::[A-Za-z][A-Za-z0-9_-]*(?:[ \t]*\{[^}]*\})?/g, "");
  out = out.replace(/^[ \t]*:::[ \t]*$/gm, "");
  out = out.replace(/[ \t]*:::$/, "");
  return out.replace(/\n{3,}/g, "\n\n");
}

function referenceJsonBlocks(source) {
  const found = [];
  let start = 0;
  while (start < source.length) {
    if (source[start] !== "{" && source[start] !== "[") {
      start += 1;
      continue;
    }
    let depth = 0;
    let inString = false;
    let end = -1;
    for (let i = start; i < source.length; i += 1) {
      const ch = source[i];
      if (inString) {
        if (ch === "\\") i += 1;
        else if (ch === '"') inString = false;
      } else if (ch === '"') inString = true;
      else if (ch === "{" || ch === "[") depth += 1;
      else if (ch === "}" || ch === "]") {
        depth -= 1;
        if (depth === 0) {
          end = i;
          break;
        }
      }
    }
    const region = end >= 0 ? source.slice(start, end + 1) : "";
    let parses = false;
    try {
      JSON.parse(region);
      parses = region.length >= 200;
    } catch (_) {
      parses = false;
    }
    if (parses) {
      found.push(region.trim());
      start = end + 1;
    } else {
      start += 1;
    }
  }
  return found;
}

function lineMatch(pattern, line) {
  const match = line.match(pattern);
  return match ? Array.from(match) : null;
}

test("the hand scanners read every text as the patterns they replace", async () => {
  const page = await openPage();
  const { appendInlineMarkdown, firstTwoSentences, stripCanvasDirectives, scanJsonBlocks } = page.fn;
  const inlinePieces = ["[", "]", "(", ")", "`", "*", "**", "http://", "HTTPS://", "sandbox:", "ftp://", "a", "b c", " ", "\n", "<", "'", "x.y"];
  for (const text of randomTexts(inlinePieces, 3000, 14)) {
    const holder = page.document.createElement("p");
    appendInlineMarkdown(holder, text);
    assert.deepEqual(inlineFromPage(holder), referenceInline(text), JSON.stringify(text));
  }

  const sentencePieces = ["Ab", "c d", ".", "!", "?", " ", "\n", "\t", "...", "x"];
  for (const text of randomTexts(sentencePieces, 3000, 12)) {
    const found = Array.from(text.matchAll(REFERENCE.sentence), (match) => match[0]).slice(0, 2);
    const expected = found.length === 0 ? text : found.join(" ").trim();
    assert.equal(firstTwoSentences(text), expected, JSON.stringify(text));
  }

  const directivePieces = [":::", ":", "a", "B9", "{", "}", " ", "\t", "\n", "x-1", "{k}"];
  for (const text of randomTexts(directivePieces, 3000, 14)) {
    assert.equal(stripCanvasDirectives(text), referenceStripCanvas(text), JSON.stringify(text));
  }

  const jsonPieces = ["[", "]", "{", "}", "\"", "\\", ",", ":", "1", "-0.5e3", "01", "\"k\":", " ", "\n", "true", "nul", "x",
    `"${"a".repeat(70)}"`, `[${"1,".repeat(40)}1]`, `{"a":[1,{"b":"]"}]}`, "\"\\u00e9\"", "\"\\q\""];
  for (const text of randomTexts(jsonPieces, 2500, 30, 11)) {
    assert.deepEqual(scanJsonBlocks(text), referenceJsonBlocks(text), JSON.stringify(text));
  }
  const inventory = `[${Array.from({ length: 8 }, (_, i) => `{"table_name": "t${i}", "note": "a [bracket] in \\"text\\""}`).join(", ")}]`;
  for (const text of [`see ${inventory} and "${inventory}`, `[[${inventory}`, `{"x": ${inventory}, "y": [1,]}`, `] ${inventory} [`]) {
    assert.deepEqual(scanJsonBlocks(text), referenceJsonBlocks(text), text);
  }

  const linePieces = ["```", "`", "#", "##", "-", "*", "1", "2.", ")", " ", "\t", "\r", "js", "a+b", "x y", "\u2028"];
  for (const line of randomTexts(linePieces, 4000, 8, 5)) {
    for (const name of ["fenceOpen", "heading", "bullet", "numbered"]) {
      const current = { fenceOpen: "FENCE_OPEN", heading: "HEADING", bullet: "BULLET", numbered: "NUMBERED" }[name];
      assert.deepEqual(lineMatch(page.get(current), line), lineMatch(REFERENCE[name], line), `${name} ${JSON.stringify(line)}`);
    }
  }
});

// Stored turns that made the page hang, each as raw text and as stored HTML.
const HOSTILE_TURNS = [
  "```" + "\t".repeat(100000) + "`",
  "```python\n" + "\t".repeat(100000) + "`\n```",
  "a".repeat(100000) + "\nend.",
  "[".repeat(100000),
  "{".repeat(100000),
  "[x](".repeat(25000),
  "`" + "x".repeat(100000),
  ":::canvas{".repeat(10000),
  "#" + " ".repeat(100000) + "\rx\ry",
  "\uE200".repeat(100000) + "x",
  "【".repeat(100000),
  "CREATE TABLE t ".repeat(7000),
];

function escapeForHtml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

test("a stored turn of any content opens, scans for memories and titles within a bounded time", async () => {
  const turns = [];
  HOSTILE_TURNS.forEach((text, index) => {
    turns.push(turnRecord({ id: `raw_${index}`, role: index % 2 ? "assistant" : "user", text, created_at: 1000 + 2 * index }));
    turns.push(turnRecord({
      id: `html_${index}`, role: "user", text: "", created_at: 1001 + 2 * index,
      content_rendered_html: `<p>${escapeForHtml(text)}</p>`,
    }));
  });
  const started = Date.now();
  const page = await openPage({
    answers: { list_cached_threads: [threadRecord()], list_turns_for_thread: turns },
    prefs: { eula_accepted_version: "1.0", "localFirst:lastThread:chatgpt": "thread_a" },
  });
  // Every turn read and rendered at once, the worst a thread can ask of the renderer.
  await page.fn.readTurnRange(0, turns.length);
  page.state().visibleStartIndex = 0;
  page.state().visibleEndIndex = null;
  page.fn.renderVisibleTurns();
  assert.equal(page.$$("#turn-list article.turn").length, turns.length);
  await page.fn.runGlobalSuggestionScan();
  for (const text of HOSTILE_TURNS) {
    page.fn.generateTitleFromMessage(text);
    page.fn.firstTwoSentences(text);
  }
  const elapsed = Date.now() - started;
  assert.ok(elapsed < 60000, `took ${elapsed} ms`);
  assert.deepEqual(page.jsdomErrors.map((error) => error.message), []);
  assert.equal(page.$("#turn-list script"), null);
});
