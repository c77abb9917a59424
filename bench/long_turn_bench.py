"""Long-turn benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/long_turn_bench.py build [--breakdown]

Opens threads of one very long turn each (100,000 tabs, 100,000 blanks, a reply of short
markdown lines at 1 MB and 5 MB, a 2 MB user message) in the real program's web view and times,
inside the page, a click on the thread to the first paint of that turn (the second animation
frame after the turn's element is in the list), then another small thread opened right after.
The bare baseline in the same page and run: the same turn's page read from the store and its
text put into the list as one plain-text element. With --breakdown the page's step log
(web/src/core/trace.js) and each store call's time are kept. Prints medians and ratios."""
import json
import os
import statistics
import sys
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import test_long_turns as long_turns  # noqa: E402
import transcript_bench as common  # noqa: E402

MAIN = "workspace-shell"
RUNS = int(os.environ.get("LONG_TURN_BENCH_RUNS", "5"))
SMALL = "thread_long_small"


def markdown_lines(size):
    out, n = [], 0
    total = 0
    while total < size:
        line = "- item %d of a long list\n" % n
        out.append(line)
        total += len(line)
        n += 1
    return "".join(out)


def prose(size):
    words = "the plan covers the window and the steps to take back "
    text = (words * (size // len(words) + 1))[:size]
    return "\n\n".join(text[i:i + 400] for i in range(0, len(text), 400))


CASES = [
    ("thread_long_tabs", "100,000 tabs", "user", lambda: "x" + "\t" * 100000 + "y"),
    ("thread_long_blanks", "100,000 blanks", "user", lambda: "x" + " " * 100000 + "y"),
    ("thread_long_1mb", "1 MB reply of markdown lines", "assistant", lambda: markdown_lines(1000000)),
    ("thread_long_5mb", "5 MB reply of markdown lines", "assistant", lambda: markdown_lines(5000000)),
    ("thread_long_user2mb", "2 MB user message", "user", lambda: prose(2000000)),
]


# LONG_TURN_BENCH_CASES: the threads to time, by a part of their id (all when not set).
ONLY = [part for part in os.environ.get("LONG_TURN_BENCH_CASES", "").split(",") if part]
if ONLY:
    CASES = [case for case in CASES if any(part in case[0] for part in ONLY)]


def seed(database, now_ms):
    rows = [(SMALL, "Small", "user", "A short question")] + [(t, name, r, make()) for t, name, r, make in CASES]
    long_turns.seed(database, now_ms, rows)


def open_script(thread):
    return common.TIME_CLICK % {
        "until": "!!list.querySelector('article.turn[data-turn-id=\"turn_%s\"]')" % thread,
        "action": "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click()" % thread,
    }


BARE = """
  window.__bench = null;
  var list = document.getElementById('turn-list');
  var start = performance.now();
  window.__ORVANEL__.core.invoke('list_turn_page_for_thread', %s).then(function (page) {
    var el = document.createElement('article');
    var text = '';
    try { text = JSON.parse(page.turns[0].content_raw_json).text || ''; } catch (e) {}
    el.textContent = text;
    list.replaceChildren(el);
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.__bench = performance.now() - start; }); });
  });
  return true;
"""


def main():
    args = [a for a in sys.argv[1:] if a != "--breakdown"]
    breakdown = len(args) != len(sys.argv) - 1
    build = args[0] if args else "build"
    os.environ.setdefault("ORV_E2E_BINARY", os.path.join(build, "tests", "e2e", "orvanel_e2e"))
    harness.BINARY = os.environ["ORV_E2E_BINARY"]
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    results = defaultdict(list)
    steps = defaultdict(lambda: defaultdict(lambda: {"took": [], "ends": []}))
    try:
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.stop()
        seed(os.path.join(scratch.data_dir, "orvanel.sqlite"), int(time.time() * 1000))
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.querySelectorAll('.thread-item[data-thread-id]').length >= %d;" % (len(CASES) + 1))

        def show_small():
            program.eval(MAIN, "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click(); return true;" % SMALL)
            program.wait_for(MAIN, "return !!document.querySelector('[data-turn-id=\"turn_%s\"]');" % SMALL, 120)

        for _ in range(RUNS):
            for thread, _, _, _ in CASES:
                show_small()
                if breakdown:
                    results[thread].append(common.traced_measure(program, open_script(thread), steps[thread], 180))
                else:
                    results[thread].append(common.measure(program, open_script(thread), 180))
                results[thread + " then another"].append(common.measure(program, common.TIME_CLICK % {
                    "until": "!!list.querySelector('article.turn[data-turn-id=\"turn_%s\"]')" % SMALL,
                    "action": "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click()" % SMALL,
                }, 180))
                results[thread + " bare"].append(common.measure(
                    program, BARE % json.dumps({"threadId": thread, "limit": 20}), 180))
        program.stop()
    finally:
        server.close()
        scratch.cleanup()
    for thread, name, _, _ in CASES:
        ours = statistics.median(results[thread])
        bare = statistics.median(results[thread + " bare"])
        after = statistics.median(results[thread + " then another"])
        print("%-32s open %8.1f ms   bare %8.1f ms   ratio %5.2fx   another thread after it %7.1f ms"
              % (name, ours, bare, ours / bare if bare else float("nan"), after))
    if breakdown:
        for thread, name, _, _ in CASES:
            common.print_breakdown("%s, median per step:" % name, steps[thread])


if __name__ == "__main__":
    main()
