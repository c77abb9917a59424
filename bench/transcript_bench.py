"""Transcript benchmark, run by hand under the test display (not a CTest test):

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/transcript_bench.py build [FOLDER] [--breakdown]

Opens threads of 1,000, 5,000 and 20,000 stored turns of realistic size (markdown, code,
captured provider HTML, an artifact; a few hundred to a few thousand characters in mixed
scripts; replies in paragraphs with code blocks, numbered lists and lines kept apart now and
then) in the real program's web view and times, inside the page, (1) a click on the thread to
the first paint of its newest turns (a window of ordinary turns is painted whole; only a heavy
one paints its newest screen first), (2) the click to the paint of all 10, and (3) for 5,000
and 20,000 turns the jump to the top to the paint of its first turns. The bare baseline in the
same page and run: a 10-row page of the listing put into the list as 10 plain-text elements
(the newest 10 for the opening, the first 10 for the top). With --breakdown the page's step
log is kept for the openings and the top. Prints the median of each and the ratio."""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import test_transcript as seeding  # noqa: E402

MAIN = "workspace-shell"
SIZES = (1000, 5000, 20000)
TOPS = (5000, 20000)
RUNS = int(os.environ.get("TRANSCRIPT_BENCH_RUNS", "7"))
SMALL = "thread_bench_small"

# Text of realistic size in mixed scripts, cut to a different length for each turn.
FILLER = ("The plan covers the migration window, the rollback steps and who signs off. "
          "Привет, это проверка длинного текста на нескольких языках. "
          "这是一个用于测试的较长段落，包含多种文字。 "
          "Αυτό είναι ένα δείγμα κειμένου. ") * 40


def thread_id(size):
    return "thread_bench_%d" % size


def turn_prefix(size):
    return "turn_bench_%d_" % size


# A reply's further parts as real replies have them: its prose in paragraphs of a few hundred
# characters, now and then a longer code block, a numbered list or lines kept apart by single
# line breaks (an address, steps, a poem).
CODE = "\n".join("    result_%d = transform(rows[%d], limit=%d)  # step %d" % (i, i, i * 7, i) for i in range(24))


def paragraphs(text, size=420):
    out, line = [], ""
    for word in text.split(" "):
        line = (line + " " + word) if line else word
        if len(line) >= size:
            out.append(line)
            line = ""
    return "\n\n".join(out + ([line] if line else []))


def reply_parts(n, filler):
    parts = [paragraphs(filler)]
    if n % 3 == 0:
        parts.append("```python\ndef run(rows):\n" + CODE[: 300 + (n * 211) % 1100] + "\n    return rows\n```")
    if n % 4 == 1:
        parts.append("\n".join("%d. Check the %s of part %d before the next step." % (k + 1, "range", k) for k in range(4)))
    if n % 5 == 2:
        parts.append("Ship to:\nThe Old Mill, Unit 4\nRiverside Lane\nПетербург 190000")
    return "\n\n".join(parts)


def seed_thread(database, start_ms, size, updated_ms):
    seeding.seed(database, start_ms, size, thread_id(size), "%d turns" % size, updated_ms)
    db = sqlite3.connect(database)
    try:
        rows = db.execute("SELECT id, role, content_raw_json FROM turns WHERE thread_id = ?", (thread_id(size),)).fetchall()
        padded = []
        for n, (turn_id, role, raw) in enumerate(rows):
            value = json.loads(raw)
            if value.get("text"):
                filler = FILLER[: 300 + (n * 337) % 2700]
                value["text"] += "\n\n" + (reply_parts(n, filler) if role == "assistant" else filler)
            padded.append((json.dumps(value), turn_id))
        db.executemany("UPDATE turns SET content_raw_json = ? WHERE id = ?", padded)
        db.commit()
    finally:
        db.close()


