// The provider windows' small page scripts in jsdom pages with captured timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { heldTimers, plain, providerPage, renderTool, settle } from '../../scripts/tests/page_kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const read = (...p) => fs.readFileSync(path.join(here, '..', ...p), 'utf8');
// The scripts that call the native side, as the program builds them (orv_render_window_page).
const render = renderTool('windows', 'tests', 'orv_render_window_page');
const observerScript = (service) => render('auth_observer', service);


// A provider page with held timers; its calls as [command, args].
function page(body, url = 'https://chatgpt.com/') {
  const p = providerPage({ url, html: body });
  const timers = heldTimers(p.w);
  return { w: p.w, doc: p.doc, timers, get calls() { return p.calls.map((c) => [c.command, c.args]); } };
}

test('the observer reports its first state at once and then each change only', async () => {
  const p = page('<main>Welcome back</main>');
  p.w.eval(observerScript('chatgpt'));
  p.w.eval(observerScript('chatgpt'));  // a second observer in the same document does nothing
  assert.deepEqual(p.calls, [['report_provider_auth_surface', { service: 'chatgpt', visible: false }]]);
  assert.equal(p.timers.intervals.length, 1);
  assert.equal(p.timers.intervals[0].ms, 500);
  // Each check comes 500 ms after the one before: the answers are in by then.
  const tick = async () => { await settle(); p.timers.intervals[0].fn(); };
  await tick();
  p.doc.body.insertAdjacentHTML('beforeend', '<div hidden><button>  Log\n in </button></div>');
  await tick();
  await tick();
  p.doc.querySelector('button').remove();
  await tick();
  await tick();
  assert.deepEqual(p.calls.map((c) => c[1].visible), [false, true, false]);
});

// The report a new document makes as it starts may never get out (nor its answer back): the
// native side would keep the state of the page before, the sign-in page's, for good.
test('a report without an answer goes out again at the next checks, until one is answered', async () => {
  const lost = [];
  const p = providerPage({ url: 'https://chatgpt.com/', html: '<main>Welcome back</main>' });
  const sent = [];
  p.w.__ORVANEL_INTERNALS__ = {
    invoke: (command, args) => {
      sent.push(plain(args).visible);
      // The first two calls and the fourth are lost; a refusal is an answer as well.
      if (sent.length <= 2 || sent.length === 4) return new Promise((resolve) => lost.push(resolve));
      return sent.length === 3 ? Promise.reject('refused') : Promise.resolve(null);
    },
  };
  const timers = heldTimers(p.w);
  p.w.eval(observerScript('chatgpt'));
  const tick = async () => { await settle(); timers.intervals[0].fn(); };
  await tick();
  await tick();
  await tick();
  await tick();
  assert.deepEqual(sent, [false, false, false]);

  // A change goes out at once; an answer to a report of the state before does not stand for it.
  p.doc.body.insertAdjacentHTML('beforeend', '<button>Log in</button>');
  lost[0]();
  await tick();
  await tick();
  await tick();
  assert.deepEqual(sent, [false, false, false, true, true]);

  // A page whose reports never get an answer stops sending after a bounded number of repeats.
  const mute = page('<button>Log in</button>');
  mute.w.__ORVANEL_INTERNALS__ = { invoke: (command, args) => { mute.sent = (mute.sent || 0) + 1; return new Promise(() => {}); } };
  mute.w.eval(observerScript('claude'));
  for (let i = 0; i < 40; i++) await (async () => { await settle(); mute.timers.intervals[0].fn(); })();
  assert.equal(mute.sent, 21);
});

