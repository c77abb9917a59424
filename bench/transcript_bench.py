"""Transcript benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/transcript_bench.py build

Opens a thread of 5,000 stored turns (markdown, code, captured provider HTML, an artifact) in the
real program's web view and times, inside the page, (1) a click on the thread to the first paint
of its opening window and (2) the jump to the top, which renders every turn, to its paint. The
bare baseline in the same page and run: the same turn listing put into the list as plain-text
elements. Prints the median of each and the ratio."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import test_transcript as seeding  # noqa: E402

MAIN = "workspace-shell"
TURNS = 5000
RUNS = 7
BIG = "thread_bench_big"
SMALL = "thread_bench_small"

# Paint is taken as the second animation frame after the change: the first runs before the
# frame's layout and paint, the second after it.
TIME_CLICK = """
  window.__bench = null;
  var list = document.getElementById('turn-list');
  var start = performance.now();
  var done = function () {
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.__bench = performance.now() - start; }); });
  };
  var seen = function () { return %(until)s; };
  var observer = new MutationObserver(function () { if (seen()) { observer.disconnect(); done(); } });
  observer.observe(list, {childList: true});
  %(action)s;
  if (seen()) { observer.disconnect(); done(); }
  return true;
"""

OPEN_BIG = TIME_CLICK % {
    "until": "!!list.querySelector('[data-turn-id^=\"turn_bench_big_\"]')",
    "action": "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click()" % BIG,
}
TO_TOP = TIME_CLICK % {
    "until": "list.querySelectorAll('article.turn').length === %d" % TURNS,
    "action": "document.getElementById('jump-to-top').click()",
}

# The same listing as bare plain-text elements: the floor of any renderer.
BARE = """
  window.__bench = null;
  var list = document.getElementById('turn-list');
  var start = performance.now();
  window.__ORVANEL__.core.invoke('list_turns_for_thread', {threadId: '%s'}).then(function (turns) {
    var chosen = turns.slice(%s);
    var fragment = document.createDocumentFragment();
    chosen.forEach(function (turn) {
      var el = document.createElement('article');
      var text = '';
      try { text = JSON.parse(turn.content_raw_json).text || ''; } catch (e) {}
      el.textContent = text || turn.content_rendered_html || '';
      fragment.appendChild(el);
    });
    list.replaceChildren(fragment);
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.__bench = performance.now() - start; }); });
  });
  return true;
"""


def measure(program, script, timeout=60):
    program.eval(MAIN, script)
    return program.wait_for(MAIN, "return window.__bench;", timeout)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    os.environ.setdefault("ORV_E2E_BINARY", os.path.join(build, "tests", "e2e", "orvanel_e2e"))
    harness.BINARY = os.environ["ORV_E2E_BINARY"]
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    try:
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.stop()
        database = os.path.join(scratch.data_dir, "orvanel.sqlite")
        start_ms = int(time.time() * 1000) - 30 * seeding.DAY_MS
        seeding.seed(database, start_ms, TURNS, BIG, "Five thousand turns", start_ms)
        seeding.seed(database, start_ms, 2, SMALL, "Small", start_ms + 1000)
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready') && !!document.querySelector('.thread-item[data-thread-id=\"%s\"]');" % BIG)

        def show_small_thread():
            # Each measurement starts from the same small page, not from 5,000 turns to tear down.
            program.eval(MAIN, "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click(); return true;" % SMALL)
            program.wait_for(MAIN, "return !!document.querySelector('[data-turn-id^=\"turn_bench_small_\"]');")

        opened, to_top, bare_open, bare_top = [], [], [], []
        for _ in range(RUNS):
            show_small_thread()
            opened.append(measure(program, OPEN_BIG))
            to_top.append(measure(program, TO_TOP, 120))
            show_small_thread()
            bare_open.append(measure(program, BARE % (BIG, -10)))
            bare_top.append(measure(program, BARE % (BIG, 0), 120))
        program.stop()
    finally:
        server.close()
        scratch.cleanup()

    for name, ours, bare in (("click to first paint (10 of 5,000 turns)", opened, bare_open),
                             ("jump to the top to paint (all 5,000 turns)", to_top, bare_top)):
        a, b = statistics.median(ours), statistics.median(bare)
        print("%-46s %8.1f ms   bare %8.1f ms   ratio %.2fx" % (name, a, b, a / b if b else float("nan")))


if __name__ == "__main__":
    main()
