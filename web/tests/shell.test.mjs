// The page shell: every element the front end binds, its exact texts, no inline script or
// handler, the early script's startup-error card, and style values that are easy to lose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs, { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { openPage, readStyleSheet, INDEX_HTML } from './harness.mjs';

const webDir = fileURLToPath(new URL('..', import.meta.url));
const html = readFileSync(webDir + 'index.html', 'utf8');
const bootJs = readFileSync(webDir + 'src/boot.js', 'utf8');

// The workspace's own document, not a provider page: the page kit's pages do not apply.
function page() {
  return new JSDOM(html, { runScripts: 'outside-only' }).window;
}

const norm = (s) => s.replace(/\s+/g, ' ').trim();

// id -> exact text (null: only present)
const TEXTS = {
  'terms-gate': null, 'terms-text': null, 'terms-decline': 'Quit', 'terms-agree': 'I Agree',
  'guide-overlay': null, 'guide-close': '×', 'guide-done': 'Got it',
  'boot-fallback': null, 'app-shell': null, sidebar: null,
  'service-chatgpt': 'ChatGPT', 'service-claude': 'Claude',
  'new-local-thread': 'New Chat', 'open-provider-window': 'Import From Provider',
  'refresh-provider-threads': 'Refresh ChatGPT Threads',
  'provider-status': null, 'provider-status-dot': '',
  'provider-status-text': 'Open ChatGPT to connect your session.', 'provider-sign-out': 'Sign out',
  'conversations-header': null, 'thread-count': null, 'thread-search-toggle': null,
  'thread-search-inline': null, 'thread-search-all': null, 'thread-search-close': null,
  'thread-search-results': null, 'thread-list': null, 'open-guide': '? Guide',
  workspace: null, 'workspace-header': null, 'thread-title': 'Choose a conversation',
  'rename-thread': 'Rename', 'thread-workspace-row': null, 'thread-workspace-name': null,
  'rename-workspace': 'Rename', 'thread-meta': 'Start a new chat or open a heavy native thread.',
  'header-open-provider': 'Open Provider', 'header-import-thread': 'Import Thread',
  'empty-state': null, 'thread-shell': null, 'thread-scroll': null,
  'thread-search': null, 'thread-search-input': null, 'thread-search-count': null,
  'thread-search-prev': '↑', 'thread-search-next': '↓', 'thread-search-bar-close': '×',
  'memory-review': null, 'memory-review-count': null, 'memory-review-prev': '↑',
  'memory-review-next': '↓', 'memory-review-save': '✓ Save', 'memory-review-dismiss': '✕ Dismiss',
  'memory-review-done': 'Done', 'memory-review-badge': null, 'memory-review-date': null,
  'memory-review-label': null, 'memory-review-match': null, 'memory-review-match-text': null,
  'memory-review-replace': '↻ Replace it', 'memory-review-keep': 'Keep both',
  'memory-review-content': null,
  'jump-to-top': '↑', 'jump-to-bottom': '↓', 'jump-search': null, 'jump-timestamps': null,
  'jump-memory': null, 'memory-icon-badge': null, 'turn-list': null,
  'composer-shell': null, 'composer-form': null, 'composer-file-input': null,
  'attachment-tray': null, 'composer-attach': '+', 'composer-input': null, 'composer-send': '↑',
  'composer-hint': 'Messages are sent through your logged-in provider session and cached here.',
  'composer-thread-state': 'Local',
  'memory-panel': null, 'memory-count': null, 'memory-panel-close': '×',
  'memory-view-thread': 'This Thread', 'memory-view-global': 'Global',
  'memory-global-back': '← All memory threads', 'memory-review-open': '', 'memory-list': null,
  'memory-file-input': null, 'memory-drop': null,
  'memory-scan': 'Scan thread for suggestions',
};

