"""Sidebar search typed key by key on a kept store, run by hand under the test display:

    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
        python3 bench/search_typing_bench.py build STORE WORD [WORD ...]

STORE is an orvanel.sqlite (for example one that core/bench/local_data_bench made and kept);
it is copied into a scratch profile, so it is never changed. The program checks or builds its
search index over the copy first; the words are timed once it is complete. The sidebar asks
from two characters on, so a one-character word (例) is timed through the command only. For
each word:
- typed: the word typed into the sidebar search at 2.5 keys a second, each key an input event,
  and the time from the last key to the hits laid out, less the 220 ms typing pause;
- bare: the same word through a bare `search_threads` call from the page (median of RUNS);
- main loop: while the word is typed and searched, the native main loop is pinged and asked
  about its windows in turn every few milliseconds; the longest answers are the longest holds
  (the ping's is the loop's own, the windows' also waits for the X server), beside the longest
  answers while nothing is typed for as long again after each run (as many requests).
"""
import json
import os
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from threads_bench import wait_for_search_index  # noqa: E402

MAIN = "workspace-shell"
RUNS = 5
DEBOUNCE_MS = 220
KEY_GAP_MS = 400

# Types the word a key at a time and leaves {ms: last key to the final hits laid out, rows} in
# window.__bench. The box is drawn only for the newest search, so the first drawing after the
# last key's pause is the word's own.
TYPE_WORD = """
  window.__bench = null;
  var box = document.getElementById('thread-search-results');
  var input = document.getElementById('thread-search-all');
  if (document.getElementById('thread-search-inline').classList.contains('hidden')) {
    document.getElementById('thread-search-toggle').click();
  }
  input.value = '';
  var word = %s, lastKey = 0;
  var seen = new MutationObserver(function () {
    if (!lastKey || performance.now() < lastKey + %d) return;
    if (!box.querySelector('.thread-search-result, .thread-search-empty')) return;
    seen.disconnect();
    void box.offsetHeight;
    requestAnimationFrame(function () {
      window.__bench = {ms: performance.now() - lastKey - %d,
                        rows: box.querySelectorAll('.thread-search-result').length};
    });
  });
  seen.observe(box, {childList: true});
  var chars = Array.from(word);
  chars.forEach(function (c, i) {
    setTimeout(function () {
      input.value += c;
      input.dispatchEvent(new Event('input', {bubbles: true}));
      if (i === chars.length - 1) lastKey = performance.now();
    }, i * %d);
  });
  return true;"""

BARE_SEARCH = """
  window.__bench = null;
  var start = performance.now();
  window.__ORVANEL__.core.invoke('search_threads', {query: %s, service: 'chatgpt'})
    .then(function (hits) { window.__bench = {ms: performance.now() - start, rows: hits.length}; });
  return true;"""


class MainLoopWatch:
    """Asks the native main loop, one request after the other, and keeps the longest answer: of
    a ping, which the loop answers at once, and of a question about its windows, which also
    waits for the X server."""

    def __init__(self, program):
        self.program = program
        self.longest = 0.0
        self.longest_ping = 0.0
        self.running = True
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while self.running:
            # Timed inside the lock: waiting for the page's own request is not the loop's hold.
            with self.lock:
                start = time.perf_counter()
                self.program.request("ping")
                self.longest_ping = max(self.longest_ping, (time.perf_counter() - start) * 1000)
            time.sleep(0.005)
            with self.lock:
                start = time.perf_counter()
                self.program.request("windows")
                self.longest = max(self.longest, (time.perf_counter() - start) * 1000)
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


PAGE_STATE = """
  var box = document.getElementById('thread-search-results');
  return {field: document.getElementById('thread-search-all').value, results: box.children.length,
          shown: !box.classList.contains('hidden'), text: box.textContent.slice(0, 200)};"""


def run_script(program, watch, script, timeout=120):
    # The watch and the page's own requests share the control channel: one at a time.
    with watch.lock:
        program.eval(MAIN, script)
    deadline = time.time() + timeout
    while time.time() < deadline:
        with watch.lock:
            value = program.request("eval", label=MAIN, js="return window.__bench;")
        if isinstance(value, dict) and value.get("ok") and value.get("value"):
            return value["value"]
        time.sleep(0.05)
    with watch.lock:
        state = program.request("eval", label=MAIN, js=PAGE_STATE)
    raise RuntimeError("no figure in %d s (the page: %r; the program's last lines: %s)"
                       % (timeout, state, "".join(program.output[-20:])))


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    build, store, words = sys.argv[1], sys.argv[2], sys.argv[3:]
    harness.BINARY = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    rows = []
    try:
        os.makedirs(scratch.data_dir, exist_ok=True)
        with open(os.path.join(scratch.data_dir, "preferences.json"), "w") as f:
            json.dump({"eula_accepted_version": "1.0"}, f)
        copy = os.path.join(scratch.data_dir, "orvanel.sqlite")
        shutil.copyfile(store, copy)
        program = harness.Program(scratch, server, timeout=300)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');", timeout=300)
        wait_for_search_index(copy, timeout=3600)
        program.eval(MAIN, "document.getElementById('service-chatgpt').click(); return true;")
        time.sleep(2)
        with MainLoopWatch(program) as idle:
            time.sleep(3)
        for word in words:
            typed, holds, quiet = [], [], []
            print("typing %r" % word, file=sys.stderr, flush=True)
            for _ in range(RUNS):
                program.eval(MAIN, "document.getElementById('thread-search-close').click(); return true;")
                time.sleep(0.5)
                began = time.perf_counter()
                with MainLoopWatch(program) as watch:
                    typed.append(run_script(program, watch, TYPE_WORD % (json.dumps(word), DEBOUNCE_MS, DEBOUNCE_MS,
                                                                          KEY_GAP_MS)))
                holds.append((watch.longest, watch.longest_ping))
                # The baseline: as long again with nothing typed, so both longest answers come
                # from as many requests.
                with MainLoopWatch(program) as idle_watch:
                    time.sleep(time.perf_counter() - began)
                quiet.append((idle_watch.longest, idle_watch.longest_ping))
            with MainLoopWatch(program) as watch:
                bare = [run_script(program, watch, BARE_SEARCH % json.dumps(word)) for _ in range(RUNS)]
            rows.append((word, statistics.median(t["ms"] for t in typed), typed[-1]["rows"],
                         statistics.median(b["ms"] for b in bare), bare[-1]["rows"],
                         max(h[0] for h in holds), max(q[0] for q in quiet),
                         max(h[1] for h in holds), max(q[1] for q in quiet)))
        program.stop()
    finally:
        scratch.cleanup()
        server.close()
    print("store %s; medians of %d; load %s" % (store, RUNS, open("/proc/loadavg").read().split()[:3]))
    print("  main loop idle: longest answer %.1f ms (ping %.1f ms)" % (idle.longest, idle.longest_ping))
    for word, typed_ms, typed_rows, bare_ms, bare_rows, hold, quiet, hold_ping, quiet_ping in rows:
        print("  %-14s typed: last key to %d rows %8.1f ms (less %d ms)   bare call %8.1f ms (%d rows)   "
              "ratio %5.2fx   longest main-loop answer while typing %6.1f ms, as long with nothing typed %6.1f ms; "
              "ping %6.1f / %6.1f ms"
              % (repr(word), typed_rows, typed_ms, DEBOUNCE_MS, bare_ms, bare_rows, typed_ms / max(bare_ms, 0.01),
                 hold, quiet, hold_ping, quiet_ping))


if __name__ == "__main__":
    main()
