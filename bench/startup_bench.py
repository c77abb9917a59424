"""Start-up benchmark, run by hand under the test display:

    cmake -S . -B build -DORV_BUILD_BENCH=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a python3 bench/startup_bench.py build

Times process start to the workspace page's first load-finished for the real program (fresh
profile each run, providers from a 127.0.0.1 fixture) beside a bare WebKitGTK window loading
the same embedded page, alternating runs, and prints medians and the ratio."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = 7


def time_until(cmd, env, marker):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if marker in line:
            elapsed = time.perf_counter() - start
            break
    else:
        raise SystemExit("%s ended before %r" % (cmd[0], marker))
    proc.stdin.close()
    proc.kill()
    proc.wait()
    return elapsed * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    app = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    bare = os.path.join(build, "bench", "bare_webview")
    server = harness.FixtureServer()
    ours, baseline = [], []
    for _ in range(RUNS):
        scratch = harness.Scratch()
        ours.append(time_until([app, server.origin, scratch.app_id], scratch.env, '"loaded"'))
        scratch.cleanup()
        scratch = harness.Scratch()
        baseline.append(time_until([bare], scratch.env, "loaded"))
        scratch.cleanup()
    server.close()
    m_ours, m_bare = statistics.median(ours), statistics.median(baseline)
    print("process start to first load-finished, median of %d" % RUNS)
    print("  orvanel      %8.1f ms" % m_ours)
    print("  bare webview %8.1f ms" % m_bare)
    print("  ratio        %8.2fx" % (m_ours / m_bare))


if __name__ == "__main__":
    main()