test('sign-in paths, e-mail fields and log-in controls count as the surface', () => {
  const cases = [
    ['https://chatgpt.com/auth/login', '', true],
    ['https://claude.ai/verify', '', true],
    ['https://claude.ai/LOGIN/', '', true],
    ['https://chatgpt.com/authors', '', false],
    ['https://chatgpt.com/c/login-help', '', false],
    ['https://chatgpt.com/', '<input type="email">', true],
    ['https://chatgpt.com/', '<input autocomplete="username">', true],
    ['https://chatgpt.com/', '<a href="/x" aria-label="Continue with Apple"></a>', true],
    ['https://chatgpt.com/', '<div role="button">Sign up for free</div>', true],
    ['https://chatgpt.com/', '<button>Blogin</button><span>Log in</span>', false],
  ];
  for (const [url, body, visible] of cases) {
    const p = page(body, url);
    p.w.eval(observerScript('claude'));
    assert.deepEqual(p.calls, [['report_provider_auth_surface', { service: 'claude', visible }]], `${url} ${body}`);
  }
});

test('without an invoke function the observer posts a raw call, and survives having neither', () => {
  const p = page('<button>Log in</button>');
  const posted = [];
  p.w.__ORVANEL_INTERNALS__ = { postMessage: (m) => posted.push(plain(m)) };
  p.w.eval(observerScript('chatgpt'));
  assert.deepEqual(posted, [{ cmd: 'report_provider_auth_surface', callback: 0, error: 0,
    payload: { service: 'chatgpt', visible: true }, options: {} }]);
  const bare = page('<button>Log in</button>');
  delete bare.w.__ORVANEL_INTERNALS__;
  bare.w.eval(observerScript('chatgpt'));
  assert.equal(bare.timers.intervals.length, 1);
});

test('the sidebar script looks eight times and gives up without a button', () => {
  const p = page('<nav></nav><button aria-label="Menu">x</button>');
  p.w.eval(read('pages', 'sidebar_init.js'));
  p.w.eval(read('pages', 'sidebar_init.js'));  // acts once per document
  assert.equal(p.timers.intervals.length, 1);
  assert.equal(p.timers.intervals[0].ms, 350);
  for (let i = 0; i < 7; i++) p.timers.intervals[0].fn();
  assert.deepEqual(p.timers.cleared, []);
  p.timers.intervals[0].fn();
  assert.deepEqual(p.timers.cleared, [1]);
});

test('the sidebar script clicks the open button once and leaves an open sidebar alone', () => {
  const p = page('<nav></nav><button aria-label="Show Sidebar now">x</button>');
  let clicks = 0;
  p.doc.querySelector('button').addEventListener('click', () => { clicks += 1; });
  p.w.eval(read('pages', 'sidebar_init.js'));
  p.timers.intervals[0].fn();
  p.timers.intervals[0].fn();
  assert.equal(clicks, 1);
  assert.equal(p.timers.timeouts[0].ms, 300);
  p.timers.timeouts[0].fn();
  assert.deepEqual(p.timers.cleared, [1]);

  const open = page('<nav></nav><button aria-label="Open sidebar">x</button>');
  open.doc.querySelector('nav').getBoundingClientRect = () => ({ width: 260 });
  let opened = 0;
  open.doc.querySelector('button').addEventListener('click', () => { opened += 1; });
  open.w.eval(read('pages', 'sidebar_init.js'));
  open.timers.intervals[0].fn();
  assert.equal(opened, 0);
  assert.deepEqual(open.timers.cleared, [1]);
});

test('the new-chat script clicks the control, else reloads at "/"', () => {
  const p = page('<a href="/x">Chats</a><button aria-label="New chat">+</button>');
  let clicked = 0;
  p.doc.querySelector('button').addEventListener('click', (e) => { e.preventDefault(); clicked += 1; });
  p.w.eval(render('new_chat'));
  assert.equal(clicked, 1);
  assert.equal(p.calls[0][0], 'debug_log');
  assert.equal(p.calls[0][1].message,
    '[navigate_provider_to_new_chat] clicking BUTTON "New chat" (client-side nav — no page-reload event expected)');

  const bare = page('<p>nothing here</p>', 'https://chatgpt.com/c/abc');
  bare.w.eval(render('new_chat'));
  assert.match(bare.calls[0][1].message, /no control found/);
});
