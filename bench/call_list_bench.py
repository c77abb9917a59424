"""The thread list through orvanel-call, run by hand on a Release build with the benches:

    cmake -S . -B build-bench -DORV_BUILD_BENCH=ON && cmake --build build-bench -j3
    python3 bench/call_list_bench.py build-bench FOLDER [THREADS ...]

For each size (by default 1,000, 10,000 and 50,000 threads, as many turns) local_data_bench
builds the store in FOLDER (kept for the next run) and times, in the same run, the command in
process (its answer's JSON text) beside two bare baselines: its statement stepped bare, and the
statement with the same JSON text written from its rows into one reserved buffer. Then
orvanel-call runs on a copy of that store: with no call (its start-up alone) and with one
`list_cached_threads` call, its answer written to a file as a terminal's redirect would. The
call's own cost is the second less the first. Medians of RUNS each, in wall time and in the
tool's CPU time (user and system; steadier on a loaded machine). ORVANEL_CALL names another
orvanel-call to time (an older build, say).
"""
import os
import resource
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 7


def timed(tool, data_dir, stdin_text, out_path):
    with open(out_path, "wb") as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run([tool, "--data-dir", data_dir], input=stdin_text, stdout=out,
                              stderr=subprocess.DEVNULL)
        elapsed = (time.perf_counter() - start) * 1000.0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit("orvanel-call failed with status %d" % done.returncode)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000.0
    return elapsed, cpu


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, folder = sys.argv[1], sys.argv[2]
    sizes = [int(n) for n in sys.argv[3:]] or [1000, 10000, 50000]
    tool = os.environ.get("ORVANEL_CALL") or os.path.join(build, "app", "orvanel-call")
    bench = os.path.join(build, "core", "bench", "local_data_bench")
    print(os.popen("uptime").read().strip())
    for threads in sizes:
        turns = threads
        done = subprocess.run([bench, folder, "--threads", str(threads), "--turns", str(turns),
                               "--benchmark_filter=list_cached_threads", "--benchmark_color=false"],
                              capture_output=True, text=True, check=True)
        m = re.search(r"list_cached_threads: command ([\d.]+) ms, list_cached_threads_bare ([\d.]+) ms", done.stdout)
        in_process, bare = (float(m.group(1)), float(m.group(2))) if m else (float("nan"),) * 2
        m = re.search(r"list_cached_threads_bare_json ([\d.]+) ms", done.stdout)
        bare_json = float(m.group(1)) if m else float("nan")
        store = os.path.join(folder, "orvanel-%d-%d.sqlite" % (threads, turns))
        with tempfile.TemporaryDirectory() as scratch:
            data = os.path.join(scratch, "data")
            os.makedirs(data, mode=0o700)
            shutil.copyfile(store, os.path.join(data, "orvanel.sqlite"))
            out = os.path.join(scratch, "answers.jsonl")
            call = b'{"cmd": "list_cached_threads"}\n'
            timed(tool, data, call, out)  # the first start makes its backup and settles the store
            start_only, whole = [], []
            for _ in range(RUNS):
                start_only.append(timed(tool, data, b"", out))
                whole.append(timed(tool, data, call, out))
            size = os.path.getsize(out)
        s, w = (statistics.median(t[0] for t in start_only), statistics.median(t[0] for t in whole))
        sc, wc = (statistics.median(t[1] for t in start_only), statistics.median(t[1] for t in whole))
        print("%6d threads: call %.1f ms (CPU %.1f), start-up alone %.1f ms (CPU %.1f), the call's own %.1f ms "
              "(CPU %.1f); in process: command with its JSON text %.1f ms, bare statement %.1f ms, bare statement "
              "with its JSON %.1f ms; answer %.1f MB; in-process / bare with JSON %.2f; own / bare with JSON %.2f "
              "(CPU %.2f)"
              % (threads, w, wc, s, sc, w - s, wc - sc, in_process, bare, bare_json, size / 1e6,
                 in_process / bare_json, (w - s) / bare_json, (wc - sc) / bare_json))
        sys.stdout.flush()
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