const HIDDEN = ['terms-gate', 'guide-overlay', 'provider-sign-out', 'thread-search-inline',
  'thread-search-results', 'rename-thread', 'thread-workspace-row', 'header-import-thread',
  'thread-shell', 'thread-search', 'memory-review', 'memory-review-match', 'jump-to-top',
  'jump-to-bottom', 'memory-icon-badge', 'composer-file-input', 'attachment-tray', 'memory-panel',
  'memory-global-back', 'memory-review-open', 'memory-file-input'];

// [id, attribute, value]
const ATTRS = [
  ['service-chatgpt', 'data-service', 'chatgpt'], ['service-chatgpt', 'title', 'Switch to your ChatGPT workspace'],
  ['service-claude', 'data-service', 'claude'], ['service-claude', 'title', 'Switch to your Claude workspace'],
  ['new-local-thread', 'title', 'Start a new conversation'],
  ['open-provider-window', 'title', 'Sync the selected thread from the provider — or open the provider window to sign in'],
  ['refresh-provider-threads', 'title', 'Re-index your conversation list from the provider'],
  ['provider-status-text', 'data-idle', '1'],
  ['provider-sign-out', 'title', 'Sign out of this provider so you can log into a different account'],
  ['thread-search-toggle', 'aria-label', 'Search all chats'],
  ['thread-search-all', 'placeholder', 'Search all chats…'], ['thread-search-all', 'spellcheck', 'false'],
  ['thread-search-all', 'autocomplete', 'off'], ['thread-search-close', 'aria-label', 'Close search'],
  ['open-guide', 'title', 'How everything works'], ['guide-close', 'aria-label', 'Close guide'],
  ['thread-search-input', 'placeholder', 'Search this thread...'], ['thread-search-input', 'spellcheck', 'false'],
  ['thread-search-input', 'autocomplete', 'off'],
  ['thread-search-prev', 'aria-label', 'Previous match'], ['thread-search-next', 'aria-label', 'Next match'],
  ['thread-search-bar-close', 'aria-label', 'Close search'],
  ['memory-review-prev', 'aria-label', 'Previous suggestion'], ['memory-review-next', 'aria-label', 'Next suggestion'],
  ['memory-review-label', 'placeholder', 'Label (optional)'],
  ['jump-to-top', 'aria-label', 'Jump to top'], ['jump-to-top', 'title', 'Jump to the top of the thread'],
  ['jump-to-bottom', 'aria-label', 'Jump to bottom'], ['jump-to-bottom', 'title', 'Jump to the latest message'],
  ['jump-search', 'aria-label', 'Search this thread'], ['jump-search', 'title', 'Search within this thread'],
  ['jump-timestamps', 'aria-label', 'Show or hide timestamps'], ['jump-timestamps', 'title', 'Show or hide message timestamps'],
  ['jump-memory', 'aria-label', 'Open memory panel'],
  ['jump-memory', 'title', 'Open the memory panel — save notes and files once, attach them to any message'],
  ['composer-file-input', 'accept', 'image/*,.txt,.md,.json,.csv,.pdf,.doc,.docx'],
  ['composer-attach', 'aria-label', 'Add file or image'], ['composer-attach', 'title', 'Attach a file or image to your message'],
  ['composer-input', 'rows', '1'], ['composer-input', 'placeholder', 'Ask anything'],
  ['composer-input', 'spellcheck', 'true'], ['composer-input', 'autocomplete', 'on'],
  ['composer-input', 'autocapitalize', 'sentences'],
  ['composer-send', 'aria-label', 'Send message'], ['composer-send', 'title', 'Send through your logged-in provider session'],
  ['memory-panel-close', 'aria-label', 'Close memory panel'],
  ['memory-view-thread', 'title', 'Memory saved for this conversation only'],
  ['memory-view-global', 'title', 'Memory available to every conversation, in both providers'],
  ['memory-scan', 'title', 'Scan this thread for saveable notes, code, and configs — you approve each one'],
  ['terms-text', 'tabindex', '0'],
];

