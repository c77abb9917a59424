"""Memory benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build-bench -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=ON && cmake --build build-bench -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/memory_bench.py build-bench FOLDER

The memory of the whole program: the main process and every process it started (the WebKit web
processes of its three windows and the network process), summed as PSS (each shared page counted
in parts among the processes that map it, so the sum does not count a library twice) and as RSS,
from /proc/PID/smaps_rollup. Measured idle on a store holding one 5,000-turn thread of realistic
size (after the workspace has opened, left alone a few seconds), then after opening that thread.
The bare baseline in the same run: a bare WebKitGTK window with the same embedded page
(bench/bare_webview) and its processes. FOLDER holds the run's scratch homes.

Then the thread list: a store of 12,007 threads, measured with the list at its top, after
scrolling it to its end a screen at a time (a frame between steps, as a wheel would), and after
scrolling back to the top, and 30 s after that: what the scrolled rows cost, and whether it comes
back. With --list-only, the list alone (no bare window, no 5,000-turn thread).

With --idle [--against OTHER_BUILD] [--rounds N]: the idle state alone, beside the bare window, in
N rounds (3 unless told) that alternate this build, the other build (a before of a change) and
the bare window on the same store; each process's PSS and private memory, and the medians."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import transcript_bench as turns  # noqa: E402

MAIN = "workspace-shell"
SIZE = 5000
SETTLE_S = 5


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def process_tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children(p))
    return out


def rollup(pid):
    """(name, PSS, RSS, private, anonymous) in kB of one process, or None when it has gone.
    Private is the memory no other process maps: a PSS sum also moves with the share of the
    libraries' pages, which changes as other programs on the machine map and unmap the same
    libraries. Private moves with them too, where a library's pages become this process's alone
    as the last other program mapping them ends; anonymous memory (the heaps) does not."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Pss:", "Rss:", "Private_Clean:", "Private_Dirty:",
                                                    "Anonymous:"):
                    values[parts[0]] = int(parts[1])
        with open("/proc/%d/comm" % pid) as f:
            name = f.read().strip()
    except OSError:
        return None
    return (name, values.get("Pss:", 0), values.get("Rss:", 0),
            values.get("Private_Clean:", 0) + values.get("Private_Dirty:", 0), values.get("Anonymous:", 0))


def measure(pid):
    rows = [r for r in (rollup(p) for p in process_tree(pid)) if r]
    return (rows, sum(r[1] for r in rows), sum(r[2] for r in rows), sum(r[3] for r in rows),
            sum(r[4] for r in rows))


def show(label, measured):
    rows, pss, rss, private, anonymous = measured
    print("%-40s PSS %7.1f MB   RSS %7.1f MB   private %7.1f MB   anonymous %7.1f MB   (%d processes)" % (
        label, pss / 1024, rss / 1024, private / 1024, anonymous / 1024, len(rows)))
    for name, p, r, u, a in sorted(rows, key=lambda row: -row[1]):
        print("    %-20s PSS %7.1f MB   RSS %7.1f MB   private %7.1f MB   anonymous %7.1f MB" % (
            name, p / 1024, r / 1024, u / 1024, a / 1024))


