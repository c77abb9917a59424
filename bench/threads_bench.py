"""Thread list and sidebar search benchmark, run by hand under the test display:

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/threads_bench.py build

The real program over a store of 10,000 ChatGPT threads with 30 turns each (300,000 turns) and
a handful of Claude threads. In the workspace page itself it times:
- list render: a press on the ChatGPT tab (coming from Claude) to the 10,000-thread list laid
  out (its first 200 rows; the rest come as it is scrolled), beside a bare baseline that builds
  200 plain rows into the same list;
- sidebar search: the input event to the hits laid out, less the 220 ms typing pause, for a
  word in one turn and for a word in every turn, beside a bare `search_threads` call.
Medians of RUNS each."""
import json
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

MAIN = "workspace-shell"
RUNS = 7
THREADS = 10000
TURNS_EACH = 30
DEBOUNCE_MS = 220
ROWS_AT_ONCE = 200


def fill(db, now):
    threads, turns = [], []
    for t in range(THREADS):
        project = "Folder %d" % (t % 8) if t % 20 == 0 else None
        threads.append(("thread_%05d" % t, "chatgpt", "conv-%d" % t, "Thread %d about planning" % t,
                        now - t * 1000, "local" if t % 50 == 0 else "imported", project))
        for n in range(TURNS_EACH):
            word = " quasarine" if (t == 4321 and n == 3) else ""
            text = "Turn %d of thread %d: notes on the budget, the timeline and the plan%s." % (n, t, word)
            turns.append(("turn_%05d_%02d" % (t, n), "thread_%05d" % t, "user" if n % 2 == 0 else "assistant",
                          json.dumps({"text": text}), now - 10 ** 7 + n))
    for c in range(5):
        threads.append(("claude_%d" % c, "claude", "cl-%d" % c, "Claude %d" % c, now - c, "imported", None))
    db.executemany("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind,"
                   " project_name) VALUES (?, ?, ?, ?, ?, ?, ?)", threads)
    db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at,"
                   " sync_state) VALUES (?, ?, ?, '', ?, ?, 'provider_imported')", turns)


# Starts a measurement in the page and leaves its figure (ms) in window.__bench.
LIST_RENDER = """
  window.__bench = null;
  var list = document.getElementById('thread-list');
  var start = performance.now();
  var seen = new MutationObserver(function () {
    if (document.getElementById('thread-count').textContent !== '%d') return;
    seen.disconnect();
    void list.offsetHeight;
    requestAnimationFrame(function () { window.__bench = performance.now() - start; });
  });
  seen.observe(list, {childList: true});
  document.getElementById('service-chatgpt').click();
  return true;"""

BARE_LIST = """
  window.__bench = null;
  var list = document.getElementById('thread-list');
  var start = performance.now();
  var fragment = document.createDocumentFragment();
  for (var i = 0; i < %d; i++) {
    var row = document.createElement('button');
    row.className = 'thread-item';
    var title = document.createElement('span');
    title.className = 'thread-item-title';
    title.textContent = 'Thread ' + i + ' about planning';
    var meta = document.createElement('span');
    meta.className = 'thread-item-meta';
    meta.textContent = 'Dec 16, 12:13 AM';
    row.append(title, meta);
    fragment.appendChild(row);
  }
  list.replaceChildren(fragment);
  void list.offsetHeight;
  requestAnimationFrame(function () { window.__bench = performance.now() - start; });
  return true;"""

SIDEBAR_SEARCH = """
  window.__bench = null;
  var box = document.getElementById('thread-search-results');
  var input = document.getElementById('thread-search-all');
  if (document.getElementById('thread-search-inline').classList.contains('hidden')) {
    document.getElementById('thread-search-toggle').click();
  }
  var start = 0;
  var seen = new MutationObserver(function () {
    if (!box.querySelector('.thread-search-result, .thread-search-empty')) return;
    seen.disconnect();
    void box.offsetHeight;
    requestAnimationFrame(function () { window.__bench = performance.now() - start - %d; });
  });
  seen.observe(box, {childList: true});
  input.value = %s;
  start = performance.now();
  input.dispatchEvent(new Event('input', {bubbles: true}));
  return true;"""

BARE_SEARCH = """
  window.__bench = null;
  var start = performance.now();
  window.__ORVANEL__.core.invoke('search_threads', {query: %s, service: 'chatgpt'})
    .then(function () { window.__bench = performance.now() - start; });
  return true;"""


def measure(program, script, before=None):
    figures = []
    for _ in range(RUNS):
        if before:
            before()
        program.eval(MAIN, script)
        figures.append(program.wait_for(MAIN, "return window.__bench;", timeout=60))
    return statistics.median(figures)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    harness.BINARY = os.path.join(build, "tests", "e2e", "orvanel_e2e")
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    try:
        os.makedirs(scratch.data_dir, exist_ok=True)
        with open(os.path.join(scratch.data_dir, "preferences.json"), "w") as f:
            json.dump({"eula_accepted_version": "1.0"}, f)
        program = harness.Program(scratch, server)
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.stop()
        db = sqlite3.connect(os.path.join(scratch.data_dir, "orvanel.sqlite"))
        with db:
            fill(db, int(time.time() * 1000))
        db.close()

        program = harness.Program(scratch, server, timeout=120)
        program.wait_for(MAIN, "return document.getElementById('thread-count').textContent === '%d';" % THREADS,
                         timeout=60)

        def to_claude():
            program.eval(MAIN, "document.getElementById('service-claude').click(); return true;")
            program.wait_for(MAIN, "return document.getElementById('thread-count').textContent === '5' &&"
                                   " document.getElementById('thread-title').textContent === 'Claude 0';")
            time.sleep(0.3)

        listed = measure(program, LIST_RENDER % THREADS, to_claude)
        bare_list = measure(program, BARE_LIST % ROWS_AT_ONCE)
        program.eval(MAIN, "document.getElementById('service-chatgpt').click(); return true;")
        time.sleep(1)
        results = []
        for word in ("quasarine", "budget"):
            ours = measure(program, SIDEBAR_SEARCH % (DEBOUNCE_MS, json.dumps(word)),
                           lambda: program.eval(MAIN, "document.getElementById('thread-search-close').click(); return true;"))
            bare = measure(program, BARE_SEARCH % json.dumps(word))
            results.append((word, ours, bare))
        program.stop()
    finally:
        scratch.cleanup()
        server.close()

    print("%d threads, %d turns; medians of %d" % (THREADS, THREADS * TURNS_EACH, RUNS))
    print("  list render (tab press to laid out)   %8.1f ms   bare %d rows %8.1f ms   ratio %5.2fx"
          % (listed, ROWS_AT_ONCE, bare_list, listed / bare_list))
    for word, ours, bare in results:
        print("  sidebar search %-12s (typed to laid out, less %d ms) %8.1f ms   bare call %8.1f ms   ratio %5.2fx"
              % (repr(word), DEBOUNCE_MS, ours, bare, ours / bare))


if __name__ == "__main__":
    main()
