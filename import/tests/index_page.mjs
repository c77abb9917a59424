// What the listing and scan script tests share: the scripts as the program's C++ builds them
// (orv_render_index_script), a provider page with a recording invoke function, timers that
// fire at once but keep their delays, and fixture endpoints answering in the services' shapes.
import { JSDOM, VirtualConsole } from 'jsdom';
import { renderTool } from '../../scripts/tests/page_kit.mjs';

export const render = renderTool('import', 'tests', 'orv_render_index_script');

export const json = (value, status = 200, statusText = '') => new Response(JSON.stringify(value), {
  status, statusText, headers: { 'content-type': 'application/json' },
});

// `routes`: [method, RegExp on the path and query, handler(request) or a list of answers used
// in turn (the last one repeats)]; an answer is a Response, a number (that status), or
// 'network' (a failed fetch).
export function page({ url, html = '<main></main>', routes = [], invoke = true }) {
  const consoleLines = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => consoleLines.push([level, args.map(String).join(' ')]));
  }
  const dom = new JSDOM(`<!doctype html><html><body>${html}</body></html>`, {
    url, runScripts: 'outside-only', virtualConsole,
  });
  const w = dom.window;
  const calls = [];
  const requests = [];
  const waits = [];
  if (invoke) {
    w.__ORVANEL_INTERNALS__ = {
      invoke: async (command, args) => {
        calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        return null;
      },
    };
  }
  w.setTimeout = (fn, ms) => {
    waits.push(ms);
    setImmediate(fn);
    return 0;
  };
  const served = routes.map(([method, re, answer]) => ({ method, re, answer, used: 0 }));
  w.fetch = async (target, init = {}) => {
    const text = String(target);
    const method = init.method || 'GET';
    requests.push({ method, path: text, headers: { ...(init.headers || {}) } });
    const route = served.find((r) => r.method === method && r.re.test(text));
    if (!route) return json({ detail: 'Not Found' }, 404, 'Not Found');
    let answer = route.answer;
    if (Array.isArray(answer)) answer = answer[Math.min(route.used, answer.length - 1)];
    route.used++;
    if (typeof answer === 'function') answer = answer(text);
    if (answer === 'network') throw new TypeError('Load failed');
    if (typeof answer === 'number') return json({ detail: 'status ' + answer }, answer, 'Error');
    return answer.clone();
  };
  return { w, calls, requests, waits, consoleLines };
}

// Lets the page's promises run until nothing has moved for a while.
export async function settle(p) {
  let seen = -1;
  for (let still = 0; still < 40;) {
    await new Promise((resolve) => setImmediate(resolve));
    const moved = p.calls.length + p.requests.length + p.waits.length + p.consoleLines.length;
    still = moved === seen ? still + 1 : 0;
    seen = moved;
  }
}

export async function runIn(p, script) {
  p.w.eval(script);
  await settle(p);
}

export const reports = (p, command) => p.calls.filter((c) => c.command === command).map((c) => c.args);
export const logs = (p) => reports(p, 'debug_log').map((a) => a.message);
