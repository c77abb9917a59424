"""Listing the provider conversations in the real program: the workspace page asks for a
refresh, the listing script runs in the fixture ChatGPT or Claude page against fixture list
endpoints shaped like the services' own, and the conversations land in the store."""
import os
import sqlite3
import urllib.parse

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CLAUDE = "claude-service-native"
ORG = "b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30"
PAGE = 28  # the list's own page size when no limit is asked for
TOTAL = 35


def chatgpt_item(n):
    day = 1 + n % 27
    return {"id": "0e2e1000-0000-4000-8000-%012d" % n, "title": "Chat %d" % n if n % 9 else None,
            "create_time": "2025-10-%02dT08:00:00.000000+00:00" % day,
            "update_time": "2025-11-%02dT09:30:00.123456+00:00" % day, "mapping": None,
            "current_node": None, "is_archived": False, "workspace_id": None}


class ListApi(harness.FixtureServer):
    """The fixture pages plus the two services' list endpoints on one 127.0.0.1 origin."""

    def __init__(self):
        self.requests = []
        api = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(parts.query))
                path = parts.path
                if not (path.startswith("/api/") or path.startswith("/backend-api/")):
                    return super().do_GET()
                api.requests.append(self.path)
                org = "/api/organizations/" + ORG
                if path == "/api/auth/session":
                    self.answer(200, {"user": {"id": "u"}, "accessToken": "e2e-token", "expires": "2030-01-01"})
                elif path == "/backend-api/conversations":
                    limit = int(query.get("limit", PAGE))
                    offset = int(query.get("offset", 0))
                    if limit > 50:  # as the service answers a large limit
                        return self.answer(422, {"detail": "limit too large"})
                    items = [chatgpt_item(n) for n in range(offset, min(offset + limit, TOTAL))]
                    self.answer(200, {"items": items, "total": TOTAL, "limit": limit, "offset": offset,
                                       "has_missing_conversations": False})
                elif path == "/backend-api/gizmos/snorlax/sidebar":
                    self.answer(200, {"items": [{"gizmo": {
                        "gizmo": {"id": "g-p-e2e", "display": {"name": "Research"}}, "gizmo_type": "snorlax",
                        "conversations": {"items": [
                            {"id": "0e2e2000-0000-4000-8000-000000000001", "title": "In the project",
                             "update_time": "2025-11-05T10:00:00Z"},
                            dict(chatgpt_item(1), title="Chat 1 seen in the project")]}}}],
                        "cursor": None})
                elif path == "/api/organizations":
                    self.answer(200, [{"id": 1, "uuid": "0d3c5b7a-0000-4000-8000-00000000aaaa", "capabilities": []},
                                       {"id": 2, "uuid": ORG, "capabilities": ["chat"]}])
                elif path == org + "/projects":
                    self.answer(200, [{"uuid": "proj-1", "name": "Claude project"}])
                elif path == org + "/chat_conversations" and query.get("limit") == "200":
                    self.answer(200, [
                        {"uuid": "7e0c2a54-0000-4000-8000-000000000001", "name": "Plan",
                         "updated_at": "2025-11-02T10:04:00.100000Z", "project_uuid": "proj-1"},
                        {"uuid": "7e0c2a54-0000-4000-8000-000000000002", "name": "",
                         "created_at": "2025-10-02T10:00:00Z", "updated_at": None, "project_uuid": None},
                        {"name": "no id"}])
                else:
                    self.answer(404, {"detail": "Not Found"})

        super().__init__(handler=Handler)


LISTEN = """
  window.__index = [];
  window.__ORVANEL__.event.listen('provider-index-status', function (e) { window.__index.push(e.payload); });
  return true;"""


# The first "done" report of a service (a page load may list the conversations by itself too).
DONE = """return window.__index.filter(function (p) {
  return p.service === '%s' && p.status === 'done'; })[0] || null;"""


class IndexTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ListApi()

    def rows(self, service):
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            return db.execute("SELECT remote_thread_id, title, project_name, origin_kind FROM threads "
                              "WHERE service = ? ORDER BY remote_thread_id", (service,)).fetchall()
        finally:
            db.close()

    def refresh(self, program, service):
        program.eval(MAIN, harness.invoke_script("refresh_provider_threads", {"service": service}))
        return program.wait_for(MAIN, "return window.__r;")

    def test_refresh_lists_the_provider_conversations_into_the_store(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core && window.__ORVANEL__.event);")
        program.eval(MAIN, LISTEN)
        program.wait_for(CHATGPT, harness.LOADED)
        program.wait_for(CLAUDE, harness.LOADED)

        self.assertEqual(self.refresh(program, "chatgpt"), {"ok": None})
        done = program.wait_for(MAIN, DONE % "chatgpt", timeout=40)
        # The first page the service gives (the large limits refused) and the project's own.
        self.assertEqual(done, {"count": PAGE + 1, "message": "Indexed %d provider threads." % (PAGE + 1),
                                "service": "chatgpt", "status": "done"})
        rows = self.rows("chatgpt")
        self.assertEqual(len(rows), PAGE + 1)
        by_id = {r[0]: r for r in rows}
        self.assertEqual(by_id[chatgpt_item(1)["id"]][1:], ("Chat 1", None, "remote_available"))
        self.assertEqual(by_id[chatgpt_item(9)["id"]][1], "Untitled ChatGPT thread")
        self.assertEqual(by_id["0e2e2000-0000-4000-8000-000000000001"][1:],
                         ("In the project", "Research", "remote_available"))
        # Each run (the refresh, and the page load's own) asks the three paths in order.
        # Runs may overlap, so their requests interleave: the k-th request of each path must come
        # after the k-th request of the path before it, and every run must reach the last path.
        paths = ["/backend-api/conversations?offset=0&limit=100&order=updated",
                 "/backend-api/conversations?offset=0&limit=100", "/backend-api/conversations"]

        def listed():
            lists = [r for r in self.server.requests if r.startswith("/backend-api/conversations")]
            return lists, [[i for i, r in enumerate(lists) if r == p] for p in paths]

        # The run that told its end may not be the last: another may still be on its way, so
        # the requests are read once every run begun has asked its last path.
        self.wait_until("every listing run reaching its last path",
                        lambda: len({len(p) for p in listed()[1]}) == 1 or listed()[0])
        lists, places = listed()
        self.assertGreaterEqual(len(places[0]), 1, lists)
        self.assertEqual({len(p) for p in places}, {len(places[0])}, lists)
        for earlier, later in zip(places, places[1:]):
            self.assertTrue(all(a < b for a, b in zip(earlier, later)), lists)
        self.assertEqual(len(lists), 3 * len(places[0]), lists)

        program.eval(MAIN, "window.__index = []; return true;")
        self.assertEqual(self.refresh(program, "claude"), {"ok": None})
        done = program.wait_for(MAIN, DONE % "claude", timeout=40)
        self.assertEqual(done["count"], 2)
        self.assertEqual(self.rows("claude"), [
            ("7e0c2a54-0000-4000-8000-000000000001", "Plan", "Claude project", "remote_available"),
            ("7e0c2a54-0000-4000-8000-000000000002", "Untitled Claude chat", None, "remote_available")])

        # A window away from its provider is sent home and the workspace is told to wait.
        # (another host name of this machine: not the Claude host)
        away = self.server.origin.replace("127.0.0.1", "localhost") + "/claude/"
        program.navigate(CLAUDE, away)
        answer = self.refresh(program, "claude")
        self.assertEqual(answer, {"error": "Claude provider window is opening. Log in, then refresh threads again."})
