// What the listing and scan script tests share: the scripts as the program's C++ builds them
// (orv_render_index_script), the shared kit's provider page with timers that fire at once but
// keep their delays, and fixture endpoints answering in the services' shapes.
import { json, providerPage, renderTool } from '../../scripts/tests/page_kit.mjs';

export { json };

export const render = renderTool('import', 'tests', 'orv_render_index_script');

// `routes`: [method, RegExp on the path and query, handler(request) or a list of answers used
// in turn (the last one repeats)]; an answer is a Response, a number (that status), or
// 'network' (a failed fetch).
export function page({ url, html = '<main></main>', routes = [], invoke = true }) {
  const served = routes.map(([method, re, answer]) => ({ method, re, answer, used: 0 }));
  const p = providerPage({ url, html, invoke: invoke && 'internal', timers: 'soon', fetch: (request) => {
    const route = served.find((r) => r.method === request.method && r.re.test(request.url));
    if (!route) return null;
    let answer = route.answer;
    if (Array.isArray(answer)) answer = answer[Math.min(route.used, answer.length - 1)];
    route.used++;
    if (typeof answer === 'function') answer = answer(request.url);
    return answer instanceof Response ? answer.clone() : answer;
  } });
  return Object.assign(p, { consoleLines: p.console });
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
