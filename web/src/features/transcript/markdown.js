// The small markdown renderer of reply text, message links, and code blocks with their Copy
// buttons. Everything is built as page nodes from text; no text is ever parsed as markup.
import { CODE_LANGUAGE_LABELS } from "../../core/constants.js";
import { copyTurnText } from "../../core/bridge.js";
import { buildIcon } from "../../core/icons.js";
import { errorText } from "../../core/text.js";

const COPIED_FEEDBACK_MS = 1200;
export const SANDBOX_TOOLTIP = "Download this file from ChatGPT to your Downloads folder";

// Line patterns run on stored text of any shape, so no two neighbouring parts of one can take
// the same character: a line of thousands of blanks is then read once, not once per blank.
// The fence's further text begins with white space and holds no backtick (trailing blanks
// included).
const FENCE_OPEN = /^[ \t]*```([A-Za-z0-9_+.-]*)(?:\s[^`]*)?$/;
const FENCE_CLOSE = /^[ \t]*```[ \t]*$/;
const SANDBOX_LINE = /^(?:\*\*)?\[([^\]\n]{1,300})\]\((sandbox:[^)\s]*)\)(?:\*\*)?$/i;
const RULE = /^[ \t]*-{3,}[ \t]*$/;
const HEADING = /^(#{1,3})\s+(\S.*|[^\S\r\u2028\u2029])$/;
const BULLET = /^[ \t]*[-*]\s+(\S.*|)$/;
const NUMBERED = /^[ \t]*\d+[.)]\s+(\S.*|)$/;
const WHITE_SPACE = /\s/;
const ADDRESS_SCHEMES = ["https://", "http://", "sandbox:"];

export function appendMessageLink(parent, label, address) {
  const doc = parent.ownerDocument;
  const target = String(address == null ? "" : address);
  const text = String(label == null ? "" : label);
  if (/^https?:/i.test(target)) {
    const link = doc.createElement("a");
    link.className = "msg-link";
    link.dataset.kind = "ext";
    link.setAttribute("href", target);
    link.title = target;
    link.textContent = text;
    parent.appendChild(link);
    return link;
  }
  if (/^sandbox:/i.test(target)) {
    const link = doc.createElement("a");
    link.className = "msg-link";
    link.dataset.kind = "sandbox";
    link.setAttribute("href", "#");
    link.dataset.sandboxPath = target.slice("sandbox:".length);
    link.dataset.label = text;
    link.title = SANDBOX_TOOLTIP;
    link.textContent = text;
    parent.appendChild(link);
    return link;
  }
  parent.appendChild(doc.createTextNode(text));
  return null;
}

function startsWithAnyCase(source, index, prefix) {
  return source.slice(index, index + prefix.length).toLowerCase() === prefix;
}

function webSchemeAt(source, index) {
  return ["https://", "http://"].find((scheme) => startsWithAnyCase(source, index, scheme)) || "";
}

// The end of a bare web address from its first character after the scheme.
function bareAddressEnd(source, index) {
  let end = index;
  while (end < source.length && !WHITE_SPACE.test(source[end]) && !"<>\"')]".includes(source[end])) end += 1;
  // The sentence's own punctuation after an address is not part of it.
  while (end > index && ".,;:!?".includes(source[end - 1])) end -= 1;
  return end;
}

// Inline tokens, scanned by hand so that the text is read a bounded number of times whatever
// it holds: at one position a code span, bold, a link, a bare web address, in this order. A
// link's label runs to the first "]" or line break, so every "[" before that stop shares it.
function createInlineScanner(source) {
  let labelStop = -1;
  let labelStopFrom = -1;
  let addressFor = -1;
  let address = null;
  const labelStopAfter = (index) => {
    if (labelStopFrom < 0 || index > labelStop || index < labelStopFrom) {
      let stop = index;
      while (stop < source.length && source[stop] !== "]" && source[stop] !== "\n") stop += 1;
      labelStop = stop;
    }
    labelStopFrom = index;
    return labelStop;
  };
  const linkAddressAt = (index) => {
    if (addressFor !== index) {
      addressFor = index;
      address = null;
      const scheme = ADDRESS_SCHEMES.find((prefix) => startsWithAnyCase(source, index, prefix));
      if (scheme) {
        let end = index + scheme.length;
        while (end < source.length && source[end] !== ")" && !WHITE_SPACE.test(source[end])) end += 1;
        if (source[end] === ")") address = { text: source.slice(index, end), end: end + 1 };
      }
    }
    return address;
  };
  const tokenAt = (index) => {
    const ch = source[index];
    if (ch === "`") {
      const close = source.indexOf("`", index + 1);
      if (close > index + 1) return { kind: "code", text: source.slice(index + 1, close), end: close + 1 };
    } else if (ch === "*" && source[index + 1] === "*") {
      const close = source.indexOf("*", index + 2);
      if (close > index + 2 && source[close + 1] === "*") {
        return { kind: "bold", text: source.slice(index + 2, close), end: close + 2 };
      }
    } else if (ch === "[") {
      const stop = labelStopAfter(index + 1);
      if (stop > index + 1 && source[stop] === "]" && source[stop + 1] === "(") {
        const target = linkAddressAt(stop + 2);
        if (target) return { kind: "link", label: source.slice(index + 1, stop), address: target.text, end: target.end };
      }
    } else if (ch === "h" || ch === "H") {
      const scheme = webSchemeAt(source, index);
      if (scheme) {
        const end = bareAddressEnd(source, index + scheme.length);
        if (end > index + scheme.length) return { kind: "bare", text: source.slice(index, end), end };
      }
    }
    return null;
  };
  return tokenAt;
}

