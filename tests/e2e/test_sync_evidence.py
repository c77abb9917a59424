"""Syncs of a ChatGPT conversation of generated pictures in the real program, with the answers
a real network gives: the picture download answered with a web page (a sign-in page, a
portal), a download that never answers, and a sync whose page lands on the sign-in page. No
stored picture is replaced, and every sync ends with a status of its own that names what
was not fetched or why nothing was read."""
import os
import threading
import unittest

import harness
import test_picture_sync as base
from picture_site import FOX, PictureSite
from test_import import MAIN

# What a portal or an expired session answers in place of the picture, with 200.
SIGN_IN_PAGE = (b"<!doctype html><html><head><title>Log in | ChatGPT</title></head><body><main>"
                b"<h1>Welcome back</h1><form action=\"/auth/login\" method=\"post\">"
                b"<input type=\"email\" name=\"username\" autocomplete=\"username\">"
                b"<button type=\"submit\">Continue</button></form></main></body></html>")


class SyncEvidenceTest(harness.ProgramTest):
    # "page": the pictures are answered with a web page; "hold": the second picture's download
    # answer is held until the test ends; "sign-in": the conversation's page sends the browser
    # to the sign-in page.
    mode = None
    gate = None

    @classmethod
    def setUpClass(cls):
        def more(handler, path, query):
            mode = cls.mode
            if mode == "page" and path == "/pixel.png":
                handler.answer(200, SIGN_IN_PAGE, "text/html; charset=utf-8")
                return True
            if mode == "hold" and path == "/backend-api/files/download/" + FOX.picture_file(2):
                cls.gate.wait(240)
                return False
            if mode == "sign-in" and path == "/c/" + FOX.id:
                handler.send_response(302)
                handler.send_header("Location", "/auth/login?next=%2Fc%2F" + FOX.id)
                handler.send_header("Content-Length", "0")
                handler.end_headers()
                return True
            if path == "/auth/login":
                handler.answer(200, SIGN_IN_PAGE, "text/html; charset=utf-8")
                return True
            return False
        cls.server = PictureSite(loads=False, more=more)

    def setUp(self):
        super().setUp()
        self.server.extra = 0
        self.server.fail_downloads = False
        type(self).mode = None
        type(self).gate = threading.Event()
        self.addCleanup(lambda: type(self).gate.set())

    stored = base.PictureSyncTest.stored
    sync = base.PictureSyncTest.sync
    check = base.PictureSyncTest.check
    start_ready = base.PictureSyncTest.start_ready
    first_sync = base.PictureSyncTest.first_sync

    def test_a_web_page_answered_for_a_picture_replaces_no_stored_picture(self):
        program = self.start_ready()
        pictures = self.first_sync(program)
        type(self).mode = "page"
        for extra in (0, 2):  # as it was, then grown at the provider
            self.server.extra = extra
            event = self.check(self.sync(program), extra, pictures)
            self.assertIn("2 of 2 pictures could not be fetched from ChatGPT", event["message"], event)
            self.assertIn("kept the stored pictures", event["message"], event)
        type(self).mode = None
        event = self.check(self.sync(program), 2, pictures)
        self.assertNotIn("could not be fetched", event["message"], event)

    def test_a_download_that_never_answers_holds_back_neither_the_import_nor_the_other_pictures(self):
        program = self.start_ready()
        pictures = self.first_sync(program)
        type(self).mode = "hold"
        self.server.extra = 2
        event = self.check(self.sync(program), 2, pictures)
        # The status came while the download was still held.
        self.assertFalse(type(self).gate.is_set())
        self.assertIn("1 of 2 pictures could not be fetched from ChatGPT", event["message"], event)

    def test_a_sync_whose_page_lands_on_the_sign_in_page_says_so(self):
        program = self.start_ready()
        self.first_sync(program)
        type(self).mode = "sign-in"
        before = len(program.eval(MAIN, "return window.__imports;"))
        program.eval(MAIN, harness.invoke_script("import_provider_thread",
                                                 {"service": "chatgpt", "remoteThreadId": FOX.id, "forceReload": True}))
        self.assertEqual(program.wait_for(MAIN, "return window.__r;"), {"ok": None})
        self.wait_until("the sync's own status", lambda: len(program.eval(MAIN, "return window.__imports;")) > before,
                        timeout=80)
        events = program.eval(MAIN, "return window.__imports;")[before:]
        self.assertEqual([(e["status"], e["reason"]) for e in events], [("failed", "provider_import_failed")], events)
        self.assertIn("asked to sign in", events[0]["message"])
        # The delayed kick comes to the sign-in page too, and stands down.
        log = os.path.join(self.scratch.data_dir, "bridge.log")

        def stood_down():
            with open(log, encoding="utf-8") as f:
                return "did not open it; already reported" in f.read()
        self.wait_until("the kick stood down", stood_down, timeout=80)
        self.assertEqual(len(program.eval(MAIN, "return window.__imports;")), before + 1)


if __name__ == "__main__":
    unittest.main()