# Paint is taken as the second animation frame after the change: the first runs before the
# frame's layout and paint, the second after it.
TIME_CLICK = """
  window.__bench = null;
  var list = document.getElementById('turn-list');
  var start = performance.now();
  window.__benchStart = start;
  var done = function () {
    window.__benchSeen = performance.now() - start;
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


# With --breakdown the page keeps the time of each step of its own work (core/trace.js) and of
# each store call from its send to its answer, relative to the click; the paint is what lies
# between the mutation that shows the turns and the second animation frame after it.
TRACE_ON = """
  window.__ORVANEL_TRACE__ = [];
  var core = window.__ORVANEL__.core;
  if (!core.__benchPlain) {
    core.__benchPlain = core.invoke;
    core.invoke = function (command, args) {
      var log = window.__ORVANEL_TRACE__, begun = performance.now();
      var call = core.__benchPlain(command, args);
      if (Array.isArray(log)) {
        call.then(function (value) {
          var entry = {name: 'call:' + command, start: begun, end: performance.now()};
          if (command === 'list_turn_page_for_thread') {
            var text = JSON.stringify(value), t = performance.now();
            JSON.parse(text);
            entry.parse = performance.now() - t;
            entry.bytes = text.length;
          }
          log.push(entry);
        }, function () {});
      }
      return call;
    };
  }
  return true;
"""

TRACE_READ = """
  var log = window.__ORVANEL_TRACE__ || [];
  window.__ORVANEL_TRACE__ = null;
  return JSON.stringify({start: window.__benchStart, seen: window.__benchSeen, steps: log});