def bare_window(build, scratch, *flags):
    proc = subprocess.Popen([os.path.join(build, "bench", "bare_webview"), "--stay"] + list(flags), env=scratch.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if "loaded" in line:
            break
    time.sleep(SETTLE_S)
    measured = measure(proc.pid)
    proc.kill()
    proc.wait()
    return measured


LIST_ROWS = 12007
# The list measured again this long after its return: what the web process lets go of later.
LATER_S = 30

# Scrolls the list a screen at a time towards `to` (0 or its end), one step a frame.
SCROLL_JS = """
  var list = document.getElementById('thread-list');
  window.__benchScrolled = false;
  var step = function () {
    var end = list.scrollHeight - list.clientHeight;
    var target = %s ? end : 0;
    if (Math.abs(list.scrollTop - target) < 1) { window.__benchScrolled = true; return; }
    list.scrollTop = target > list.scrollTop ? Math.min(target, list.scrollTop + list.clientHeight)
                                             : Math.max(target, list.scrollTop - list.clientHeight);
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return true;"""


def list_store(scratch, server):
    """A stopped store with the terms accepted and LIST_ROWS threads; gives its path."""
    import sqlite3
    os.makedirs(scratch.data_dir, exist_ok=True)
    with open(os.path.join(scratch.data_dir, "preferences.json"), "w") as f:
        f.write('{"eula_accepted_version": "1.0"}')
    program = harness.Program(scratch, server)
    program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
    program.stop()
    database = os.path.join(scratch.data_dir, "orvanel.sqlite")
    now = int(time.time() * 1000)
    db = sqlite3.connect(database)
    with db:
        db.executemany("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                       "VALUES (?, 'chatgpt', ?, ?, ?, 'imported')",
                       (("thread_list_%05d" % n, "conv-%05d" % n, "Conversation %d about the quarterly plan" % n,
                         now - n * 60000) for n in range(LIST_ROWS)))
    db.close()
    return database


def list_scroll(server):
    scratch = harness.Scratch()
    try:
        list_store(scratch, server)
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready') && "
                               "document.getElementById('thread-count').textContent === '%d';" % LIST_ROWS)
        time.sleep(SETTLE_S)
        top = measure(program.proc.pid)
        program.eval(MAIN, SCROLL_JS % "true")
        program.wait_for(MAIN, "return window.__benchScrolled === true;", timeout=600)
        end_rows = program.eval(MAIN, "return document.querySelectorAll('#thread-list .thread-item').length;")
        time.sleep(SETTLE_S)
        end = measure(program.proc.pid)
        program.eval(MAIN, SCROLL_JS % "false")
        program.wait_for(MAIN, "return window.__benchScrolled === true;", timeout=600)
        time.sleep(SETTLE_S)
        back = measure(program.proc.pid)
        time.sleep(LATER_S)
        later = measure(program.proc.pid)
        program.stop()
    finally:
        scratch.cleanup()
    return top, end, back, later, end_rows


def idle_of(binary, scratch, server):
    harness.BINARY = binary
    program = harness.Program(scratch, server)
    try:
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready') && "
                               "!!document.querySelector('[data-turn-id^=\"turn_bench_small_\"]');")
        time.sleep(SETTLE_S)
        return measure(program.proc.pid)
    finally:
        program.stop()


