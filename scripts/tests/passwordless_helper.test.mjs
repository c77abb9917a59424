// The Claude sign-in helper in a small jsdom page with captured timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { heldTimers, providerPage } from './page_kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, '..', 'passwordless_helper.js'), 'utf8')
  .replace('__CLAUDE_HOST__', JSON.stringify('claude.ai'));

const SIGN_IN = `<form><div class="row"><input type="email" id="email"></div>
  <button id="google" type="button">Continue with Google</button></form>`;

// The helper calls nothing: a page without an invoke function, its timers held.
function page(body, url = 'https://claude.ai/login') {
  const { w, doc } = providerPage({ url, html: body, invoke: false });
  const held = heldTimers(w);
  const hold = w.setInterval;
  w.setInterval = (fn, ms) => { hold(fn, ms); return 7; };  // a handle the page must keep
  const timers = { get interval() { return held.intervals.at(-1); }, timeouts: held.timeouts };
  return { w, doc, timers, run: () => w.eval(source) };
}

test('disables the Google control and adds the note and guidance once', () => {
  const { w, doc, timers, run } = page(SIGN_IN);
  run();
  run();  // a second run in the same document does nothing
  timers.interval.fn();
  timers.interval.fn();
  const google = doc.getElementById('google');
  assert.equal(google.getAttribute('aria-disabled'), 'true');
  assert.equal(google.getAttribute('data-ov-google-disabled'), 'true');
  assert.equal(google.getAttribute('title'),
    "Google sign-in is not supported in this embedded window. Use Anthropic's secure email link below.");
  assert.equal(google.style.opacity, '0.48');
  assert.equal(doc.querySelectorAll('#ov-google-auth-note').length, 1);
  assert.equal(google.nextElementSibling.id, 'ov-google-auth-note');
  assert.equal(doc.querySelectorAll('#ov-passwordless-guidance').length, 1);
  const guidance = doc.getElementById('ov-passwordless-guidance');
  assert.equal(guidance.getAttribute('role'), 'note');
  assert.equal(guidance.nextElementSibling.className, 'row');
  assert.match(guidance.textContent, /^Secure passwordless sign-in/);
  assert.equal(timers.interval.ms, 700);
  assert.equal(w.__ovClaudePasswordlessHelper, 7);
});

test('does nothing on another host or without both controls, acts when they appear', () => {
  const other = page(SIGN_IN, 'https://claude.ai.example.com/login');
  other.run();
  assert.equal(other.doc.getElementById('google').getAttribute('aria-disabled'), null);

  const later = page('<div id="root"></div>', 'https://app.claude.ai/login');
  later.run();
  assert.equal(later.doc.getElementById('ov-google-auth-note'), null);
  later.doc.getElementById('root').innerHTML = SIGN_IN;
  later.timers.interval.fn();
  assert.equal(later.doc.getElementById('google').getAttribute('aria-disabled'), 'true');
});

test('a click on the disabled control never reaches the page and highlights the guidance', () => {
  const { w, doc, timers, run } = page(SIGN_IN);
  let pageSaw = 0;
  doc.getElementById('google').addEventListener('click', () => { pageSaw += 1; });
  run();
  doc.getElementById('google').dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true }));
  assert.equal(pageSaw, 0);
  const guidance = doc.getElementById('ov-passwordless-guidance');
  assert.equal(guidance.style.borderColor, 'rgba(217, 119, 87, 0.95)');
  assert.equal(doc.activeElement.id, 'email');
  const reset = timers.timeouts.find((t) => t.ms === 900);
  reset.fn();
  assert.equal(guidance.style.borderColor, 'rgba(217, 119, 87, 0.5)');
});

// Counts the scans of every button and link, the costly part of a tick.
function countControlScans(doc) {
  const counter = { scans: 0 };
  const original = doc.querySelectorAll.bind(doc);
  doc.querySelectorAll = (selector) => {
    if (/button/.test(selector)) counter.scans += 1;
    return original(selector);
  };
  return counter;
}

test('a page without the email field has its buttons and links left unread, and a done form too', () => {
  const many = Array.from({ length: 50 }, (_, i) => `<button>Chat ${i}</button><a href="#">Link ${i}</a>`);
  const chat = page(`<main>${many.join('')}</main>`, 'https://claude.ai/chat/1');
  const chatScans = countControlScans(chat.doc);
  chat.run();
  for (let i = 0; i < 10; i++) chat.timers.interval.fn();
  assert.equal(chatScans.scans, 0);

  const signIn = page(SIGN_IN);
  const signInScans = countControlScans(signIn.doc);
  signIn.run();
  assert.equal(signInScans.scans, 1);
  for (let i = 0; i < 10; i++) signIn.timers.interval.fn();
  assert.equal(signInScans.scans, 1);
  // The page draws its form again: the new control is found and disabled.
  signIn.doc.body.innerHTML = SIGN_IN;
  signIn.timers.interval.fn();
  assert.equal(signIn.doc.getElementById('google').getAttribute('aria-disabled'), 'true');
  assert.equal(signIn.doc.querySelectorAll('#ov-passwordless-guidance').length, 1);
});
