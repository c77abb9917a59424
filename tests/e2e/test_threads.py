"""The thread list and the sidebar search in the real program, over a store filled before the
start: thousands of threads list and switch tabs, and a word in one stored turn is found and
opened at its match."""
import json
import os
import sqlite3
import time

import harness

MAIN = "workspace-shell"
BOOTED = "return document.body.classList.contains('app-ready');"
DAY_MS = 24 * 60 * 60 * 1000


def prepare_store(test, fill):
    """Runs the program once so that it makes its store, then fills the store while it is
    stopped. The terms are taken as accepted, so the workspace shows at once."""
    os.makedirs(test.scratch.data_dir, exist_ok=True)
    with open(os.path.join(test.scratch.data_dir, "preferences.json"), "w") as f:
        json.dump({"eula_accepted_version": "1.0"}, f)
    program = harness.Program(test.scratch, test.server)
    try:
        program.wait_for(MAIN, BOOTED)
    finally:
        program.stop()
    db = sqlite3.connect(os.path.join(test.scratch.data_dir, "orvanel.sqlite"))
    try:
        with db:
            fill(db)
    finally:
        db.close()


def add_thread(db, thread_id, service, title, updated, origin="imported", project=None, hidden=0):
    db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind,"
               " project_name, user_hidden) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               (thread_id, service, "local-%s-%s" % (service, thread_id) if origin == "local" else "conv-" + thread_id,
                title, updated, origin, project, hidden))


def add_turn(db, turn_id, thread_id, role, text, created):
    db.execute("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, created_at,"
               " sync_state) VALUES (?, ?, ?, '', ?, ?, 'provider_imported')",
               (turn_id, thread_id, role, json.dumps({"text": text}, sort_keys=True), created))


def preference(test, key):
    try:
        with open(os.path.join(test.scratch.data_dir, "preferences.json")) as f:
            return json.load(f).get(key)
    except (OSError, ValueError):
        return None