"""


def open_script(size):
    return TIME_CLICK % {
        "until": "!!list.querySelector('[data-turn-id^=\"%s\"]')" % turn_prefix(size),
        "action": "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click()" % thread_id(size),
    }


def whole_window_script(size):
    return TIME_CLICK % {
        "until": "list.querySelectorAll('article.turn[data-turn-id^=\"%s\"]').length >= 10" % turn_prefix(size),
        "action": "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click()" % thread_id(size),
    }


def top_script(size):
    return TIME_CLICK % {
        "until": "(function () { var t = list.querySelector('article.turn');"
                 " return !!t && t.getAttribute('data-turn-id') === '%s0000'; })()" % turn_prefix(size),
        "action": "document.getElementById('jump-to-top').click()",
    }


# A 10-row page of the same listing as bare plain-text elements: the floor of any renderer.
BARE = """
  window.__bench = null;
  var list = document.getElementById('turn-list');
  var start = performance.now();
  window.__ORVANEL__.core.invoke('list_turn_page_for_thread', %s).then(function (page) {
    var fragment = document.createDocumentFragment();
    page.turns.forEach(function (turn) {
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


def bare_script(size, place):
    args = {"threadId": thread_id(size), "limit": 10}
    args.update(place)
    return BARE % json.dumps(args)


# Each measurement, ours and the bare one, starts with no store call of the page in flight for a
# second, so that neither pays for the tail of the opening before it (its side calls, its sync).
COUNT_CALLS = """
  var core = window.__ORVANEL__.core;
  if (!core.__benchCounted) {
    core.__benchCounted = true;
    var plain = core.invoke;
    window.__benchPending = 0;
    window.__benchQuietSince = performance.now();
    core.invoke = function (command, args) {
      window.__benchPending += 1;
      var call = plain(command, args);
      var done = function () {
        window.__benchPending -= 1;
        if (window.__benchPending === 0) window.__benchQuietSince = performance.now();
      };
      call.then(done, done);
      return call;
    };
  }
  return true;
"""
QUIET = "return window.__benchPending === 0 && performance.now() - window.__benchQuietSince > 1000;"


def measure(program, script, timeout=60):
    program.eval(MAIN, COUNT_CALLS)
    program.wait_for(MAIN, QUIET, timeout)
    program.eval(MAIN, script)
    return program.wait_for(MAIN, "return window.__bench;", timeout)


def seeded_store(scratch, server, sizes):
    """Runs the program once to accept the terms, then seeds a thread of each size and a small
    one into its stopped store; gives the store's path."""
    program = harness.Program(scratch, server)
    program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
    program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
    program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
    program.stop()
    database = os.path.join(scratch.data_dir, "orvanel.sqlite")
    start_ms = int(time.time() * 1000) - 60 * seeding.DAY_MS
    for n, size in enumerate(sizes):
        seed_thread(database, start_ms, size, start_ms + n)
    seeding.seed(database, start_ms, 2, SMALL, "Small", start_ms + 1000)
    return database


def traced_measure(program, script, steps, timeout=60):
    """Measures with the page's step log on; adds each step's total per run to `steps`."""
    program.eval(MAIN, TRACE_ON)
    total = measure(program, script, timeout)
    trace = json.loads(program.eval(MAIN, TRACE_READ))
    per_run = defaultdict(float)
    ends = {}
    for step in trace["steps"]:
        per_run[step["name"]] += step["end"] - step["start"]
        ends[step["name"]] = max(ends.get(step["name"], 0), step["end"] - trace["start"])
        if "parse" in step:
            per_run["parse of the turn page (re-parsed, %d bytes)" % step["bytes"]] += step["parse"]
    per_run["paint (mutation seen to second frame)"] = total - trace["seen"]
    per_run["click to mutation seen"] = trace["seen"]
    for name, value in per_run.items():
        steps[name]["took"].append(value)
        if name in ends:
            steps[name]["ends"].append(ends[name])
    return total


def print_breakdown(title, steps):
    print(title)
    order = sorted(steps.items(), key=lambda item: statistics.median(item[1]["ends"]) if item[1]["ends"] else 1e9)
    for name, values in order:
        ends = ("   ends at %7.1f ms" % statistics.median(values["ends"])) if values["ends"] else ""
        print("  %-52s %7.1f ms%s" % (name, statistics.median(values["took"]), ends))


def main():
    args = [a for a in sys.argv[1:] if a != "--breakdown"]
    breakdown = len(args) != len(sys.argv) - 1
    build = args[0] if args else "build"
    if len(args) > 1:
        os.makedirs(args[1], exist_ok=True)
        tempfile.tempdir = os.path.abspath(args[1])  # the scratch home goes there, not to /tmp
    os.environ.setdefault("ORV_E2E_BINARY", os.path.join(build, "tests", "e2e", "orvanel_e2e"))
    harness.BINARY = os.environ["ORV_E2E_BINARY"]
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    results = {}
    steps = defaultdict(lambda: defaultdict(lambda: {"took": [], "ends": []}))
    try:
        seeded_store(scratch, server, SIZES)
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready') && "
                               "!!document.querySelector('.thread-item[data-thread-id=\"%s\"]');" % thread_id(SIZES[-1]))

        def show_small_thread():
            # Each measurement starts from the same small page, not from a big one to tear down.
            program.eval(MAIN, "document.querySelector('.thread-item[data-thread-id=\"%s\"]').click(); return true;" % SMALL)
            program.wait_for(MAIN, "return !!document.querySelector('[data-turn-id^=\"turn_bench_small_\"]');")

        for _ in range(RUNS):
            for size in SIZES:
                show_small_thread()
                if breakdown:
                    results.setdefault(("open", size), []).append(
                        traced_measure(program, open_script(size), steps[("open", size)]))
                    if size in TOPS:
                        results.setdefault(("top", size), []).append(
                            traced_measure(program, top_script(size), steps[("top", size)], 120))
                else:
                    results.setdefault(("open", size), []).append(measure(program, open_script(size)))
                    if size in TOPS:
                        results.setdefault(("top", size), []).append(measure(program, top_script(size), 120))
                show_small_thread()
                if breakdown:
                    results.setdefault(("open 10", size), []).append(
                        traced_measure(program, whole_window_script(size), steps[("open 10", size)]))
                else:
                    results.setdefault(("open 10", size), []).append(measure(program, whole_window_script(size)))
                show_small_thread()
                results.setdefault(("bare open", size), []).append(measure(program, bare_script(size, {})))
                if size in TOPS:
                    results.setdefault(("bare top", size), []).append(measure(program, bare_script(size, {"start": 0})))
        program.stop()
    finally:
        server.close()
        scratch.cleanup()

    rows = [("click to first paint of the newest of %d turns" % size, ("open", size), ("bare open", size))
            for size in SIZES]
    rows += [("click to all 10 of the last turns painted, %d" % size, ("open 10", size), ("bare open", size))
             for size in SIZES]
    rows += [("jump to the top of %d turns to paint" % size, ("top", size), ("bare top", size)) for size in TOPS]
    for name, ours, bare in rows:
        a, b = statistics.median(results[ours]), statistics.median(results[bare])
        print("%-50s %8.1f ms   bare %8.1f ms   ratio %.2fx" % (name, a, b, a / b if b else float("nan")))
    if breakdown:
        for (kind, size), found in sorted(steps.items()):
            print_breakdown("%s of %d turns, median per step (the page's step log on):" % (kind, size), found)


if __name__ == "__main__":
    main()
