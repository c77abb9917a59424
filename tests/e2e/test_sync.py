"""Keeping threads in step from the workspace page, in the real program: the sidebar's refresh
lists the fixture ChatGPT conversations, and opening one that was only listed imports it through
the provider page and shows its turns. The fixture site answers the list and conversation
endpoints in the service's own shapes."""
import hashlib
import json
import os
import shutil
import sqlite3
import urllib.parse

import harness
from picture_site import LIGHTHOUSE, PictureSite
from test_import import CONV, SHOWN, chatgpt_conversation, posted_once, rendered_page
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
        # The start lists the empty store's provider by itself; the button is the user's once that
        # listing has ended and shown its threads (a click on a disabled button does nothing).
        program.wait_for(MAIN, "var b = document.getElementById('refresh-provider-threads');"
                               " return !!b && !b.disabled && document.querySelectorAll('.thread-item[data-thread-id]').length >= 3;")
        before = self.server.list_requests()
        # Pressed, the button is disabled at once; every text the line is given after the press is
        # kept, each as it was written (another report may replace it before a poll sees it).
        pressed = program.eval(MAIN, "var b = document.getElementById('refresh-provider-threads'); b.click();"
                                     " var e = document.getElementById('provider-status-text'); window.__statusTexts = [];"
                                     " new MutationObserver(function (records) { records.forEach(function (r) {"
                                     " if (r.type === 'characterData') window.__statusTexts.push(r.target.data);"
                                     " r.addedNodes.forEach(function (n) { window.__statusTexts.push(n.textContent); }); }); })"
                                     ".observe(e, {childList: true, characterData: true, subtree: true}); return b.disabled;")
        self.assertTrue(pressed, "the refresh began")
        try:
            status = program.wait_for(MAIN, "var l = window.__statusTexts.filter(function (t) {"
                                            " return /^Indexed \\d+ provider threads\\.$/.test(t); });"
                                            " return l.length ? l[l.length - 1] : null;", timeout=40)
        except AssertionError:
            self.fail("no index report; the status line showed %r; the program said %r" % (
                program.eval(MAIN, "return window.__statusTexts;"),
                [l for l in program.output if "index" in l or "navigat" in l or "import" in l][-30:]))
        self.assertEqual(status, "Indexed %d provider threads." % len(LISTED))
        self.assertGreater(self.server.list_requests(), before, "the refresh asked the provider; the line showed %r; "
                           "the site was asked %r; the program said %r" % (
                               program.eval(MAIN, "return window.__statusTexts;"), self.server.requests,
                               [l for l in program.output if "index" in l][-12:]))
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


# Every import status the workspace is told of, silent ones too, and every length the open
# transcript took.
WATCH = """
  window.__imports = [];
  window.__ORVANEL__.event.listen('provider-import-status', function (e) { window.__imports.push(e.payload); });
  window.__shown = [];
  var list = document.getElementById('turn-list');
  var badge = document.getElementById('composer-thread-state');
  var look = function () {
    var turns = list.querySelectorAll('article.turn');
    var last = turns.length ? turns[turns.length - 1].textContent : null;
    var seen = [badge.classList.contains('hidden') ? null : badge.textContent, last];
    var before = window.__shown[window.__shown.length - 1];
    if (!before || before[0] !== seen[0] || before[1] !== seen[1]) window.__shown.push(seen);
  };
  new MutationObserver(look).observe(list, {childList: true, subtree: true, characterData: true});
  new MutationObserver(look).observe(badge, {childList: true, subtree: true, characterData: true, attributes: true});
  return true;"""