const CLASSES = [
  ['terms-gate', 'gate-overlay'], ['guide-overlay', 'gate-overlay'], ['terms-text', 'terms-text'],
  ['terms-decline', 'terms-decline'], ['terms-agree', 'gate-primary'], ['terms-agree', 'terms-agree'],
  ['guide-close', 'memory-panel-close'], ['guide-done', 'gate-primary'],
  ['service-chatgpt', 'service-pill'], ['service-chatgpt', 'active'], ['service-claude', 'service-pill'],
  ['new-local-thread', 'primary-action'], ['open-provider-window', 'secondary-action'],
  ['refresh-provider-threads', 'secondary-action'], ['provider-status', 'provider-status'],
  ['conversations-header', 'sidebar-section-header'], ['empty-state', 'panel'], ['thread-scroll', 'panel'],
  ['composer-shell', 'panel'], ['composer-shell', 'composer-shell'], ['composer-thread-state', 'thread-state-badge'],
  ['memory-view-thread', 'active'], ['memory-list', 'memory-list'], ['memory-list', 'memory-list-panel'],
];

test('every bound element is there once, with its text, attributes and classes', () => {
  const { document } = page();
  const ids = [...document.querySelectorAll('[id]')].map((el) => el.id);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  for (const [id, text] of Object.entries(TEXTS)) {
    const el = document.getElementById(id);
    assert.ok(el, `#${id} exists`);
    if (text !== null) assert.equal(norm(el.textContent), text, `#${id} text`);
  }
  for (const id of HIDDEN) assert.ok(document.getElementById(id).classList.contains('hidden'), `#${id} starts hidden`);
  for (const [id, name, value] of ATTRS) assert.equal(document.getElementById(id).getAttribute(name), value, `#${id} [${name}]`);
  for (const [id, cls] of CLASSES) assert.ok(document.getElementById(id).classList.contains(cls), `#${id}.${cls}`);
  assert.ok(document.getElementById('composer-file-input').hasAttribute('multiple'));
  assert.ok(document.getElementById('memory-file-input').hasAttribute('multiple'));
  assert.equal(document.getElementById('memory-file-input').getAttribute('accept'), null);
  assert.equal(document.getElementById('workspace').tagName, 'MAIN');
  assert.equal(document.getElementById('sidebar').tagName, 'ASIDE');
  assert.equal(document.getElementById('memory-panel').tagName, 'ASIDE');
  assert.equal(document.getElementById('thread-title').tagName, 'H2');
  assert.equal(document.getElementById('memory-review-content').tagName, 'PRE');
  assert.equal(document.getElementById('workspace').lastElementChild.id, 'memory-panel');
  assert.equal(document.getElementById('composer-send').getAttribute('type'), 'submit');
});

