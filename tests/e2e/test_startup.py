"""The program starts on a fresh profile: database, windows, placement, close and reopen."""
import os
import sqlite3
import time
import unittest

import harness

TABLES = {"threads", "turns", "send_attempts", "sync_audits", "summaries", "memories",
          "memory_suggestion_dismissals", "thread_remote_chain", "artifact_archive"}


def wait_visible(test, program, label, visible, message):
    deadline = time.time() + 45
    while program.windows()[label]["visible"] != visible:
        test.assertLess(time.time(), deadline, message)
        time.sleep(0.1)


# The workspace shows before the store is opened beside it: what the store's check, daily copy
# and schema leave is waited for.
def wait_until(test, condition, message, deadline_s=60):
    deadline = time.time() + deadline_s
    while not condition():
        test.assertLess(time.time(), deadline, message)
        time.sleep(0.1)


# Read-only: a plain connect makes an empty file at the path, which the program's start then
# finds as a store an earlier run left (and copies for the day).
def table_names(db):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10) as conn:
            return {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    except sqlite3.Error:
        return set()


class StartupTest(harness.ProgramTest):
    def test_fresh_start_database_windows_and_placement(self):
        program = self.start()
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        wait_until(self, lambda: TABLES <= table_names(db), "the store was never opened")
        self.assertTrue(os.path.exists(db))
        self.assertEqual(os.stat(self.scratch.data_dir).st_mode & 0o777, 0o700)
        with sqlite3.connect(db) as conn:
            names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        self.assertTrue(TABLES <= names, names)

        windows = program.windows()
        self.assertEqual(set(windows), {"workspace-shell", "chatgpt-service-native", "claude-service-native"})
        self.assertEqual(windows["workspace-shell"]["title"], "Orvanel Local Workspace")
        self.assertEqual(windows["chatgpt-service-native"]["title"], "Orvanel Provider - ChatGPT")
        self.assertEqual(windows["claude-service-native"]["title"], "Orvanel Provider - Claude")
        self.assertTrue(windows["workspace-shell"]["visible"])
        self.assertFalse(windows["claude-service-native"]["visible"])

        # The ChatGPT window is parked behind the workspace, offset by (-18, +18), once the
        # window manager-less X server has applied the moves.
        deadline = time.time() + 45
        while True:
            windows = program.windows()
            main, chat = windows["workspace-shell"], windows["chatgpt-service-native"]
            want = [main["position"][0] - 18, main["position"][1] + 18]
            if chat["visible"] and chat["position"] == want and chat["inner_size"] == main["outer_size"]:
                break
            if time.time() > deadline:
                self.fail("ChatGPT window not parked: main %r chatgpt %r" % (main, chat))
            time.sleep(0.2)

        # The provider window loads its fixture page, not our files.
        program.wait_for("chatgpt-service-native",
                         "return document.getElementById('marker') && document.getElementById('marker').textContent")

        # The Claude sign-in page gets the passwordless guidance from its start-up script.
        program.wait_for("claude-service-native",
                         "return !!document.getElementById('ov-passwordless-guidance') && "
                         "document.getElementById('google').getAttribute('aria-disabled') === 'true';")

        # The web view shows the page's own colour until its first paint: wait for the page.
        program.wait_for("workspace-shell", "return document.readyState === 'complete' && "
                         "!!document.body && document.body.children.length > 0")
        deadline = time.time() + 30
        while True:
            path, colours = program.snapshot("workspace-shell", "startup-main.png")
            if colours > 8 or time.time() > deadline:
                break
            time.sleep(0.5)
        self.assertGreater(colours, 8, "main window snapshot looks blank: " + path)

    def test_the_provider_pages_load_after_the_workspace_page(self):
        program = self.start()
        # Until then each provider window answers the address it is to load.
        windows = program.windows()
        self.assertEqual(windows["chatgpt-service-native"]["url"], self.server.origin + "/chatgpt/")
        self.assertEqual(windows["claude-service-native"]["url"], self.server.origin + "/claude/")
        seen = ('E2E {"loaded":true}', "[chatgpt] page finished", "[claude] page finished")
        wait_until(self, lambda: all(any(line.startswith(f) for line in program.output) for f in seen),
                   "the workspace page or a provider page never loaded")
        lines = list(program.output)

        def first(prefix):
            return next(n for n, line in enumerate(lines) if line.startswith(prefix))
        loaded = first('E2E {"loaded":true}')
        for provider in ("[chatgpt] page started", "[claude] page started"):
            self.assertLess(loaded, first(provider), provider)

    def test_close_hides_and_second_launch_reopens(self):
        program = self.start()
        program.request("close", label="workspace-shell")
        wait_visible(self, program, "workspace-shell", False, "main window still visible after close")
        # Closing the ChatGPT window hides it too; the program lives on.
        program.request("close", label="chatgpt-service-native")
        wait_visible(self, program, "chatgpt-service-native", False, "ChatGPT window still visible after close")
        self.assertTrue(program.alive())
        self.assertIn("chatgpt-service-native", program.windows())

        second = harness.launch_second(self.scratch, self.server)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_visible(self, program, "workspace-shell", True, "second launch did not show the main window")

    def test_second_launch_shows_the_workspace_behind_a_visible_chatgpt_window(self):
        program = self.start()
        wait_visible(self, program, "chatgpt-service-native", True, "ChatGPT window never shown")
        program.request("close", label="workspace-shell")
        wait_visible(self, program, "workspace-shell", False, "main window still visible after close")
        self.assertTrue(program.windows()["chatgpt-service-native"]["visible"])

        second = harness.launch_second(self.scratch, self.server)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_visible(self, program, "workspace-shell", True, "second launch did not show the main window")
        self.assertTrue(program.alive())

    def test_second_start_writes_todays_backup_slot(self):
        first = self.start()
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        wait_until(self, lambda: TABLES <= table_names(db), "the store was never opened")
        first.stop()
        # The first start made the store: it holds nothing of an earlier run to copy.
        self.assertNotIn("[backup] wrote", "".join(first.output))
        program = self.start()
        day = int(time.time() // 86400)
        slot = os.path.join(self.scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))
        # The copy is made beside the user's work at the lowest CPU and disk priority, so a busy
        # machine may hold it back for a while.
        try:
            wait_until(self, lambda: "[backup] wrote " + slot in "".join(program.output),
                       "no daily copy written", deadline_s=240)
        except AssertionError:
            # Enough to tell a copy never started, one still stuck, and a program that ended.
            backups = os.path.join(self.scratch.data_dir, "backups")
            print("".join(program.output)[-6000:])
            print("standard error:", "".join(program.errors)[-3000:])
            print("running:", program.alive(), "status:", program.proc.returncode)
            print("backups:", sorted(os.listdir(backups)) if os.path.isdir(backups) else None)
            raise
        self.assertTrue(os.path.exists(slot), os.listdir(self.scratch.data_dir))
        self.assertIn("[backup] wrote " + slot, "".join(program.output))

    def test_a_clean_quit_notes_the_store_for_the_next_start_and_a_kill_leaves_no_note(self):
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        note = db + ".closed"
        log = os.path.join(self.scratch.data_dir, "bridge.log")

        def index_kept():
            with open(log, encoding="utf-8", errors="replace") as f:
                return "[search-index] search index complete" in f.read()

        first = self.start()
        # Nothing of the run is still writing when it ends: the index upkeep has finished.
        wait_until(self, lambda: os.path.exists(log) and index_kept(), "the search index was never kept")
        status = first.stop()
        self.assertTrue(os.path.exists(note), os.listdir(self.scratch.data_dir))
        self.assertEqual(status, 0)
        second = self.start()
        # Taken at the start, before anything of this run can write: a run killed leaves none.
        wait_until(self, lambda: not os.path.exists(note), "the note outlived the start")
        second.proc.kill()
        second.proc.wait()
        second.stop()
        self.assertFalse(os.path.exists(note), os.listdir(self.scratch.data_dir))

    def test_a_quit_while_the_search_index_builds_ends_cleanly_and_the_next_start_goes_on(self):
        from test_transcript import seed
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        first = self.start()
        first.wait_for("workspace-shell", "return document.readyState === 'complete';")
        first.stop()
        # Enough turns that the build is still under way when the quit comes.
        seed(db, 1_700_000_000_000, count=60000, thread_id="thread_e2e_index_quit")
        con = sqlite3.connect(db)
        try:
            con.execute("DROP TABLE turns_search")
            con.commit()
        finally:
            con.close()

        def since(offset):
            if not os.path.exists(log):
                return ""
            with open(log, encoding="utf-8", errors="replace") as f:
                return f.read()[offset:]

        before = len(since(0))

        def building():
            text = since(before)
            return "building the search index over" in text and "search index complete" not in text

        second = self.start()
        wait_until(self, building, "the index build never began")
        status = second.stop()
        # The build stopped at a chunk's end before the program went: no crash, no hot journal.
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(db + "-journal"), os.listdir(self.scratch.data_dir))
        self.assertTrue(os.path.exists(db + ".closed"), os.listdir(self.scratch.data_dir))
        after = len(since(0))
        third = self.start()
        wait_until(self, lambda: "going on with the search index" in since(after),
                   "the next start did not go on from the stopped build")
        wait_until(self, lambda: "search index complete" in since(after),
                   "the next start never finished the index", deadline_s=240)
        self.assertEqual(third.stop(), 0)

    def test_provider_cookies_survive_a_restart(self):
        program = self.start()
        label = "chatgpt-service-native"
        program.wait_for(label, "return document.readyState === 'complete' && location.pathname === '/chatgpt/';")
        program.eval(label, "document.cookie = 'session=kept; max-age=86400; path=/'; return true;")
        program.stop()
        program = self.start()
        program.wait_for(label, "return document.readyState === 'complete' && location.pathname === '/chatgpt/';")
        self.assertIn("session=kept", program.eval(label, "return document.cookie;"))


if __name__ == "__main__":
    unittest.main()
