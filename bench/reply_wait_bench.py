"""Reply-wait benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/reply_wait_bench.py build

While a reply streams, the composer polls the store for it every 0.6 s. This times, inside the
real program's workspace page, that poll's read (the newest page of the thread, as the wait
makes it) in a 20-turn and a 5,000-turn thread of realistic turns, against a bare baseline in the
same page and run: one round trip of a command with an empty answer (the failed turns of a
thread that does not exist). For reference it also times the whole-thread listing the wait used to make.
Prints the median of each, in milliseconds, and the ratios."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import transcript_bench as seeding  # noqa: E402

MAIN = "workspace-shell"
SIZES = (20, 5000)
READS = int(os.environ.get("REPLY_WAIT_BENCH_READS", "40"))
WHOLE_READS = 5

TIMED = """
const command = %s, args = %s, count = %d;
window.__bench = null;
(async () => {
  const invoke = window.__ORVANEL__.core.invoke;
  const took = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    await invoke(command, args);
    took.push(performance.now() - t0);
  }
  window.__bench = took;
})();
return true;
"""


def timed(program, command, args, count):
    import json
    program.eval(MAIN, TIMED % (json.dumps(command), json.dumps(args), count))
    return program.wait_for(MAIN, "return window.__bench;", timeout=600)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    os.environ.setdefault("ORV_E2E_BINARY", os.path.join(build, "tests", "e2e", "orvanel_e2e"))
    harness.BINARY = os.environ["ORV_E2E_BINARY"]
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    results = {}
    try:
        seeding.seeded_store(scratch, server, SIZES)
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        for _ in range(3):
            results.setdefault("bare", []).extend(timed(program, "list_failed_turn_ids", {"threadId": "none"}, READS))
            for size in SIZES:
                results.setdefault(("page", size), []).extend(timed(
                    program, "list_turn_page_for_thread", {"threadId": seeding.thread_id(size), "limit": 12}, READS))
                results.setdefault(("whole", size), []).extend(timed(
                    program, "list_turns_for_thread", {"threadId": seeding.thread_id(size)}, WHOLE_READS))
        program.stop()
    finally:
        server.close()
        scratch.cleanup()
    bare = statistics.median(results["bare"])
    print("bare round trip: %.2f ms" % bare)
    for size in SIZES:
        page = statistics.median(results[("page", size)])
        whole = statistics.median(results[("whole", size)])
        print("%5d turns: newest page %.2f ms (%.1fx bare), whole listing %.1f ms (%.0fx bare)"
              % (size, page, page / bare, whole, whole / bare))
    small, large = (statistics.median(results[("page", s)]) for s in SIZES)
    print("newest page, 5000 vs 20 turns: %.2fx" % (large / small))
    print("load: " + os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