test('fixed texts of the gates, the boot card and the shell', () => {
  const { document } = page();
  const text = (sel) => norm(document.querySelector(sel).textContent);
  assert.equal(document.title, 'Orvanel');
  assert.equal(document.documentElement.lang, 'en');
  assert.equal(document.querySelector('meta[name=viewport]').content, 'width=device-width, initial-scale=1.0');
  assert.equal(text('#terms-gate .gate-title'), 'Before you begin');
  assert.equal(text('#terms-gate .gate-copy'),
    'Orvanel runs locally on your computer and works with your own ChatGPT and Claude accounts. ' +
    'It’s provided “as is,” and it is not affiliated with OpenAI or Anthropic. ' +
    'Please review and accept the terms to continue.');
  assert.equal(text('#terms-gate .gate-copy strong'), 'not affiliated with OpenAI or Anthropic');
  // The program runs on any desktop: the page never speaks of a Mac.
  assert.doesNotMatch(document.body.textContent, /\bMac(?:OS)?\b/i);
  assert.match(text('.guide-body'), /Everything lives in a local database on your computer\. Nothing is uploaded\./);
  assert.equal(text('#terms-text .terms-meta'), 'Version 1.0 — Effective June 27, 2026');
  assert.equal(document.querySelectorAll('#terms-text h4').length, 13);
  assert.equal(text('#guide-overlay .gate-title'), 'How Orvanel works');
  assert.deepEqual([...document.querySelectorAll('.guide-body h3')].map((h) => h.textContent), [
    'The basics', 'Bringing in your existing conversations', 'Long conversations never stall', 'Memory',
    'Search', 'Reading tools', 'Accounts', 'Privacy']);
  assert.equal(document.querySelector('.guide-body').getAttribute('tabindex'), '0');
  assert.equal(text('#boot-fallback .boot-eyebrow'), 'Orvanel');
  assert.equal(text('#boot-fallback .boot-title'), 'Launching local workspace');
  assert.equal(text('#boot-fallback .boot-copy'),
    'If this loading state stays visible, the app shell hit an early startup error. ' +
    'The app now keeps this fallback visible instead of rendering a blank white window.');
  assert.equal(text('.sidebar .brand-name'), 'Orvanel');
  assert.equal(text('.sidebar .brand-sub'), 'Private local workspace');
  const sw = document.querySelector('[role=tablist]');
  assert.equal(sw.getAttribute('aria-label'), 'Model service');
  assert.equal(document.querySelector('.jump-controls').getAttribute('aria-label'), 'Thread navigation');
  assert.match(text('#conversations-header .sidebar-section-title'), /^Conversations/);
  // No thread open yet: nothing is said of its kind.
  assert.equal(text('#workspace-header .eyebrow'), 'Conversation');
  assert.equal(text('#thread-workspace-row .thread-workspace-label'), 'Folder');
  assert.equal(text('#empty-state h3'), 'ChatGPT threads, faster workspace');
  assert.equal(text('#empty-state p'),
    'Connect ChatGPT once, then use Orvanel to view, continue, and refresh heavy threads from your logged-in provider session.');
  assert.equal(text('#memory-review .memory-review-title'), 'Memory suggestions');
  assert.equal(text('.memory-panel-title'), 'Memory');
  assert.equal(text('#memory-drop .memory-drop-label'), '+ Drop reference files here or click to upload');
  assert.equal(text('#memory-drop .memory-drop-hint'), 'workflow JSON, configs…');
  // Two marks, each with gradient ids of its own.
  const marks = document.querySelectorAll('svg.app-mark');
  assert.equal(marks.length, 2);
  assert.ok(document.querySelector('#terms-gate svg.app-mark'));
  assert.ok(document.querySelector('.sidebar svg.app-mark'));
});