def median_of(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def idle_rounds(build, others, rounds, server):
    """The idle program of each build and the bare window, alternating, on one seeded store."""
    binaries = [os.path.join(b, "tests", "e2e", "orvanel_e2e") for b in [build] + others]
    scratch = harness.Scratch()
    results = {b: [] for b in binaries}
    bare, bare_cpu = [], []
    try:
        harness.BINARY = binaries[0]
        turns.seeded_store(scratch, server, (SIZE,))
        for n in range(rounds):
            print("round %d, machine load %s" % (n + 1, os.getloadavg()), flush=True)
            for binary in binaries:
                results[binary].append(idle_of(binary, scratch, server))
                show("  orvanel idle: %s" % binary, results[binary][-1])
            for flags, into, label in (((), bare, "bare webview"),
                                       (("--no-gpu",), bare_cpu, "bare webview painted without the GPU")):
                bare_scratch = harness.Scratch()
                try:
                    into.append(bare_window(build, bare_scratch, *flags))
                finally:
                    bare_scratch.cleanup()
                show("  " + label, into[-1])
    finally:
        scratch.cleanup()
    bare_pss, bare_private = median_of(m[1] for m in bare), median_of(m[3] for m in bare)
    cpu_pss, cpu_private = median_of(m[1] for m in bare_cpu), median_of(m[3] for m in bare_cpu)
    print("medians of %d rounds (MB): bare PSS %.1f, private %.1f; painted without the GPU PSS %.1f, private %.1f" % (
        rounds, bare_pss / 1024, bare_private / 1024, cpu_pss / 1024, cpu_private / 1024))
    for binary in binaries:
        pss, private = median_of(m[1] for m in results[binary]), median_of(m[3] for m in results[binary])
        print("  %s: PSS %.1f (%.2fx; %.2fx the bare without the GPU), private %.1f (%.2fx; %.2fx); by round PSS %s, private %s" % (
            binary, pss / 1024, pss / bare_pss, pss / cpu_pss, private / 1024, private / bare_private, private / cpu_private,
            " / ".join("%.0f" % (m[1] / 1024) for m in results[binary]),
            " / ".join("%.0f" % (m[3] / 1024) for m in results[binary])))


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: memory_bench.py BUILD FOLDER [--list-only | --idle [--against BUILD2] [--rounds N]]")
    build, folder = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    list_only = "--list-only" in options
    os.makedirs(folder, exist_ok=True)
    tempfile.tempdir = os.path.abspath(folder)  # the scratch homes go there, not to /tmp
    harness.BINARY = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    print("machine load before: %s" % (os.getloadavg(),))
    server = harness.FixtureServer()
    if "--idle" in options:
        others = [options[i + 1] for i, o in enumerate(options) if o == "--against"]
        rounds = int(options[options.index("--rounds") + 1]) if "--rounds" in options else 3
        try:
            idle_rounds(build, others, rounds, server)
        finally:
            server.close()
        print("machine load after: %s" % (os.getloadavg(),))
        return
    if list_only:
        try:
            show_list(list_scroll(server))
        finally:
            server.close()
        print("machine load after: %s" % (os.getloadavg(),))
        return
    scratch = harness.Scratch()
    try:
        database = turns.seeded_store(scratch, server, (SIZE,))
        print("store: %.1f MB, one thread of %d turns and one of 2; machine load: %s" % (
            os.path.getsize(database) / 1e6, SIZE, os.getloadavg()))

        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready') && "
                               "!!document.querySelector('[data-turn-id^=\"turn_bench_small_\"]');")
        time.sleep(SETTLE_S)
        idle = measure(program.proc.pid)
        program.eval(MAIN, "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click(); return true;"
                     % turns.thread_id(SIZE))
        program.wait_for(MAIN, "return !!document.querySelector('[data-turn-id^=\"%s\"]');" % turns.turn_prefix(SIZE))
        time.sleep(SETTLE_S)
        opened = measure(program.proc.pid)
        program.eval(MAIN, "document.getElementById('jump-to-top').click(); return true;")
        program.wait_for(MAIN, "var t = document.querySelector('#turn-list article.turn');"
                               " return !!t && t.getAttribute('data-turn-id') === '%s0000';" % turns.turn_prefix(SIZE))
        time.sleep(SETTLE_S)
        top = measure(program.proc.pid)
        program.stop()
        listed = list_scroll(server)
        bare_scratch = harness.Scratch()
        try:
            bare = bare_window(build, bare_scratch)
        finally:
            bare_scratch.cleanup()
    finally:
        server.close()
        scratch.cleanup()
    show("orvanel idle (small thread open)", idle)
    show("orvanel, the %d-turn thread open" % SIZE, opened)
    show("orvanel, its top shown", top)
    show("bare webview with the same page", bare)
    print("ratio to the bare window (PSS): idle %.2fx, thread open %.2fx, top %.2fx" % (
        idle[1] / bare[1], opened[1] / bare[1], top[1] / bare[1]))
    show_list(listed)
    print("list at its top against the bare window (PSS): %.2fx" % (listed[0][1] / bare[1]))
    print("machine load after: %s" % (os.getloadavg(),))


def show_list(listed):
    list_top, list_end, list_back, list_later, end_rows = listed
    show("orvanel, %d-thread list at its top" % LIST_ROWS, list_top)
    show("the list scrolled to its end (%s rows in the page)" % end_rows, list_end)
    show("the list scrolled back to its top", list_back)
    show("%d s later" % LATER_S, list_later)
    for what, i in (("PSS", 1), ("private", 3), ("anonymous", 4)):
        print("list (%s): end / top %.2fx, back at the top / top %.2fx, %d s later %.2fx" % (
            what, list_end[i] / list_top[i], list_back[i] / list_top[i], LATER_S, list_later[i] / list_top[i]))


if __name__ == "__main__":
    main()