// The inline tokens of a text in order, each with its index and end.
export function inlineTokens(text) {
  const source = String(text == null ? "" : text);
  const tokenAt = createInlineScanner(source);
  const tokens = [];
  let index = 0;
  while (index < source.length) {
    const token = tokenAt(index);
    if (!token) {
      index += 1;
      continue;
    }
    token.index = index;
    tokens.push(token);
    index = token.end;
  }
  return tokens;
}

export function appendInlineMarkdown(parent, text) {
  const doc = parent.ownerDocument;
  const source = String(text == null ? "" : text);
  let last = 0;
  for (const token of inlineTokens(source)) {
    if (token.index > last) parent.appendChild(doc.createTextNode(source.slice(last, token.index)));
    if (token.kind === "code") {
      const code = doc.createElement("code");
      code.className = "inline-code";
      code.textContent = token.text;
      parent.appendChild(code);
    } else if (token.kind === "bold") {
      const strong = doc.createElement("strong");
      appendInlineMarkdown(strong, token.text);
      parent.appendChild(strong);
    } else if (token.kind === "link") {
      appendMessageLink(parent, token.label, token.address);
    } else {
      appendMessageLink(parent, token.text, token.text);
    }
    last = token.end;
  }
  if (last < source.length) parent.appendChild(doc.createTextNode(source.slice(last)));
}

function buildCopyButton(doc, textForCopy) {
  const button = doc.createElement("button");
  button.type = "button";
  button.className = "code-block-copy";
  button.setAttribute("aria-label", "Copy");
  button.title = "Copy";
  button.appendChild(buildIcon(doc, "copy"));
  let resetTimer = null;
  button.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    copyTurnText(textForCopy());
    button.replaceChildren(buildIcon(doc, "check"));
    button.classList.add("is-copied");
    if (resetTimer) clearTimeout(resetTimer);
    resetTimer = setTimeout(() => {
      resetTimer = null;
      button.replaceChildren(buildIcon(doc, "copy"));
      button.classList.remove("is-copied");
    }, COPIED_FEEDBACK_MS);
  });
  return button;
}