test('no inline script, no inline handler, no style attribute; scripts and sheets in order', () => {
  const { document } = page();
  for (const s of document.querySelectorAll('script')) assert.ok(s.getAttribute('src'), 'every script is a file');
  for (const el of document.querySelectorAll('*')) {
    assert.equal(el.getAttribute('style'), null, `${el.tagName}#${el.id} has no style attribute`);
    for (const attr of el.getAttributeNames()) assert.ok(!/^on/i.test(attr), `${el.tagName}#${el.id} [${attr}]`);
    for (const name of ['href', 'src', 'action']) {
      assert.ok(!/^\s*javascript:/i.test(el.getAttribute(name) || ''), 'no javascript: address');
    }
  }
  const stamp = '?v=20260726-000912';
  assert.deepEqual([...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    ['src/boot.css' + stamp, 'src/styles.css' + stamp]);
  const scripts = [...document.querySelectorAll('script')];
  assert.equal(scripts.length, 2);
  assert.equal(scripts[0].getAttribute('src'), 'src/boot.js' + stamp);
  assert.equal(document.body.firstElementChild, scripts[0]);
  assert.ok(!scripts[0].defer && !scripts[0].async);
  assert.equal(scripts[1].getAttribute('src'), 'src/main.js' + stamp);
  assert.ok(scripts[1].hasAttribute('defer'));
  assert.equal(scripts[1].getAttribute('type'), 'module', 'the front end is an ES module');
  assert.equal(document.body.lastElementChild, scripts[1]);
});

function bootPage() {
  const window = page();
  window.eval(bootJs);
  return window;
}

function card(window) {
  const c = window.document.querySelector('#boot-fallback .boot-card');
  return {
    eyebrow: c.querySelector('.boot-eyebrow')?.textContent,
    title: c.querySelector('.boot-title')?.textContent,
    copy: c.querySelector('.boot-copy')?.textContent,
    html: c.innerHTML,
  };
}

function rejection(window, reason) {
  const event = new window.Event('unhandledrejection');
  if (arguments.length > 1) event.reason = reason;
  window.dispatchEvent(event);
}

test('early script: startup-error card before app-ready, nothing after', () => {
  const window = bootPage();
  assert.equal(window.__ORVANEL_BOOT_SCRIPT_SEEN__, true);
  window.dispatchEvent(new window.ErrorEvent('error', { message: 'boom <b>bold</b>' }));
  let c = card(window);
  assert.equal(c.eyebrow, 'Orvanel');
  assert.equal(c.title, 'Startup error');
  assert.equal(c.copy, 'boom <b>bold</b>', 'markup shows as characters');
  assert.ok(!c.html.includes('<b>'));

  window.dispatchEvent(new window.ErrorEvent('error', {}));
  assert.equal(card(window).copy, 'Unknown script error');

  window.document.body.classList.add('app-ready');
  window.dispatchEvent(new window.ErrorEvent('error', { message: 'late' }));
  rejection(window, new Error('late too'));
  assert.equal(card(window).copy, 'Unknown script error');
});

test('early script: rejections show the reason', () => {
  const cases = [
    [[new Error('bad start')], 'bad start'],
    [['plain reason'], 'plain reason'],
    [[{ code: 1 }], '[object Object]'],
    [[undefined], 'Unhandled startup rejection'],
    [[], 'Unhandled startup rejection'],
  ];
  for (const [args, expected] of cases) {
    const window = bootPage();
    rejection(window, ...args);
    assert.equal(card(window).title, 'Startup error');
    assert.equal(card(window).copy, expected);
  }
});

test('early script: a page without the card is left alone', () => {
  const window = new JSDOM('<!DOCTYPE html><body><p id="x">hi</p></body>', { runScripts: 'outside-only' }).window;
  window.eval(bootJs);
  window.dispatchEvent(new window.ErrorEvent('error', { message: 'boom' }));
  assert.equal(window.document.body.textContent, 'hi');
});

// Every id the script looks up must exist exactly once in the page it runs on.
async function checkPage(htmlPath) {
  const page = await openPage({ htmlPath });
  const ids = Array.from(page.get("ELEMENT_IDS"));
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

const css = readStyleSheet();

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

test("actions that stay visible sit under a turn's text, and the memory panel hides what is under it", () => {
  const { window } = new JSDOM(`<style>${css}</style><div class="turn-list">
    <article class="turn turn-user turn-failed"><div class="turn-actions"></div></article>
    <article class="turn turn-user is-editing"><div class="turn-actions"></div></article></div>
    <aside class="memory-panel"></aside>`);
  for (const row of window.document.querySelectorAll(".turn-actions")) {
    assert.equal(window.getComputedStyle(row).position, "static", row.parentElement.className);
  }
  const panel = window.getComputedStyle(window.document.querySelector(".memory-panel"));
  assert.match(panel.backgroundColor, /^(?:rgb\(13, 19, 16\)|#0d1310)$/);
});

test('every pictogram of the page is drawn on a fresh desktop: no emoji, only characters its text font has', () => {
  // Emoji and pictographs need an emoji font that a fresh Debian desktop lacks (they show as
  // empty boxes); the page draws those as vector icons (src/core/icons.js) instead.
  const files = [webDir + 'index.html'];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) { if (entry.name !== 'vendor') walk(full); } else if (entry.name.endsWith('.js')) files.push(full);
    }
  };
  walk(webDir + 'src');
  const pictographs = /[\u{1F000}-\u{1FAFF}\u{2600}-\u{26FF}\u{2B00}-\u{2BFF}\u{FE0F}]/u;
  const found = [];
  for (const file of files) {
    readFileSync(file, 'utf8').split('\n').forEach((line, index) => {
      const match = line.match(pictographs);
      if (match) found.push(`${path.relative(webDir, file)}:${index + 1} ${match[0]}`);
    });
  }
  assert.deepEqual(found, []);
});