class PictureSyncTest(harness.ProgramTest):
    """Syncs of a conversation of generated pictures and text replies, as the user makes them:
    opening it from the list, then the Sync Thread button with nothing changed, twice, and
    once after the conversation grew."""

    @classmethod
    def setUpClass(cls):
        cls.server = PictureSite(listed=(LIGHTHOUSE,))

    def setUp(self):
        super().setUp()
        self.server.extra = 0
        self.server.fail_downloads = False

    def wait_sync(self, program, n):
        """Until the n-th sync has ended: its import status and its second road's word that
        the conversation was already posted. Answers the statuses so far."""
        self.wait_until("sync %d reported" % n,
                        lambda: len(program.eval(MAIN, "return window.__imports;")) >= n, timeout=120)
        try:
            self.wait_until("sync %d ended" % n, lambda: posted_once(self.scratch.data_dir, LIGHTHOUSE.id) >= n, timeout=120)
        except AssertionError:
            self.fail("sync %d did not end as one import: %r" % (n, [
                (s["status"], s.get("message"), s["silent"]) for s in program.eval(MAIN, "return window.__imports;")]))
        return program.eval(MAIN, "return window.__imports;")

    def pictures(self, thread_id, extra):
        """The stored pictures, each checked to stand on its own turn alone."""
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            rows = db.execute("SELECT role, json_extract(content_raw_json, '$.text'), provider_node_id, has_images,"
                              " json_extract(content_raw_json, '$.imageUrls') FROM turns WHERE thread_id = ?"
                              " ORDER BY created_at, id", (thread_id,)).fetchall()
        finally:
            db.close()
        shown = [(role, text, node) for (role, text, _), node in
                 zip(LIGHTHOUSE.shown_turns(extra), LIGHTHOUSE.nodes(extra))]
        self.assertEqual([r[:3] for r in rows], shown)
        images = [json.loads(r[4]) for r in rows]
        self.assertEqual([len(i) for i in images], [int(has) for _, _, has in LIGHTHOUSE.shown_turns(extra)], rows)
        self.assertEqual([r[3] for r in rows], [int(bool(i)) for i in images])
        return [i for i in images if i]

    def test_each_sync_is_one_import_and_the_transcript_never_shrinks(self):
        program = SyncTest.start_ready(self)
        program.eval(MAIN, WATCH)
        program.eval(MAIN, "document.getElementById('refresh-provider-threads').click(); return true;")
        thread_id = local_id("chatgpt", LIGHTHOUSE.id)
        program.wait_for(MAIN, "return !!%s;" % ROW % thread_id, timeout=60)
        program.eval(MAIN, ROW % thread_id + ".click(); return true;")
        shown = LIGHTHOUSE.shown_turns()
        statuses = self.wait_sync(program, 1)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length === %d;"
                         % len(shown), timeout=60)
        self.assertEqual([s["status"] for s in statuses], ["done"], statuses)
        self.assertEqual(statuses[0]["new_turn_count"], len(shown))
        pictures = self.pictures(thread_id, 0)
        self.assertTrue(all(p[0].startswith("data:image/") for p in pictures), pictures)

        sync = program.eval(MAIN, "var b = document.getElementById('header-import-thread');"
                                  " return b.classList.contains('hidden') ? null : b.textContent;")
        self.assertEqual(sync, "Sync Thread")
        program.wait_for(MAIN, "var b = document.getElementById('composer-thread-state');"
                               " return b.textContent === '%d turns synced';" % len(shown))
        program.eval(MAIN, "window.__shown = []; return true;")
        for n, extra in ((2, 0), (3, 0), (4, 2)):
            self.server.extra = extra
            program.wait_for(MAIN, "var b = document.getElementById('header-import-thread');"
                                   " return !b.disabled && b.textContent === 'Sync Thread';", timeout=60)
            program.eval(MAIN, "document.getElementById('header-import-thread').click(); return true;")
            statuses = self.wait_sync(program, n)
            self.assertEqual(len(statuses), n, [(s["status"], s.get("message"), s["silent"]) for s in statuses])
            last = statuses[-1]
            self.assertEqual((last["status"], last["accepted"]), ("done", True), last)
            self.assertEqual(last["new_turn_count"], len(LIGHTHOUSE.shown_turns(extra)), last)
            # Every picture still on its own turn, the same pictures.
            self.assertEqual(self.pictures(thread_id, extra), pictures)
        grown = LIGHTHOUSE.shown_turns(2)
        program.wait_for(MAIN, "var b = document.getElementById('composer-thread-state');"
                               " return b.textContent === '%d turns synced';" % len(grown), timeout=60)
        # What the user saw at the bottom of the transcript and on its badge: the conversation
        # as it was, then as it grew; never a shorter one on the way.
        shown_states = program.eval(MAIN, "return window.__shown;")
        counts = [int(badge.split()[0]) for badge, _ in shown_states if badge]
        self.assertTrue(all(c in (len(shown), len(grown)) for c in counts), shown_states)
        bottoms = [bottom for _, bottom in shown_states if bottom]
        self.assertTrue(all(shown[-1][1] in b or grown[-1][1] in b for b in bottoms), bottoms)
        self.assertIn(grown[-1][1], bottoms[-1])
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            rows = db.execute("SELECT t.role, json_extract(t.content_raw_json, '$.text') FROM turns t"
                              " WHERE t.thread_id = ? ORDER BY t.created_at, t.id", (thread_id,)).fetchall()
        finally:
            db.close()
        self.assertEqual(rows, [(role, text) for role, text, _ in grown])

if __name__ == "__main__":
    import unittest
    unittest.main()