// A code block's frame: the header with the language and Copy, then the block itself.
function buildCodeBlockShell(doc, language, textForCopy) {
  const shell = doc.createElement("div");
  shell.className = language ? "code-block-shell" : "code-block-shell code-block-shell-plain";
  const header = doc.createElement("div");
  header.className = "code-block-header";
  const label = doc.createElement("span");
  label.className = "code-block-language";
  label.textContent = language || "";
  if (!language) label.setAttribute("aria-hidden", "true");
  header.append(label, buildCopyButton(doc, textForCopy));
  shell.appendChild(header);
  return shell;
}

function isPlainWord(word) {
  return /^(?:text|txt|plain|plaintext)$/i.test(word);
}

export function inferCodeLanguage(code, fenceLanguage) {
  const word = String(fenceLanguage || "").trim().split(/\s+/)[0] || "";
  if (word) return isPlainWord(word) ? "" : word;
  const text = String(code == null ? "" : code);
  const trimmed = text.trim();
  if ((trimmed.startsWith("{") && trimmed.endsWith("}")) || (trimmed.startsWith("[") && trimmed.endsWith("]"))) {
    try {
      JSON.parse(trimmed);
      return "json";
    } catch (_) {
      return "";
    }
  }
  if (/^(?:const|let|var|function|import|export)\s/m.test(text)) return "javascript";
  if (/^<[^>]+>/.test(trimmed)) return "html";
  return "";
}

export function appendCodeBlock(parent, codeText, fenceLanguage) {
  const doc = parent.ownerDocument;
  const code = String(codeText == null ? "" : codeText);
  const language = inferCodeLanguage(code, fenceLanguage);
  const shell = buildCodeBlockShell(doc, language, () => code);
  const pre = doc.createElement("pre");
  const element = doc.createElement("code");
  if (language) element.className = `language-${language}`;
  element.textContent = code.replace(/\r?\n$/, "");
  pre.appendChild(element);
  shell.appendChild(pre);
  parent.appendChild(shell);
  return shell;
}

function isLanguageLabel(line) {
  return CODE_LANGUAGE_LABELS.includes(String(line).trim().toLowerCase());
}

// What Copy puts on the clipboard for a block of captured markup: its visible text, without
// the language line that providers print above the code.
export function codeBlockTextForCopy(pre, language) {
  const text = String((pre && pre.textContent) || "").replace(/\u00a0/g, " ").replace(/\r\n/g, "\n");
  const lines = text.split("\n");
  while (lines.length && lines[0].trim() === "") lines.shift();
  while (lines.length && lines[lines.length - 1].trim() === "") lines.pop();
  if (lines.length > 1) {
    const first = lines[0].trim().toLowerCase();
    if ((language && first === String(language).toLowerCase()) || isLanguageLabel(first)) {
      lines.shift();
      while (lines.length && lines[0].trim() === "") lines.shift();
    }
  }
  return lines.join("\n");
}

function normaliseLanguageWords(value) {
  const words = String(value || "").trim().split(/\s+/).filter((word) => word && word !== "hljs");
  // Providers put layout classes beside the language class; the language class wins.
  const tagged = words.find((word) => word.startsWith("language-"));
  const chosen = tagged || words[0] || "";
  return chosen.replace(/^language-/, "");
}

function capturedBlockLanguage(pre) {
  const code = pre.querySelector("code");
  const classes = code ? (code.getAttribute("class") || "").trim() : "";
  if (classes) return normaliseLanguageWords(classes);
  const firstLine = String(pre.textContent || "").replace(/^\s*\n/, "").split("\n")[0] || "";
  return isLanguageLabel(firstLine) ? normaliseLanguageWords(firstLine.trim().toLowerCase()) : "";
}

// Every block of captured markup gets the same frame as markdown code blocks.
export function enhanceCodeBlocks(container) {
  const doc = container.ownerDocument;
  for (const pre of Array.from(container.querySelectorAll("pre"))) {
    if (pre.closest(".code-block-shell")) continue;
    const language = capturedBlockLanguage(pre);
    const shell = buildCodeBlockShell(doc, language, () => codeBlockTextForCopy(pre, language));
    pre.replaceWith(shell);
    shell.appendChild(pre);
  }
}

