"""Start-up benchmark, run by hand under the test display:

    cmake -S . -B build-bench -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=ON && cmake --build build-bench -j
    dbus-run-session -- xvfb-run -a python3 bench/startup_bench.py build-bench FOLDER
    dbus-run-session -- xvfb-run -a python3 bench/startup_bench.py build-bench FOLDER STORE

Without STORE: process start to the workspace page's first load-finished for the real program
(fresh profile each run, providers from a 127.0.0.1 fixture) beside a bare WebKitGTK window
loading the same embedded page, alternating runs; medians and the ratio.

With STORE (a store file, e.g. one local_data_bench built): the same program started on a data
folder holding a copy of it (made once in FOLDER and kept) and on one holding an empty store,
alternating runs, the terms accepted in both beforehand. Times process start to (1) the
workspace page's first load-finished and (2) the first thread list drawn from the store (rows,
or the empty list's line, in place of "Opening conversations…"; polled every 10 ms). A first
start of the day also makes the day's copy of the store: one such start of each is timed
before the runs, which then start with the day's copy already made."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = 7
MAIN = "workspace-shell"
LIST_DRAWN = ("var l = document.getElementById('thread-list');"
              " return !!l && l.children.length > 0 && !l.querySelector('.thread-list-opening');")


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


def fresh_profiles(build):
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


class Home(harness.Scratch):
    """A home whose data folder stays in FOLDER between runs and holds the given store."""

    def __init__(self, root, store):
        self.root = root
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(root, sub)
            os.makedirs(path, exist_ok=True)
            self.env[name] = path
        self.app_id = "com.orvanel.bench.p%d" % os.getpid()
        os.makedirs(self.data_dir, exist_ok=True)
        database = os.path.join(self.data_dir, "orvanel.sqlite")
        if store and not os.path.exists(database):
            print("copying %s into %s" % (store, database), flush=True)
            shutil.copyfile(store, database + ".partial")
            os.rename(database + ".partial", database)

    def forget_todays_copy(self):
        shutil.rmtree(os.path.join(self.data_dir, "backups"), ignore_errors=True)


def timed_start(home, server):
    """(workspace load-finished, first thread list) in ms from process start."""
    start = time.perf_counter()
    program = harness.Program(home, server, timeout=300)
    try:
        program.wait_line(lambda m: m.get("loaded"), 300)
        loaded = time.perf_counter() - start
        deadline = time.time() + 600
        while time.time() < deadline:
            answer = program.request("eval", label=MAIN, js=LIST_DRAWN)
            if isinstance(answer, dict) and answer.get("ok") and answer.get("value"):
                break
            time.sleep(0.01)
        else:
            raise SystemExit("the thread list never came")
        listed = time.perf_counter() - start
    finally:
        program.stop()
    return loaded * 1000, listed * 1000


def accept_terms(home, server):
    program = harness.Program(home, server, timeout=300)
    try:
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate');"
                               " return (!!g && !g.classList.contains('hidden')) ||"
                               " document.body.classList.contains('app-ready');", 600)
        program.eval(MAIN, "var b = document.getElementById('terms-agree'); if (b) b.click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');", 600)
    finally:
        program.stop()


def with_store(build, folder, store):
    harness.BINARY = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    os.makedirs(folder, exist_ok=True)
    big = Home(os.path.join(folder, "home-big"), store)
    empty = Home(os.path.join(folder, "home-empty"), None)
    size = os.path.getsize(os.path.join(big.data_dir, "orvanel.sqlite"))
    server = harness.FixtureServer()
    try:
        for home in (empty, big):
            accept_terms(home, server)
        print("machine load before: %s" % (os.getloadavg(),), flush=True)
        first = {}
        for name, home in (("empty", empty), ("big", big)):
            home.forget_todays_copy()
            first[name] = timed_start(home, server)
        results = {"empty": [], "big": []}
        for _ in range(RUNS):
            for name, home in (("empty", empty), ("big", big)):
                results[name].append(timed_start(home, server))
        print("machine load after: %s" % (os.getloadavg(),))
    finally:
        server.close()
    print("store %s: %.0f MB" % (store, size / 1e6))
    print("first start of the day (the day's copy made):")
    for name in ("empty", "big"):
        print("  %-6s workspace %8.1f ms   thread list %8.1f ms" % (name, first[name][0], first[name][1]))
    print("later starts, median of %d:" % RUNS)
    med = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
           for name, runs in results.items()}
    for name in ("empty", "big"):
        print("  %-6s workspace %8.1f ms   thread list %8.1f ms" % (name, med[name][0], med[name][1]))
    print("  ratio  workspace %8.2fx   thread list %8.2fx" % (
        med["big"][0] / med["empty"][0], med["big"][1] / med["empty"][1]))
    print("  first start ratio: workspace %.2fx, thread list %.2fx" % (
        first["big"][0] / first["empty"][0], first["big"][1] / first["empty"][1]))


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: startup_bench.py BUILD FOLDER [STORE]")
    build, folder = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    tempfile.tempdir = folder  # scratch homes go there, not to /tmp
    if len(sys.argv) > 3:
        with_store(build, folder, os.path.abspath(sys.argv[3]))
    else:
        fresh_profiles(build)


if __name__ == "__main__":
    main()
