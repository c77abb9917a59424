"""The program starts on a fresh profile: database, windows, placement, close and reopen."""
import os
import sqlite3
import time
import unittest

import harness

TABLES = {"threads", "turns", "send_attempts", "sync_audits", "summaries", "memories",
          "memory_suggestion_dismissals", "thread_remote_chain", "artifact_archive"}


def wait_visible(test, program, label, visible, message):
    deadline = harness.deadline(45)
    while program.windows()[label]["visible"] != visible:
        test.assertLess(time.time(), deadline, message)
        time.sleep(0.1)


# The workspace shows before the store is opened beside it: what the store's check, daily copy
# and schema leave is waited for.
def wait_until(test, condition, message, deadline_s=60):
    deadline = harness.deadline(deadline_s)
    while not condition():
        test.assertLess(time.time(), deadline, message)
        time.sleep(0.1)


# Read-only: a plain connect makes an empty file at the path, which the program's start then
# finds as a store an earlier run left (and copies for the day).
def table_names(db):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=harness.scaled(10)) as conn:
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

        # The ChatGPT window is parked wholly behind the workspace, frame and all, once the
        # window manager-less X server has applied the moves.
        deadline = harness.deadline(45)
        while True:
            windows = program.windows()
            main, chat = windows["workspace-shell"], windows["chatgpt-service-native"]
            (mx, my), (mw, mh) = main["position"], main["outer_size"]
            (cx, cy), (cw, ch) = chat["position"], chat["outer_size"]
            if chat["visible"] and mx <= cx and my <= cy and cx + cw <= mx + mw and cy + ch <= my + mh:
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
        deadline = harness.deadline(30)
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
