// A provider page in jsdom for the import scripts: the test's clock and timers, a recording
// invoke function and a fetch that answers from routes. The scripts are built by the
// program's own C++ (orv_render_import_script), so the tests run the text the page would get.
import { json, providerPage as kitPage, renderTool } from '../../scripts/tests/page_kit.mjs';

export { json };

export const render = renderTool('import', 'tests', 'orv_render_import_script');

// The time the builder wrote into the script's payload.
export function requestedAtOf(script) {
  const found = /"requestedAt":(\d+)/.exec(script);
  return found ? Number(found[1]) : 0;
}

// `routes(request)` answers a request {url, method, headers, init} with a Response, a promise
// of one, 'network', or null for a 404.
export function providerPage({ url, html = '<!doctype html><html><body></body></html>', now = 1765843200000,
                               routes = () => null, storage = {}, timers = 'soon' } = {}) {
  return kitPage({ url, html, invoke: 'public', now, timers, fetch: routes, storage });
}

// With `timers: 'clock'`: runs the page's timers in the order they are due, each at its time,
// the page quiet between them, until none is due by `until`.
export async function runTimersUntil(p, until) {
  for (;;) {
    const due = p.timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at || a.seq - b.seq)[0];
    if (!due) return;
    p.timers.splice(p.timers.indexOf(due), 1);
    p.clock.now = due.at;
    due.fn();
    await settle(p);
  }
}

// Lets the page's promises and immediate timers run until it is quiet, or the test's `until`
// holds.
export async function settle(p, until = () => false, rounds = 4000) {
  for (let i = 0; i < rounds && !until(); i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export const commands = (p, name) => p.calls.filter((c) => c.command === name);
export const logs = (p) => commands(p, 'debug_log').map((c) => c.args.message);
export const reported = (p) => p.calls.some((c) => c.command === 'finish_provider_thread_import' ||
  c.command === 'provider_import_failed');
