"""Syncing a ChatGPT conversation of generated pictures and text replies in the real program,
as the user does it (a forced import: the page reloads, and the resume and the delayed kick
read it as one import): run twice with nothing changed and once after the conversation grew,
each sync tells one status and every picture stays on its own reply; with the picture
downloads failing (404), nothing stored is lost. The page here does not load its conversation
itself, so the window's own silent auto-import stays out of these runs."""
import json
import os
import sqlite3
import threading
import unittest

import harness
from picture_site import FOX, PictureSite
from test_import import LISTEN, MAIN, CHATGPT

KEY = "__orvanelPendingImport"
# Every forced import the workspace asks for, its own and the test's.
COUNT_FORCED = """
  var core = window.__ORVANEL__.core, call = core.invoke;
  window.__forced = 0;
  core.invoke = function (command, args) {
    if (command === 'import_provider_thread' && args && args.forceReload) window.__forced += 1;
    return call.apply(this, arguments);
  };
  return true;"""
# The page has no import asked for and none running.
PAGE_QUIET = ("try { var r = window.__orvanelImportsRunning || {};"
              " return !sessionStorage.getItem('%s') && Object.keys(r).every(function (k) { return !r[k]; });"
              " } catch (e) { return false; }" % KEY)


class PictureSyncTest(harness.ProgramTest):
    # While set, the conversation's page is answered only once the test releases it: a
    # reload slower than the delayed kick.
    held = None

    @classmethod
    def setUpClass(cls):
        def hold(handler, path, query):
            gate = cls.held
            if gate is not None and path == "/c/" + FOX.id:
                gate.wait(300)
            return False
        cls.server = PictureSite(loads=False, more=hold)

    def setUp(self):
        super().setUp()
        self.server.extra = 0
        self.server.fail_downloads = False
        self.addCleanup(self.release)

    def release(self):
        gate, type(self).held = type(self).held, None
        if gate is not None:
            gate.set()

    def stored(self):
        """Role, text, node and picture list of each stored turn, and whether has_images agrees."""
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            rows = db.execute("SELECT t.role, t.content_raw_json, t.provider_node_id, t.has_images FROM turns t"
                              " JOIN threads h ON h.id = t.thread_id WHERE h.remote_thread_id = ?"
                              " ORDER BY t.created_at, t.id", (FOX.id,)).fetchall()
        finally:
            db.close()
        out = []
        for role, raw, node, has_images in rows:
            raw = json.loads(raw)
            out.append((role, raw["text"], node, tuple(raw["imageUrls"]), has_images == bool(raw["imageUrls"])))
        return out

    def sync(self, program, told=None):
        """One forced import, as opening the thread or Import Thread makes it, until it has
        ended: its import reported, and every forced import asked so far (the workspace asks
        for one of its own when the conversation first shows up) kicked, told and done in the
        page. The import statuses this sync brought."""
        before = len(program.eval(MAIN, "return window.__imports;"))
        program.eval(MAIN, harness.invoke_script("import_provider_thread",
                                                 {"service": "chatgpt", "remoteThreadId": FOX.id, "forceReload": True}))
        self.assertEqual(program.wait_for(MAIN, "return window.__r;"), {"ok": None})
        if told:
            told(before)
        count = lambda text: sum(text in line for line in list(program.output))

        def ended():
            events = program.eval(MAIN, "return window.__imports;")
            if len(events) == before:
                return "not reported"
            if len(events) != count("[provider-import] importing"):
                return "imports not yet reported"
            if count("delayed import kick evaluated") < program.eval(MAIN, "return window.__forced;"):
                return "a kick to come"
            return program.eval(CHATGPT, PAGE_QUIET) is True or "the page still imports"
        self.wait_until("the sync ended", ended, timeout=120)
        return program.eval(MAIN, "return window.__imports;")[before:]

    def check(self, events, extra, pictures):
        """One status, done, counting what is stored; the stored copy is the conversation with
        each picture on its own turn."""
        rows = self.stored()
        self.assertEqual([r[:3] for r in rows],
                         [(role, text, node) for (role, text, _), node in zip(FOX.shown_turns(extra), FOX.nodes(extra))],
                         events)
        self.assertEqual([len(r[3]) for r in rows], [int(has) for _, _, has in FOX.shown_turns(extra)])
        self.assertTrue(all(r[4] for r in rows), rows)
        self.assertEqual(tuple(r[3] for r in rows if r[3]), pictures)
        self.assertEqual([(e["status"], e["new_turn_count"]) for e in events], [("done", len(rows))], events)
        return events[0]

    def start_ready(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.eval(MAIN, LISTEN)
        program.eval(MAIN, COUNT_FORCED)
        program.wait_for(CHATGPT, harness.LOADED)
        return program

    def first_sync(self, program):
        events = self.sync(program)
        self.assertTrue(all(e["status"] == "done" for e in events), events)
        pictures = tuple(r[3] for r in self.stored() if r[3])
        self.assertEqual(len(pictures), 2)
        self.assertTrue(all(p[0].startswith("data:image/") for p in pictures))
        return pictures

    def test_pictures_stay_on_their_replies_across_syncs(self):
        program = self.start_ready()
        pictures = self.first_sync(program)
        for extra in (0, 0, 2):  # twice with nothing changed, then grown
            self.server.extra = extra
            self.check(self.sync(program), extra, pictures)

    def test_failed_picture_downloads_lose_nothing_stored(self):
        program = self.start_ready()
        pictures = self.first_sync(program)
        self.server.fail_downloads = True
        for extra in (0, 2):
            self.server.extra = extra
            event = self.check(self.sync(program), extra, pictures)
            self.assertIn("kept the stored pictures", event["message"], event)

    def test_a_kick_before_a_slow_reload_leaves_the_import_to_the_page_that_loads(self):
        # The user has the conversation open in the provider window. The sync's reload is slow:
        # the delayed kick comes to the page being replaced, whose requests fail; the page that
        # loads imports the grown conversation, and the sync tells that one status.
        program = self.start_ready()
        pictures = self.first_sync(program)
        program.navigate(CHATGPT, "/c/" + FOX.id)
        self.server.extra = 2
        kicks = sum("delayed import kick evaluated" in line for line in list(program.output))
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        type(self).held = threading.Event()

        def told(before):
            def kick_done():
                if sum("delayed import kick evaluated" in line for line in list(program.output)) <= kicks:
                    return "no kick yet"
                with open(log, encoding="utf-8") as f:
                    if "this page is being reloaded for the import of " + FOX.id in f.read():
                        return True
                return len(program.eval(MAIN, "return window.__imports;")) > before or "the kick still runs"
            try:
                self.wait_until("the kick came to the page being replaced", kick_done, timeout=120)
            finally:
                self.release()
        self.check(self.sync(program, told), 2, pictures)


if __name__ == "__main__":
    unittest.main()
