"""Thread list and sidebar search benchmark, run by hand under the test display:

    cmake -S . -B build -DORV_BUILD_TESTS=ON && cmake --build build -j
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/threads_bench.py build

The real program over a store of 10,000 ChatGPT threads with 30 turns each (300,000 turns of a
few hundred to a few thousand characters in mixed scripts) and a handful of Claude threads; the
searches are timed once the program has built its search index over them. In the workspace page itself it times:
- list render: a press on the ChatGPT tab (coming from Claude) to the 10,000-thread list laid
  out (its first 200 rows; the rest come as it is scrolled), beside a bare baseline that fetches
  the same list from the store and builds 200 plain rows of it into the same list;
- sidebar search: the input event to the hits laid out, less the 220 ms typing pause, for a
  word in one turn and for a word in every turn, beside a bare `search_threads` call.
Medians of RUNS each. With --list-only after the build folder, only the list is timed (no
wait for the search index)."""
import json
import os
import random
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


# Realistic turns: a few hundred to a few thousand characters in mixed scripts, put together
# from a pool of sentences so 300,000 of them are quick to make.
SENTENCES = (
    "We went over the budget line by line and moved two items to the next quarter.",
    "The migration plan keeps the old service running until the new one has carried a full week.",
    "Could you rewrite this paragraph so it reads less like a contract and more like a note?",
    "Бюджет на следующий квартал согласован, но сроки по второму этапу ещё обсуждаются.",
    "Проверь, пожалуйста, таблицу: в третьей строке итог не совпадает с суммой.",
    "预算已经确认，但是第二阶段的时间表还需要再讨论一下。",
    "请把这段代码改成异步的版本，并且加上错误处理。",
    "Ο προϋπολογισμός εγκρίθηκε, αλλά το χρονοδιάγραμμα χρειάζεται ακόμη συζήτηση.",
    "تمت الموافقة على الميزانية لكن الجدول الزمني للمرحلة الثانية ما زال قيد النقاش.",
    "予算は承認されましたが、第二段階のスケジュールはまだ調整中です。",
    "Here is a first draft: `for row in rows: total += row.amount` and then the totals per month.",
    "The timeline slips by a week if the review waits for the legal team.",
)


def turn_text(rng, t, n, word):
    target = int(rng.choice((200, 350, 500, 800, 1200, 2000, 3000)) * rng.uniform(0.8, 1.2))
    parts = ["Turn %d of thread %d, on the budget%s." % (n, t, word)]
    size = len(parts[0])
    while size < target:
        sentence = rng.choice(SENTENCES)
        parts.append(sentence)
        size += len(sentence) + 1
    return " ".join(parts)


def fill(db, now):
    rng = random.Random(7)
    threads, turns = [], []
    for t in range(THREADS):
        project = "Folder %d" % (t % 8) if t % 20 == 0 else None
        threads.append(("thread_%05d" % t, "chatgpt", "conv-%d" % t, "Thread %d about planning" % t,
                        now - t * 1000, "local" if t % 50 == 0 else "imported", project))
        for n in range(TURNS_EACH):
            word = " quasarine" if (t == 4321 and n == 3) else ""
            turns.append(("turn_%05d_%02d" % (t, n), "thread_%05d" % t, "user" if n % 2 == 0 else "assistant",
                          json.dumps({"text": turn_text(rng, t, n, word)}, ensure_ascii=False), now - 10 ** 7 + n))
    for c in range(5):
        threads.append(("claude_%d" % c, "claude", "cl-%d" % c, "Claude %d" % c, now - c, "imported", None))
    db.executemany("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind,"
                   " project_name) VALUES (?, ?, ?, ?, ?, ?, ?)", threads)
    db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at,"
                   " sync_state) VALUES (?, ?, ?, '', ?, ?, 'provider_imported')", turns)
    return sum(len(turn[3]) for turn in turns) / len(turns)


def wait_for_search_index(path, timeout=1800):
    """The program builds its search index over the new turns; the searches are timed once it is
    complete, as a user with an existing store meets them."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            row = db.execute("SELECT indexed_upto FROM turn_search_state WHERE id = 1").fetchone()
        except sqlite3.Error:
            row = None
        finally:
            db.close()
        if row and row[0] == 2 ** 63 - 1:
            return
        time.sleep(1)
    raise RuntimeError("the search index was not built in %d s" % timeout)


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

# The same fetch of the list from the store, then that many plain rows of its records.
BARE_LIST = """
  window.__bench = null;
  var list = document.getElementById('thread-list');
  var start = performance.now();
  window.__ORVANEL__.core.invoke('list_cached_threads', {}).then(function (threads) {
    var fragment = document.createDocumentFragment();
    for (var i = 0; i < %d && i < threads.length; i++) {
      var row = document.createElement('button');
      row.className = 'thread-item';
      var title = document.createElement('span');
      title.className = 'thread-item-title';
      title.textContent = threads[i].title;
      var meta = document.createElement('span');
      meta.className = 'thread-item-meta';
      meta.textContent = String(threads[i].last_updated);
      row.append(title, meta);
      fragment.appendChild(row);
    }
    list.replaceChildren(fragment);
    void list.offsetHeight;
    requestAnimationFrame(function () { window.__bench = performance.now() - start; });
  });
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
    args = [a for a in sys.argv[1:] if a != "--list-only"]
    list_only = "--list-only" in sys.argv[1:]
    build = args[0] if args else "build"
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
        store = os.path.join(scratch.data_dir, "orvanel.sqlite")
        db = sqlite3.connect(store)
        with db:
            mean_chars = fill(db, int(time.time() * 1000))
        db.close()

        program = harness.Program(scratch, server, timeout=120)
        program.wait_for(MAIN, "return document.getElementById('thread-count').textContent === '%d';" % THREADS,
                         timeout=120)
        if not list_only:
            wait_for_search_index(store)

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
        for word in () if list_only else ("quasarine", "budget"):
            ours = measure(program, SIDEBAR_SEARCH % (DEBOUNCE_MS, json.dumps(word)),
                           lambda: program.eval(MAIN, "document.getElementById('thread-search-close').click(); return true;"))
            bare = measure(program, BARE_SEARCH % json.dumps(word))
            results.append((word, ours, bare))
        program.stop()
    finally:
        scratch.cleanup()
        server.close()

    print("%d threads, %d turns of %.0f characters on average; medians of %d"
          % (THREADS, THREADS * TURNS_EACH, mean_chars, RUNS))
    print("  list render (tab press to laid out)   %8.1f ms   bare %d rows %8.1f ms   ratio %5.2fx"
          % (listed, ROWS_AT_ONCE, bare_list, listed / bare_list))
    for word, ours, bare in results:
        print("  sidebar search %-12s (typed to laid out, less %d ms) %8.1f ms   bare call %8.1f ms   ratio %5.2fx"
              % (repr(word), DEBOUNCE_MS, ours, bare, ours / bare))


if __name__ == "__main__":
    main()
