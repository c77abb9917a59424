// What the page-script tests share: the build's render tools (each test runs the very text the
// program would put into a page), a jsdom provider page with its console captured and a
// recording invoke function, test-owned timers, and small helpers for values of the page's realm.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = path.resolve(repo, process.env.ORV_BUILD_DIR || 'build');

// A function that runs one render tool of the build (its path below the build folder) and
// answers what it writes: an object given is sent as JSON on standard input, texts given are
// its arguments.
export function renderTool(...toolPath) {
  const tool = path.join(buildDir, ...toolPath);
  return (...input) => {
    if (!fs.existsSync(tool)) {
      throw new Error(`${tool} is missing: build the tree first (bash tools/test.sh)`);
    }
    if (input.length === 1 && input[0] !== null && typeof input[0] === 'object') {
      return execFileSync(tool, { input: JSON.stringify(input[0]), encoding: 'utf8' });
    }
    return execFileSync(tool, input.map(String), { encoding: 'utf8' });
  };
}

// A provider's JSON answer, as its servers send it.
export const json = (value, status = 200, statusText = status === 200 ? 'OK' : 'Error') =>
  new Response(JSON.stringify(value), {
    status, statusText, headers: { 'content-type': 'application/json; charset=utf-8' } });

// A page's values (from its own realm) as plain values of this one.
export const plain = (value) => JSON.parse(JSON.stringify(value));

// Lets the page's pending promise callbacks and immediate tasks run, `rounds` times over.
export async function settle(rounds = 1) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

// A provider page in jsdom.
//   url      the page's address
//   html     a whole document ("<!doctype ..." or "<html ..."), or what the body holds
//   invoke   'internal' (window.__ORVANEL_INTERNALS__.invoke), 'public'
//            (window.__ORVANEL__.core.invoke) or false (no way to call)
//   answer   answer(command, args) for each call: its value, or a thrown error to reject
//   now      the page's clock starts here and moves only with `clock.now`; else the real one
//   timers   'soon': setTimeout runs its function once this realm has turned, keeping the
//            delays asked for in `waits`; 'clock': setTimeout keeps { at, seq, fn } in `timers`
//            against the page's clock (clearTimeout takes one out) for the test to run;
//            'clock' needs `now`
//   fetch    fetch(request, requests) answers the page's fetches: request { url (as the page
//            gave it), address (a URL against the page's), method, headers (names in lower
//            case), init }; a Response (or a promise of one), a number (that status),
//            'network' (a failed load) or null (404). Each is kept in `requests`.
//   storage  the session storage's items when the page opens
// Answers { w, doc, calls, errors, console, clock, waits, timers, requests }: the calls as
// { command, args } in order, the console's error lines (each the list of its arguments) with
// jsdom's own errors as ['jsdomError', message], and every console line as [level, text].
export function providerPage({ url = 'https://chatgpt.com/', html = '', invoke = 'internal',
                               answer = () => null, now, timers, fetch, storage = {} } = {}) {
  const errors = [];
  const lines = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => {
      lines.push([level, args.map(String).join(' ')]);
      if (level === 'error') errors.push(args);
    });
  }
  virtualConsole.on('jsdomError', (error) => errors.push(['jsdomError', error.message]));
  const whole = /^\s*<(!doctype|html)/i.test(html);
  const document = whole ? html : `<!doctype html><html><body>${html}</body></html>`;
  const dom = new JSDOM(document, { url, runScripts: 'outside-only', virtualConsole });
  const w = dom.window;
  const calls = [];
  const call = async (command, args) => {
    calls.push({ command, args: plain(args === undefined ? null : args) });
    return answer(command, args);
  };
  if (invoke === 'public') w.__ORVANEL__ = { core: { invoke: call } };
  else if (invoke) w.__ORVANEL_INTERNALS__ = { invoke: call };
  const page = { w, doc: w.document, calls, errors, console: lines, waits: [], timers: [], requests: [] };
  if (now !== undefined) {
    page.clock = { now };
    w.Date.now = () => page.clock.now;
  }
  if (timers === 'soon') {
    w.setTimeout = (fn, ms = 0) => { page.waits.push(ms); setImmediate(fn); return page.waits.length; };
  } else if (timers === 'clock') {
    let seq = 0;
    w.setTimeout = (fn, ms = 0) => {
      const t = { at: page.clock.now + Math.max(0, Number(ms) || 0), seq: seq++, fn };
      page.timers.push(t);
      return t;
    };
    w.clearTimeout = (t) => {
      const i = page.timers.indexOf(t);
      if (i >= 0) page.timers.splice(i, 1);
    };
  }
  if (fetch) {
    w.fetch = async (target, init = {}) => {
      const headers = Object.fromEntries(Object.entries(init.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
      const request = { url: String(target), address: new URL(String(target), w.location.href),
                        method: init.method || 'GET', headers, init };
      page.requests.push(request);
      const got = await fetch(request, page.requests);
      if (got === 'network') throw new TypeError('Load failed');
      if (typeof got === 'number') {
        return new Response(JSON.stringify({ detail: 'status ' + got }), {
          status: got, statusText: 'Error', headers: { 'content-type': 'application/json' } });
      }
      return got || new Response('{"detail":"Not Found"}', { status: 404, statusText: 'Not Found' });
    };
  }
  for (const [key, value] of Object.entries(storage)) w.sessionStorage.setItem(key, value);
  return page;
}

// Timers the test runs by hand: the page's setTimeout and setInterval only record what they
// are given. `fire()` runs the recorded timeouts (those a timeout sets meanwhile wait for the
// next fire) and answers their delays.
export function heldTimers(w) {
  const held = { timeouts: [], intervals: [], cleared: [] };
  w.setTimeout = (fn, ms = 0) => { held.timeouts.push({ fn, ms }); return held.timeouts.length; };
  w.setInterval = (fn, ms = 0) => { held.intervals.push({ fn, ms }); return held.intervals.length; };
  w.clearInterval = (id) => { held.cleared.push(id); };
  held.fire = () => {
    const due = held.timeouts;
    held.timeouts = [];
    for (const t of due) t.fn();
    return due.map((t) => t.ms);
  };
  return held;
}