class ThreadListTest(harness.ProgramTest):
    def test_two_thousand_threads_list_and_switch_tabs(self):
        now = int(time.time() * 1000)

        def fill(db):
            for i in range(2000):
                project = "Folder %d" % (i % 4) if i % 10 == 0 else None
                origin = "local" if i % 25 == 0 else "imported"
                add_thread(db, "gpt_%04d" % i, "chatgpt", "ChatGPT thread %d <b>as text</b>" % i,
                           now - i * 60000, origin, project, 1 if i % 500 == 7 else 0)
            for i in range(3):
                add_thread(db, "claude_%d" % i, "claude", "Claude thread %d" % i, now - i * DAY_MS)
            add_turn(db, "turn_first", "gpt_0001", "user", "The newest plain thread", now)

        prepare_store(self, fill)
        program = self.start()
        program.wait_for(MAIN, BOOTED)
        listed = program.wait_for(MAIN, """
          var list = document.getElementById('thread-list');
          if (document.getElementById('thread-title').textContent.indexOf('ChatGPT thread 0') !== 0) return null;
          var folders = Array.prototype.map.call(list.querySelectorAll('.thread-folder-count'),
            function (c) { return Number(c.textContent); });
          return {count: document.getElementById('thread-count').textContent,
                  rows: list.querySelectorAll('.thread-item[data-thread-id]').length,
                  inFolders: folders.reduce(function (a, b) { return a + b; }, 0),
                  labels: Array.prototype.map.call(list.querySelectorAll('.thread-section-label'),
                    function (l) { return l.textContent; }),
                  markup: list.querySelectorAll('b').length,
                  title: document.getElementById('thread-title').textContent};""")
        self.assertEqual(listed["count"], "1996")
        self.assertEqual(listed["markup"], 0, "titles are text, never markup")
        self.assertEqual(listed["title"], "ChatGPT thread 0 <b>as text</b>")
        self.assertLess(listed["rows"], 1996, "a long list starts with its first rows")
        path, colours = program.snapshot(MAIN, "threads-chatgpt-2000.png")
        self.assertGreater(colours, 8, "thread list snapshot looks blank: " + path)
        # Scrolling down brings every listed thread by, the hidden-threads toggle last; collapsed
        # folders hold their threads. Only the rows near the view are in the page, and the view
        # never shows the stand-in for the rows out of it.
        complete = program.eval(MAIN, """
          var list = document.getElementById('thread-list');
          var seen = {}, count = 0, folderRows = 0, most = 0, folders = {}, uncovered = [], active = {}, labels = [];
          for (var y = 0; y < 1e6; y += 300) {
            list.scrollTop = y;
            list.dispatchEvent(new Event('scroll'));
            var rows = list.querySelectorAll('.thread-item[data-thread-id]');
            most = Math.max(most, rows.length);
            rows.forEach(function (r) {
              if (seen[r.dataset.threadId]) return;
              seen[r.dataset.threadId] = 1;
              count += 1;
              if (r.closest('.thread-folder')) folderRows += 1;
            });
            list.querySelectorAll('.thread-section-label').forEach(function (l) {
              if (labels.indexOf(l.textContent) < 0) labels.push(l.textContent); });
            list.querySelectorAll('.thread-item.active').forEach(function (r) { active[r.dataset.threadId] = 1; });
            list.querySelectorAll('.thread-folder-header').forEach(function (h) {
              folders[h.querySelector('.thread-folder-name').textContent] = Number(h.querySelector('.thread-folder-count').textContent); });
            var box = list.getBoundingClientRect();
            [0.1, 0.5, 0.9].forEach(function (f) {
              var hit = document.elementFromPoint(box.left + 40, box.top + box.height * f);
              if (hit && hit.classList.contains('thread-list-spacer')) uncovered.push(list.scrollTop);
            });
            if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
          }
          var inFolders = 0;
          for (var k in folders) inFolders += folders[k];
          return {rows: count, folderRows: folderRows, most: most, inFolders: inFolders, uncovered: uncovered, active: Object.keys(active), labels: labels,
                  last: list.lastElementChild.textContent};""")
        self.assertEqual(complete["labels"], ["Active", "Projects", "ChatGPT Threads"])
        self.assertEqual(complete["active"], ["gpt_0000"], "the open thread's row is marked where it is shown")
        self.assertEqual(complete["inFolders"], 200)
        self.assertEqual(complete["rows"] - complete["folderRows"] + complete["inFolders"], 1996)
        self.assertEqual(complete["last"], "Show hidden (4)")
        self.assertLess(complete["most"], 100, "only the rows near the view are in the page")
        self.assertEqual(complete["uncovered"], [], "the view always shows rows")
        program.eval(MAIN, "document.getElementById('thread-list').scrollTop = 0; return true;")

        # The Claude tab: its own threads, and the tab is remembered. Revealing the provider
        # window may fail in this build; the list must work all the same.
        program.eval(MAIN, "document.getElementById('service-claude').click(); return true;")
        claude = program.wait_for(MAIN, """
          var rows = document.querySelectorAll('#thread-list .thread-item[data-thread-id]');
          var opened = document.getElementById('thread-title').textContent.indexOf('Claude') === 0;
          return document.getElementById('thread-count').textContent === '3' && opened ? {
            rows: Array.prototype.map.call(rows, function (r) { return r.dataset.threadId; }),
            label: document.querySelector('#thread-list .thread-section-label').textContent,
            title: document.getElementById('thread-title').textContent,
            pill: document.getElementById('service-claude').classList.contains('active')} : null;""")
        self.assertEqual(claude, {"rows": ["claude_0", "claude_1", "claude_2"], "label": "Claude Threads",
                                  "title": "Claude thread 0", "pill": True})
        deadline = harness.deadline(45)
        while preference(self, "localFirst:lastService") != "claude":
            self.assertLess(time.time(), deadline, "the tab was not remembered")
            time.sleep(0.1)
        path, colours = program.snapshot(MAIN, "threads-claude-tab.png")
        self.assertGreater(colours, 8, "Claude tab snapshot looks blank: " + path)

        program.eval(MAIN, "document.getElementById('service-chatgpt').click(); return true;")
        program.wait_for(MAIN, "return document.getElementById('thread-count').textContent === '1996' &&"
                               " document.getElementById('thread-title').textContent.indexOf('ChatGPT thread 0') === 0;")
        # Its row is brought into view first: only rows near the view are in the page.
        program.eval(MAIN, """
          var list = document.getElementById('thread-list');
          var row = function () { return document.querySelector('[data-thread-id="gpt_0001"]'); };
          for (var y = 0; !row() && y < 1e6; y += 300) {
            list.scrollTop = y;
            list.dispatchEvent(new Event('scroll'));
          }
          row().click();
          return true;""")
        opened = program.wait_for(MAIN, """
          var t = document.getElementById('turn-list').textContent;
          return t.indexOf('The newest plain thread') >= 0 ? {
            title: document.getElementById('thread-title').textContent,
            active: document.querySelector('.thread-item.active').dataset.threadId} : null;""")
        self.assertEqual(opened, {"title": "ChatGPT thread 1 <b>as text</b>", "active": "gpt_0001"})
        self.assertTrue(program.alive())