// Paragraphs and list items keep their line breaks (white space kept, wrapped), but the engine
// lays out long text that way several times slower. Text without a line break, a tab, a run of
// blanks or a blank at either end shows the same with plain spacing, so it gets that. A sandbox
// link's label is replaced by download feedback of any content, so its paragraph keeps spacing.
const KEPT_SPACING = /[\t\n\v\f\r]| {2}|^ | $/;
export function markPlainSpacing(element) {
  if (KEPT_SPACING.test(element.textContent) || element.querySelector("a.msg-link[data-kind='sandbox']")) return;
  element.classList.add("plain-spacing");
}

function appendParagraph(container, lines) {
  const text = lines.join("\n").trim();
  lines.length = 0;
  if (text === "") return;
  const p = container.ownerDocument.createElement("p");
  appendInlineMarkdown(p, text);
  markPlainSpacing(p);
  container.appendChild(p);
}

function appendList(container, tag, items) {
  const list = container.ownerDocument.createElement(tag);
  for (const item of items) {
    const li = container.ownerDocument.createElement("li");
    appendInlineMarkdown(li, item);
    markPlainSpacing(li);
    list.appendChild(li);
  }
  container.appendChild(list);
}

// Layout time of a run of tabs or blanks grows faster than its length: a long run shows its
// first characters and how many more there are (the stored text keeps them all).
export const BLANK_RUN_SHOWN = 64;
const LONG_BLANK_RUN = new RegExp(`[ \\t]{${BLANK_RUN_SHOWN + 1},}`, "g");

function boundBlankRuns(text) {
  return text.replace(LONG_BLANK_RUN, (run) => {
    const kind = /^\t+$/.test(run) ? "tabs" : /^ +$/.test(run) ? "blanks" : "tabs and blanks";
    const more = (run.length - BLANK_RUN_SHOWN).toLocaleString("en-US");
    return `${run.slice(0, BLANK_RUN_SHOWN)} … ${more} more ${kind} … `;
  });
}

// A very long text shows its head at once and each further part when asked for, so that opening its
// thread never waits for all of it. The head is bounded in characters and in lines outside code
// blocks: each such line can be a box of its own, and boxes are what layout pays for.
export const LONG_TEXT_HEAD = 150000;
export const LONG_TEXT_HEAD_LINES = 1500;

// [head, rest]: the head ends at a line break. A rest that starts inside a code block opens it
// again with the block's own fence line, so that it still shows as code.
function splitHead(text) {
  let lines = 0;
  let fence = null;
  let index = 0;
  let cut = -1;
  while (index < text.length) {
    const end = text.indexOf("\n", index);
    const lineEnd = end < 0 ? text.length : end;
    if (lineEnd > LONG_TEXT_HEAD) break;
    const line = text.slice(index, lineEnd).replace(/\r$/, "");
    if (fence !== null) {
      if (FENCE_CLOSE.test(line)) fence = null;
    } else if (FENCE_OPEN.test(line)) {
      fence = line;
    } else {
      lines += 1;
    }
    if (end < 0) return [text, ""];
    index = end + 1;
    if (lines >= LONG_TEXT_HEAD_LINES) {
      cut = index;
      break;
    }
  }
  if (index >= text.length) return [text, ""];
  if (cut < 0) cut = index > LONG_TEXT_HEAD / 2 ? index : Math.min(text.length, LONG_TEXT_HEAD);
  const rest = text.slice(cut);
  return [text.slice(0, cut), fence !== null ? `${fence}\n${rest}` : rest];
}

export const SHOW_MORE_LABEL = "Show more of this message";

