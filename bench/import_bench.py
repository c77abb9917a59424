"""Import benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a python3 bench/import_bench.py build

Imports a ChatGPT conversation of 2,000 turns (the fixture site of tests/e2e/test_import.py,
served from 127.0.0.1) into a fresh store and times, inside the workspace page, the request
(`import_provider_thread`) to its "done" event. The bare baseline in the same run: the ChatGPT
page fetches the same conversation, parses it and hands its 2,000 texts to one command, awaited.
Prints the median of each over fresh program starts and the ratio."""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("ORV_E2E_BINARY", os.path.join(BUILD, "tests", "e2e", "orvanel_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import test_import as fixture  # noqa: E402

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
TURNS = 2000
RUNS = 5

IMPORT = """
  window.__bench = null;
  var start = performance.now();
  window.__events = [];
  window.__ORVANEL__.event.listen('provider-import-status', function (e) {
    window.__events.push(e.payload);
    if (!e.payload.silent && e.payload.status === 'done' && window.__bench === null) {
      window.__bench = {ms: performance.now() - start, turns: e.payload.new_turn_count};
    }
  });
  window.__ORVANEL__.core.invoke('import_provider_thread', {service: 'chatgpt', remoteThreadId: '%s'});
  return true;
""" % fixture.CONV

BARE = """
  window.__bench = null;
  var start = performance.now();
  fetch('/backend-api/conversation/%s', {credentials: 'include'}).then(function (r) { return r.json(); })
    .then(function (data) {
      var texts = Object.keys(data.mapping).map(function (k) {
        var m = data.mapping[k].message; return m ? (m.content.parts || []).join('') : ''; });
      var bridge = (window.__ORVANEL__ && window.__ORVANEL__.core) || window.__ORVANEL_INTERNALS__;
      return bridge.invoke('debug_log', {message: texts.join('\\n')});
    }).then(function () { window.__bench = {ms: performance.now() - start}; },
            function (e) { window.__bench = {error: String(e)}; });
  return true;
""" % fixture.CONV


def main():
    server = fixture.ProviderSite()
    server.extra = TURNS - len(fixture.SHOWN)
    imports, bares = [], []
    try:
        for _ in range(RUNS):
            scratch = harness.Scratch()
            program = harness.Program(scratch, server)
            try:
                program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
                program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
                program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
                program.wait_for(CHATGPT, "return document.readyState === 'complete';")
                program.eval(CHATGPT, BARE)
                bares.append(program.wait_for(CHATGPT, "return window.__bench;", timeout=60)["ms"])
                program.eval(MAIN, IMPORT)
                try:
                    result = program.wait_for(MAIN, "return window.__bench;", timeout=120)
                except AssertionError:
                    print(program.eval(MAIN, "return window.__events;"))
                    print("".join(program.output[-20:]), "".join(program.errors[-20:]))
                    raise
                assert result["turns"] == TURNS, result
                imports.append(result["ms"])
            finally:
                program.stop()
                scratch.cleanup()
    finally:
        server.close()
    imp, bare = statistics.median(imports), statistics.median(bares)
    print("import of %d turns, request to done: median %.0f ms (runs %s)" % (TURNS, imp, [round(x) for x in imports]))
    print("bare fetch, parse and one command: median %.0f ms (runs %s)" % (bare, [round(x) for x in bares]))
    print("ratio %.2fx" % (imp / bare))


if __name__ == "__main__":
    main()