class SidebarSearchTest(harness.ProgramTest):
    def test_a_word_in_a_turn_is_found_and_opened_at_its_match(self):
        now = int(time.time() * 1000)

        def fill(db):
            for t in range(60):
                thread_id = "thread_%02d" % t
                add_thread(db, thread_id, "chatgpt", "Planning notes %d" % t, now - t * 60000)
                for n in range(30):
                    text = "Turn %d of thread %d talks about budgets and timelines." % (n, t)
                    if t == 17 and n == 3:
                        text = "Early on we settled the Zephyrine <script>alert(1)</script> question."
                    add_turn(db, "turn_%02d_%02d" % (t, n), thread_id, "user" if n % 2 == 0 else "assistant",
                             text, now - DAY_MS + n * 1000)

        prepare_store(self, fill)
        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Planning notes 0';")
        program.eval(MAIN, """
          document.getElementById('thread-search-toggle').click();
          var input = document.getElementById('thread-search-all');
          input.value = 'zephyrine';
          input.dispatchEvent(new Event('input', {bubbles: true}));
          return true;""")
        hit = program.wait_for(MAIN, """
          var results = document.querySelectorAll('#thread-search-results .thread-search-result');
          if (!results.length) return null;
          var r = results[0];
          return {n: results.length,
                  title: r.querySelector('.thread-search-result-title').textContent,
                  snippet: r.querySelector('.thread-search-result-snippet').textContent,
                  strong: Array.prototype.map.call(r.querySelectorAll('strong'), function (s) { return s.textContent; }),
                  scripts: document.querySelectorAll('#thread-search-results script').length,
                  count: r.querySelector('.thread-search-result-count').textContent};""")
        self.assertEqual(hit["n"], 1)
        self.assertEqual(hit["title"], "Planning notes 17")
        self.assertIn("Zephyrine <script>alert(1)</script> question", hit["snippet"])
        self.assertEqual(hit["strong"], ["Zephyrine"])
        self.assertEqual(hit["scripts"], 0)
        self.assertEqual(hit["count"], "1 match")
        path, colours = program.snapshot(MAIN, "search-results.png")
        self.assertGreater(colours, 8, "search results snapshot looks blank: " + path)

        program.eval(MAIN, "document.querySelector('.thread-search-result').click(); return true;")
        at_match = program.wait_for(MAIN, """
          var mark = document.querySelector('#turn-list mark.ov-search-mark');
          if (!mark || document.getElementById('thread-search-count').textContent !== '1/1') return null;
          var box = document.getElementById('thread-scroll').getBoundingClientRect();
          var m = mark.getBoundingClientRect();
          return {title: document.getElementById('thread-title').textContent,
                  query: document.getElementById('thread-search-input').value,
                  mark: mark.textContent,
                  turn: mark.closest('[data-turn-id]').getAttribute('data-turn-id'),
                  inView: m.top >= box.top && m.bottom <= box.bottom,
                  sidebarClosed: document.getElementById('thread-search-inline').classList.contains('hidden')};""")
        self.assertEqual(at_match, {"title": "Planning notes 17", "query": "zephyrine", "mark": "Zephyrine",
                                    "turn": "turn_17_03", "inView": True, "sidebarClosed": True})
        path, colours = program.snapshot(MAIN, "search-opened-at-match.png")
        self.assertGreater(colours, 8, "opened-at-match snapshot looks blank: " + path)


if __name__ == "__main__":
    import unittest
    unittest.main()
