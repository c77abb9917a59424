"""The day's copy beside the user's work, run by hand under the test display:

    dbus-run-session -- xvfb-run -a python3 bench/day_copy_bench.py BUILD FOLDER [--mb 700] [--after 60] [--rate 1]

Builds (once, kept in FOLDER) a store of about --mb MB of turns through SQLite itself (the
program's schema, made by a first start), then starts the real program on it with the day's copy
owed beside the work (a clean end's note, today's slot removed). While the copy runs, and for
--after seconds once its slot is written, the workspace page calls --rate writes a second
(rename_thread) and a store-free call four times a second (get_preference), each timed from
the page's call to its answer. Prints the longest, the 90th percentile and the median of each
during the copy and after it, their ratios, and how long the copy took to its slot under the
writes (a copy of a few seconds holds only a few writes at one a second: --rate 4 gives the
figures during it enough samples to say something); then the same
copy with no writes (the store's clean end noted again, the slot removed), as the baseline;
then a start that owes no copy, written to as long as the first copy took, as the baseline for
the first seconds of a start. Load: `uptime` before and after."""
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


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


def run(build, folder, mb, after_s, writes, rate):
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
    # The copy beside the writes; the copy alone; then a start that owes no copy (today's slot
    # kept), written to for as long as the first copy took: the first seconds of a start carry
    # work of their own (the pages' loads), which the copy's window would otherwise be blamed for.
    window = None
    for kind in (["writes", "alone", "no copy"] if writes else ["alone"]):
        with_writes = kind != "alone"
        if kind != "no copy":
            shutil.rmtree(os.path.join(scratch.data_dir, "backups"), ignore_errors=True)
        day = int(time.time() // 86400)
        slot = os.path.join(scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))
        program = opened(harness.Program(scratch, server, timeout=600))
        # The copy begins as the store opens.
        began = time.perf_counter()
        during = {"write": [], "free": []}
        later = {"write": [], "free": []}
        copied_s = None
        during_at = []  # (ms, seconds into the copy) of each write during it
        next_write = next_free = time.perf_counter()
        n = 0
        while True:
            now = time.perf_counter()
            if kind == "no copy":
                if now - began > window:
                    break
            elif copied_s is None and os.path.exists(slot):
                copied_s = now - began
                finished_at = now
            if copied_s is not None and (not with_writes or now - finished_at > after_s):
                break
            if copied_s is None and now - began > 1800:
                raise SystemExit("the copy did not end in 30 minutes")
            into = during if copied_s is None else later
            if with_writes and now >= next_write:
                n += 1
                ms = timed(program, "rename_thread", {"threadId": "bench", "title": "Bench %d" % n})
                into["write"].append(ms)
                if copied_s is None:
                    during_at.append((ms, now - began))
                # No bursts to catch up after a slow write: the rate is the most.
                next_write = max(next_write + 1.0 / rate, time.perf_counter())
            elif with_writes and now >= next_free:
                into["free"].append(timed(program, "get_preference", {"key": "bench"}))
                next_free += 0.25
            else:
                wake = min(next_write, next_free) if with_writes else now + 0.05
                time.sleep(min(0.05, max(0.0, wake - now)))
        program.stop()
        if kind == "writes":
            window = copied_s
        results.append((kind, copied_s, during, later, during_at))
    no_copy = next((r[2] for r in results if r[0] == "no copy"), None)
    for kind, copied_s, during, later, during_at in results:
        if kind == "no copy":
            continue
        print("copy to its slot %s: %.1f s" % ("under %g writes a second" % rate if kind == "writes" else "alone", copied_s))
        if kind != "writes":
            continue
        if during_at:
            print("  writes during it (ms at s): %s" % ", ".join("%.0f at %.1f" % w for w in during_at))
        for kind in ("write", "free"):
            d, a = during[kind], later[kind]
            if not d or not a:
                print("  %s: too few calls (%d during, %d after)" % (kind, len(d), len(a)))
                continue
            print("  %s: longest %.0f ms during / %.0f ms after (%.2fx), p90 %.0f / %.0f ms (%.2fx),"
                  " median %.0f / %.0f ms, %d / %d calls"
                  % (kind, max(d), max(a), max(d) / max(a), p90(d), p90(a), p90(d) / max(p90(a), 0.1),
                     statistics.median(d), statistics.median(a), len(d), len(a)))
            b = no_copy[kind] if no_copy else []
            if b:
                print("    the same first %.1f s of a start owing no copy: longest %.0f ms (%.2fx), p90 %.0f ms,"
                      " median %.0f ms, %d calls"
                      % (window, max(b), max(d) / max(b), p90(b), statistics.median(b), len(b)))
    server.close()
    shutil.rmtree(scratch.root, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    mb, after_s, rate = 700, 60, 1.0
    if "--mb" in args:
        mb = int(args[args.index("--mb") + 1])
    if "--after" in args:
        after_s = float(args[args.index("--after") + 1])
    if "--rate" in args:
        rate = float(args[args.index("--rate") + 1])
    print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    run(args[0], args[1], mb, after_s, True, rate)
    print("load after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
