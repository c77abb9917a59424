"""The day's copy beside the user's work, run by hand under the test display:

    dbus-run-session -- xvfb-run -a python3 bench/day_copy_bench.py BUILD FOLDER [--mb 700] [--after 60]

Builds (once, kept in FOLDER) a store of about --mb MB of turns through SQLite itself (the
program's schema, made by a first start), then starts the real program on it with the day's copy
owed beside the work (a clean end's note, today's slot removed). While the copy runs, and for
--after seconds once its slot is written, the workspace page calls one write a second
(rename_thread) and a store-free call four times a second (get_preference), each timed from
the page's call to its answer. Prints the longest and the median of each during the copy and
after it, their ratio, and how long the copy took to its slot under the writes; then the same
copy with no writes (the store's clean end noted again, the slot removed), as the baseline.
Load: `uptime` before and after."""
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

MAIN = "workspace-shell"
WORDS = ["river", "lantern", "copper", "meadow", "signal", "harbor", "quartz", "ember", "willow", "cipher",
         "anchor", "velvet", "summit", "pixel", "orchid", "tundra", "falcon", "marble", "nectar", "zephyr"]

TIMED_CALL = ("var t0 = performance.now(); window.__benchAnswer = null;"
              " window.__ORVANEL_INTERNALS__.invoke(%s, %s).then(function () {"
              " window.__benchAnswer = {ms: performance.now() - t0}; }, function (e) {"
              " window.__benchAnswer = {ms: performance.now() - t0, error: String(e && e.message || e)}; });"
              " return true;")


def build_store(scratch, server, mb):
    program = harness.Program(scratch, server)
    db = os.path.join(scratch.data_dir, "orvanel.sqlite")
    while not os.path.exists(db):
        time.sleep(0.2)
    time.sleep(harness.scaled(3))
    program.stop()
    rng = random.Random(7)
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT OR IGNORE INTO threads (id, service, remote_thread_id, title, last_updated) "
                     "VALUES ('bench', 'chatgpt', 'bench', 'Bench', 1)")
        n = 0
        while os.path.getsize(db) < mb * 1_000_000:
            rows = []
            for _ in range(2000):
                text = " ".join(rng.choice(WORDS) + str(rng.randrange(1000)) for _ in range(400))
                rows.append(("b%d" % n, text, n))
                n += 1
            conn.executemany("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                             "VALUES (?, 'bench', 'user', ?, ?)", rows)
            conn.commit()
    return db


def opened(program):
    """Once a write is answered: the store has passed its check (reads are answered before)."""
    program.wait_for(MAIN, "return !!(window.__ORVANEL_INTERNALS__ && window.__ORVANEL_INTERNALS__.invoke);", 300)
    answer = program.invoke(MAIN, "rename_thread", {"threadId": "bench", "title": "Bench"}, timeout=600)
    if "ok" not in answer:
        raise SystemExit("the store did not open: %r" % (answer,))
    return program


def timed(program, command, args):
    program.eval(MAIN, TIMED_CALL % (repr(command).replace("'", '"'), harness.json.dumps(args)))
    answer = program.wait_for(MAIN, "return window.__benchAnswer;", 60)
    return answer["ms"]


def run(build, folder, mb, after_s, writes):
    os.environ["ORV_E2E_BINARY"] = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    harness.BINARY = os.environ["ORV_E2E_BINARY"]
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    kept = os.path.join(folder, "orvanel.sqlite")
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(kept):
        db = build_store(scratch, server, mb)
        shutil.copyfile(db, kept)
        shutil.rmtree(scratch.root)
        scratch = harness.Scratch()
    os.makedirs(scratch.data_dir, exist_ok=True)
    db = os.path.join(scratch.data_dir, "orvanel.sqlite")
    shutil.copyfile(kept, db)
    # One start over the copied file (it is not the file a clean end noted): its check and the
    # day's copy at start; its clean end notes the file, so the next start owes the copy.
    opened(harness.Program(scratch, server, timeout=600)).stop()
    results = []
    for with_writes in ([True, False] if writes else [False]):
        shutil.rmtree(os.path.join(scratch.data_dir, "backups"), ignore_errors=True)
        day = int(time.time() // 86400)
        slot = os.path.join(scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))
        program = opened(harness.Program(scratch, server, timeout=600))
        # The copy begins as the store opens.
        began = time.perf_counter()
        during = {"write": [], "free": []}
        later = {"write": [], "free": []}
        copied_s = None
        next_write = time.perf_counter()
        n = 0
        while True:
            now = time.perf_counter()
            if copied_s is None and os.path.exists(slot):
                copied_s = now - began
                finished_at = now
            if copied_s is not None and (not with_writes or now - finished_at > after_s):
                break
            if copied_s is None and now - began > 1800:
                raise SystemExit("the copy did not end in 30 minutes")
            into = during if copied_s is None else later
            if with_writes and now >= next_write:
                n += 1
                into["write"].append(timed(program, "rename_thread", {"threadId": "bench", "title": "Bench %d" % n}))
                next_write += 1.0
            elif with_writes:
                into["free"].append(timed(program, "get_preference", {"key": "bench"}))
                time.sleep(0.25)
            else:
                time.sleep(0.05)
        program.stop()
        results.append((with_writes, copied_s, during, later))
    for with_writes, copied_s, during, later in results:
        print("copy to its slot %s: %.1f s" % ("under one write a second" if with_writes else "alone", copied_s))
        if not with_writes:
            continue
        for kind in ("write", "free"):
            d, a = during[kind], later[kind]
            if not d or not a:
                print("  %s: too few calls (%d during, %d after)" % (kind, len(d), len(a)))
                continue
            print("  %s: longest %.0f ms during / %.0f ms after (%.2fx), median %.0f / %.0f ms, %d / %d calls"
                  % (kind, max(d), max(a), max(d) / max(a), statistics.median(d), statistics.median(a), len(d), len(a)))
    server.close()
    shutil.rmtree(scratch.root, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    mb, after_s = 700, 60
    if "--mb" in args:
        mb = int(args[args.index("--mb") + 1])
    if "--after" in args:
        after_s = float(args[args.index("--after") + 1])
    print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    run(args[0], args[1], mb, after_s, True)
    print("load after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