// Renders a text as markdown, `clean` applied to each part as it is shown (a cleaner reads a
// long text's rest only when the rest is asked for). `opened` further parts show at once. When
// the text is only the head of the stored one (`cut`), its "Show more" calls `cut.more()`, which
// reads the whole and shows it; `cut.total` is the whole text's length when known. Answers how
// much of the text the first part shows.
export function renderMarkdownText(text, container, clean = (part) => part, { opened = 0, cut = null } = {}) {
  const [head, rest] = splitHead(String(text == null ? "" : text));
  renderMarkdownBlocks(clean(head), container);
  if (rest === "" && !cut) return head.length;
  const doc = container.ownerDocument;
  if (!cut && opened > 0) {
    const place = doc.createElement("div");
    place.className = "turn-rest";
    container.appendChild(place);
    renderMarkdownText(rest, place, clean, { opened: opened - 1 });
    return head.length;
  }
  const more = doc.createElement("button");
  more.type = "button";
  more.className = "turn-show-rest";
  const left = cut ? (Number.isInteger(cut.total) ? Math.max(0, cut.total - head.length) : null) : rest.length;
  const label = left === null ? SHOW_MORE_LABEL : `${SHOW_MORE_LABEL} (${left.toLocaleString("en-US")} more characters)`;
  more.textContent = label;
  more.addEventListener("click", (event) => {
    event.stopPropagation();
    if (cut) {
      showWholeOnDemand(more, label, cut);
      return;
    }
    const place = doc.createElement("div");
    place.className = "turn-rest";
    more.replaceWith(place);
    renderMarkdownText(rest, place, clean);
  });
  container.appendChild(more);
  return head.length;
}

// A button whose press reads the whole message: it waits while the read runs and, when the read
// fails, says so and can be pressed again.
export function showWholeOnDemand(button, label, cut) {
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = "Reading the rest of this message…";
  Promise.resolve().then(() => cut.more()).catch((error) => {
    button.disabled = false;
    const reason = errorText(error);
    button.textContent = `${label}: the last try failed${reason ? ` (${reason})` : ""}; press to try again`;
  });
}

function renderMarkdownBlocks(text, container) {
  const doc = container.ownerDocument;
  const lines = boundBlankRuns(text).replace(/\r\n/g, "\n").split("\n");
  const paragraph = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    const fence = line.match(FENCE_OPEN);
    if (fence) {
      appendParagraph(container, paragraph);
      const body = [];
      index += 1;
      while (index < lines.length && !FENCE_CLOSE.test(lines[index])) {
        body.push(lines[index]);
        index += 1;
      }
      index += 1; // the closing line, when there is one
      appendCodeBlock(container, body.join("\n"), fence[1]);
      continue;
    }
    const sandbox = line.trim().match(SANDBOX_LINE);
    if (sandbox) {
      appendParagraph(container, paragraph);
      const p = doc.createElement("p");
      appendMessageLink(p, sandbox[1], sandbox[2]);
      container.appendChild(p);
      index += 1;
      continue;
    }
    if (line.trim() === "") {
      appendParagraph(container, paragraph);
      index += 1;
      continue;
    }
    if (RULE.test(line)) {
      appendParagraph(container, paragraph);
      container.appendChild(doc.createElement("hr"));
      index += 1;
      continue;
    }
    const heading = line.match(HEADING);
    if (heading) {
      appendParagraph(container, paragraph);
      const element = doc.createElement(`h${heading[1].length + 1}`);
      appendInlineMarkdown(element, heading[2]);
      container.appendChild(element);
      index += 1;
      continue;
    }
    const listKind = BULLET.test(line) ? [BULLET, "ul"] : NUMBERED.test(line) ? [NUMBERED, "ol"] : null;
    if (listKind) {
      const [pattern, tag] = listKind;
      appendParagraph(container, paragraph);
      const items = [];
      while (index < lines.length && pattern.test(lines[index])) {
        items.push(lines[index].match(pattern)[1]);
        index += 1;
      }
      appendList(container, tag, items);
      continue;
    }
    paragraph.push(line);
    index += 1;
  }
  appendParagraph(container, paragraph);
}
