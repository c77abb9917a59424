// The scripts each finished provider page load gets again: the listing gate, the resumed
// send, the navigation bar and the page toast, in jsdom pages with captured timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { heldTimers, providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const read = (name) => fs.readFileSync(path.join(here, '..', 'pages', name), 'utf8');
// The resume script as the program builds it, with the calling piece (orv_render_window_page).
const renderPage = renderTool('windows', 'tests', 'orv_render_window_page');
let resumeScript = null;
const resume = () => (resumeScript = resumeScript || renderPage('pending_bridge_resume'));

// A provider page with held timers; its calls as [command, args].
function page(url = 'https://chatgpt.com/', body = '') {
  const p = providerPage({ url, html: body });
  const timers = heldTimers(p.w);
  return { w: p.w, doc: p.doc, timers, get calls() { return p.calls.map((c) => [c.command, c.args]); } };
}

test('the listing runs once within 30000 ms of a document, again at 30000 ms', () => {
  const p = page();
  const script = read('index_throttle.js').replace('/*__LISTING__*/', 'window.__listings = (window.__listings || 0) + 1; throw new Error("listing failed");');
  let now = 1_000_000;
  p.w.Date.now = () => now;
  const run = () => { try { p.w.eval(script); } catch (_) {} };
  run();
  now += 29_999;
  run();
  assert.equal(p.w.__listings, 1);  // a failed listing still holds the gate
  now += 1;
  run();
  assert.equal(p.w.__listings, 2);
  // A new document has no stored time: its first listing runs at once.
  const fresh = page();
  fresh.w.Date.now = () => now;
  try { fresh.w.eval(script); } catch (_) {}
  assert.equal(fresh.w.__listings, 1);
});

function withPending(url, payload) {
  const p = page(url);
  p.w.sessionStorage.setItem('__orvanelPendingBridge', typeof payload === 'string' ? payload : JSON.stringify(payload));
  return p;
}

const SEND = { threadId: 't1', service: 'chatgpt', message: 'Hello', attemptId: 'bridge_attempt_1', localUserTurnId: 'turn_1', targetRemoteThreadId: 'abc' };

test('a deferred send goes out once, 900 ms after its conversation has loaded', async () => {
  const p = withPending('https://chatgpt.com/c/abc?model=x', SEND);
  p.w.eval(resume());
  p.w.eval(resume());  // a second load of the tab finds nothing
  assert.equal(p.w.sessionStorage.getItem('__orvanelPendingBridge'), null);
  assert.equal(p.timers.timeouts.length, 1);
  assert.equal(p.timers.timeouts[0].ms, 900);
  assert.deepEqual(p.calls, []);
  p.timers.timeouts[0].fn();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(p.calls, [['send_message_via_provider', { threadId: 't1', service: 'chatgpt', message: 'Hello',
    attachmentCount: 0, attemptId: 'bridge_attempt_1', localUserTurnId: 'turn_1' }]]);
});

test('a send for another conversation, or without its message, stays stored', () => {
  for (const [url, payload] of [
    ['https://chatgpt.com/c/other', SEND],
    ['https://chatgpt.com/', SEND],
    ['https://chatgpt.com/c/abc', { ...SEND, message: '' }],
  ]) {
    const p = withPending(url, payload);
    p.w.eval(resume());
    assert.notEqual(p.w.sessionStorage.getItem('__orvanelPendingBridge'), null, url);
    assert.equal(p.timers.timeouts.length, 0, url);
  }
  // Without a target any conversation page (or none) resumes it.
  const p = withPending('https://chatgpt.com/', { ...SEND, targetRemoteThreadId: null });
  p.w.eval(resume());
  assert.equal(p.timers.timeouts.length, 1);
});

test('a stored value that is not JSON is logged and kept', () => {
  const p = withPending('https://chatgpt.com/c/abc', '{not json');
  const logged = [];
  p.w.console.error = (...a) => logged.push(String(a[0]));
  p.w.eval(resume());
  assert.deepEqual(logged, ['[Orvanel] pending provider bridge crashed']);
  assert.equal(p.w.sessionStorage.getItem('__orvanelPendingBridge'), '{not json');
});

test('the navigation bar is made once, with one timer, and comes back when removed', () => {
  const p = page('https://claude.ai/login');
  p.w.eval(read('nav_controls.js'));
  p.w.eval(read('nav_controls.js'));
  assert.equal(p.doc.querySelectorAll('#ov-nav-controls').length, 1);
  assert.equal(p.timers.intervals.length, 1);
  assert.equal(p.timers.intervals[0].ms, 1500);
  const labels = [...p.doc.querySelectorAll('#ov-nav-controls button')].map((b) => b.textContent);
  assert.deepEqual(labels, ['‹ Back', '↻']);
  assert.equal(p.doc.querySelector('#ov-nav-controls button').getAttribute('aria-label'),
    'Go back (e.g. escape a failed sign-in)');
  p.doc.getElementById('ov-nav-controls').remove();
  p.timers.intervals[0].fn();
  assert.equal(p.doc.querySelectorAll('#ov-nav-controls').length, 1);
});

test('a toast holding markup shows it as text and goes after 4000 ms', () => {
  const message = 'Saved to Downloads: </script><img src=x onerror="window.hit=1">\n"a\'b".txt';
  const p = page();
  // The program inserts the message as a JSON literal (with "<" and "/" escaped as well).
  const literal = JSON.stringify(message).replace(/</g, '\\u003c').replace(/\//g, '\\/');
  p.w.eval(read('page_toast.js').replace('__MESSAGE__', literal));
  const box = p.doc.body.lastElementChild;
  assert.equal(box.textContent, message);
  assert.equal(p.doc.querySelector('img'), null);
  assert.equal(p.timers.timeouts[0].ms, 4000);
  p.timers.timeouts[0].fn();
  assert.equal(p.doc.body.children.length, 0);
});
