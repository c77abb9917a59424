"""Keeping threads in step from the workspace page, in the real program: the sidebar's refresh
lists the fixture ChatGPT conversations, and opening one that was only listed imports it through
the provider page and shows its turns. The fixture site answers the list and conversation
endpoints in the service's own shapes."""
import hashlib
import os
import shutil
import urllib.parse

import harness
from test_import import CONV, SHOWN, chatgpt_conversation, rendered_page
from test_index import chatgpt_item

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
LISTED = [dict(chatgpt_item(n), title="Listed %d" % n) for n in (1, 2)] + [{
    "id": CONV, "title": "Harbour day", "create_time": "2025-12-15T23:56:40.100000+00:00",
    "update_time": "2025-12-16T00:00:00.200000+00:00", "mapping": None, "current_node": None,
    "is_archived": False, "workspace_id": None}]
SHOTS = "/work/shots"


def local_id(service, remote):
    return "thread_" + hashlib.sha1(("%s:%s" % (service, remote)).encode()).hexdigest()


class SyncSite(harness.FixtureServer):
    """The fixture pages, the conversation list, and one conversation with its page."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                site.requests.append(self.path)
                if path == "/c/" + CONV:
                    return self.answer(200, rendered_page(SHOWN).encode(), "text/html; charset=utf-8")
                if path == "/api/auth/session":
                    return self.answer(200, {"user": {"id": "user-e2e"}, "accessToken": "e2e-token"})
                if path == "/backend-api/conversations":
                    return self.answer(200, {"items": LISTED, "total": len(LISTED), "limit": 28, "offset": 0,
                                              "has_missing_conversations": False})
                if path == "/backend-api/gizmos/snorlax/sidebar":
                    return self.answer(200, {"items": [], "cursor": None})
                if path == "/backend-api/conversation/" + CONV:
                    return self.answer(200, chatgpt_conversation())
                if path == "/backend-api/files/file-Harbour1/download":
                    return self.answer(200, {"status": "success", "download_url": site.origin + "/pixel.png"})
                if path.startswith("/api/") or path.startswith("/backend-api/"):
                    return self.answer(404, {"detail": "Not Found"})
                return super().do_GET()

        super().__init__(handler=Handler)

    def list_requests(self):
        return len([r for r in self.requests if r.startswith("/backend-api/conversations")])


ROW = "document.querySelector('.thread-item[data-thread-id=\"%s\"]')"
TURN_TEXTS = ("var l = Array.from(document.querySelectorAll('#turn-list article.turn'))"
              ".map(function (t) { return t.textContent; }); return l.length === %d ? l : null;")


class SyncTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = SyncSite()

    def start_ready(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")
        program.wait_for(CHATGPT, harness.LOADED)
        return program

    def test_refresh_lists_the_conversations_and_opening_one_imports_it(self):
        program = self.start_ready()
        before = self.server.list_requests()
        # Other reports (a late page load's "connected") may replace the status line before a
        # poll sees it, so every text it shows is kept.
        program.eval(MAIN, "var e = document.getElementById('provider-status-text'); window.__statusTexts = [];"
                           " new MutationObserver(function () { window.__statusTexts.push(e.textContent); })"
                           ".observe(e, {childList: true, characterData: true, subtree: true}); return true;")
        program.eval(MAIN, "document.getElementById('refresh-provider-threads').click(); return true;")
        try:
            status = program.wait_for(MAIN, "var l = window.__statusTexts.filter(function (t) {"
                                            " return /^Indexed \\d+ provider threads\\.$/.test(t); });"
                                            " return l.length ? l[l.length - 1] : null;", timeout=40)
        except AssertionError:
            self.fail("no index report; the status line showed %r" % program.eval(MAIN, "return window.__statusTexts;"))
        self.assertEqual(status, "Indexed %d provider threads." % len(LISTED))
        self.assertGreater(self.server.list_requests(), before, "the refresh asked the provider")
        self.assertEqual(program.eval(MAIN, "var b = document.getElementById('refresh-provider-threads');"
                                            " return [b.textContent, b.disabled];"),
                         ["Refresh ChatGPT Threads", False])
        titles = program.wait_for(MAIN, "var l = Array.from(document.querySelectorAll('.thread-item[data-thread-id]'))"
                                        ".map(function (r) { return r.querySelector('.thread-item-title').textContent; });"
                                        " return l.length >= 3 ? l : null;")
        self.assertEqual(sorted(titles), sorted(item["title"] for item in LISTED))

        # Opening the listed conversation syncs it: the provider page goes to it and the
        # import's outcome brings its turns into the open transcript.
        thread_id = local_id("chatgpt", CONV)
        program.eval(MAIN, ROW % thread_id + ".click(); return true;")
        program.wait_for(MAIN, "return (%s || {}).classList.contains('active');" % ROW % thread_id)
        program.wait_for(CHATGPT, "return location.pathname === '/c/%s';" % CONV, timeout=40)
        texts = program.wait_for(MAIN, TURN_TEXTS % len(SHOWN), timeout=90)
        for text, shown in zip(texts, SHOWN):
            self.assertIn(shown, text)
        self.assertEqual(program.eval(MAIN, "return document.getElementById('composer-input').disabled;"), False)
        badge = program.wait_for(MAIN, "var b = document.getElementById('composer-thread-state');"
                                       " return b.classList.contains('hidden') ? null : b.textContent;")
        self.assertEqual(badge, "%d turns synced" % len(SHOWN))
        self.assertEqual(program.eval(MAIN, "return document.getElementById('thread-title').textContent;"),
                         "Harbour day")

        path, colors = program.snapshot(MAIN, "sync-imported-thread.png")
        self.assertGreater(colors, 8)
        if os.path.isdir(os.path.dirname(SHOTS)):
            os.makedirs(SHOTS, exist_ok=True)
            shutil.copyfile(path, os.path.join(SHOTS, "sync.png"))


if __name__ == "__main__":
    import unittest
    unittest.main()
