"""Assigning threads to provider projects in the real program: the workspace page starts the
assignment, the script runs in the fixture ChatGPT or Claude page against the fixture web
endpoints, stores the project through the commands, and the answer event reaches the workspace
page."""
import json
import os
import sqlite3
import time
import urllib.parse

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CLAUDE = "claude-service-native"
CONV = "0e2e0000-aaaa-4bbb-8ccc-000000000031"
CLAUDE_CONV = "7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60"
ORG = "b1f6a9d4-2c3e-4f70-9a1b-5e8d7c6b4a30"
PROJECT_UUID = "019a3c5e-7b21-7d4e-9f10-2a6b8c0d4e1f"
GIZMO = "g-p-68f1e2e000000000000000000031"
# Quotes, a backslash, a line break and letters outside ASCII.
TITLE = 'Q3 "Roadmap" \\ Zürich\n東京'
SIDEBAR = "/backend-api/gizmos/snorlax/sidebar"


class ProviderApi(harness.FixtureServer):
    """The fixture pages plus the ChatGPT and Claude web endpoints the project scripts call, on
    one 127.0.0.1 origin (the program tells the providers apart by path)."""

    def __init__(self):
        self.requests = []
        api = self

        class Handler(harness.QuietHandler):
            def _answer(self, status, value):
                body = b"" if value is None else json.dumps(value).encode()
                self.send_response(status)
                if value is not None:
                    self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _route(self, method):
                parts = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                path = parts.path
                if not (path.startswith("/api/") or path.startswith("/backend-api/")):
                    return False
                api.requests.append((method, self.path, body))
                org = "/api/organizations/" + ORG
                if method == "GET" and path == "/api/auth/session":
                    self.answer(200, {"user": {"id": "user-e2e"}, "expires": "2030-01-01T00:00:00Z",
                                       "accessToken": "e2e-token"})
                elif method == "GET" and path == "/backend-api/conversation/" + CONV:
                    self.answer(200, {"title": "  " + TITLE + " ", "conversation_id": CONV,
                                       "create_time": 1765843100.5, "update_time": None,
                                       "current_node": None, "mapping": None})
                elif method == "GET" and path == SIDEBAR:
                    self.answer(200, {"items": [], "cursor": None})
                elif method == "POST" and path == "/backend-api/projects":
                    self.answer(200, {"resource": {"gizmo": {"id": GIZMO, "display": {"name": body["name"]}}}})
                elif method == "PATCH" and path == "/backend-api/conversation/" + CONV:
                    self.answer(200, {"success": True})
                elif method == "GET" and path == "/api/organizations":
                    self.answer(200, [{"id": 1, "uuid": "0d3c5b7a-0000-4000-8000-00000000aaaa", "capabilities": []},
                                       {"id": 2, "uuid": ORG, "capabilities": ["chat"]}])
                elif method == "POST" and path == org + "/projects":
                    self.answer(201, {"uuid": PROJECT_UUID, "name": body["name"], "is_private": True})
                elif method == "POST" and path == org + "/chat_conversations/move_many":
                    self.answer(200, {"moved": body["conversation_uuids"], "failed": []})
                elif method == "POST" and path == org + "/projects/" + PROJECT_UUID + "/sync":
                    self.answer(204, None)
                else:
                    self.answer(404, {"detail": "Not Found"})
                return True

            def do_GET(self):
                if not self._route("GET"):
                    super().do_GET()

            def do_POST(self):
                self._route("POST") or self.answer(404, {"detail": "Not Found"})

            def do_PATCH(self):
                self._route("PATCH") or self.answer(404, {"detail": "Not Found"})

        super().__init__(handler=Handler)


LISTEN = """
  window.__assigned = [];
  window.__ORVANEL__.event.listen('workspace-assignment-done', function (e) {
    window.__assigned.push(e.payload);
  });
  return true;"""


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class ProjectsTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ProviderApi()

    def setUp(self):
        super().setUp()
        self.server.requests.clear()

    def call(self, program, command, args):
        program.eval(MAIN, harness.invoke_script(command, args))
        answer = program.wait_for(MAIN, "return window.__r;")
        self.assertNotIn("error", answer, answer)
        return answer["ok"]

    def stored(self, thread_id):
        db = sqlite3.connect(os.path.join(self.scratch.data_dir, "orvanel.sqlite"))
        try:
            return db.execute("SELECT workspace_id, workspace_name, workspace_origin FROM threads WHERE id = ?",
                              (thread_id,)).fetchone()
        finally:
            db.close()

    def start_ready(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core"
                               " && window.__ORVANEL__.event);")
        program.eval(MAIN, LISTEN)
        return program

    def test_a_chatgpt_thread_goes_into_a_new_project_named_after_its_conversation(self):
        program = self.start_ready()
        program.wait_for(CHATGPT, "return location.protocol.indexOf('http') === 0 && !!(window.__orvanel && typeof window.__orvanel.ensureProject === 'function');")
        thread = self.call(program, "upsert_cached_thread_metadata",
                           {"service": "chatgpt", "remoteThreadId": CONV, "title": "Local title"})
        self.assertIsNone(self.call(program, "run_workspace_assignment", {
            "workspaceName": "Local title", "conversationId": CONV, "threadId": thread["id"],
            "adoptProjectName": None}))

        event = program.wait_for(MAIN, "return window.__assigned.length ? window.__assigned[0] : null;", timeout=30)
        self.assertEqual(event, {"native_title": TITLE, "success": True, "thread_id": thread["id"],
                                 "workspace_id": GIZMO})
        self.assertEqual(self.stored(thread["id"]), (GIZMO, TITLE, "created"))
        self.assertEqual(self.call(program, "get_workspace_id", {"threadId": thread["id"]}), GIZMO)
        moves = [r for r in self.server.requests if r[0] in ("POST", "PATCH")]
        self.assertEqual(moves, [("POST", "/backend-api/projects", {"name": TITLE, "instructions": ""}),
                                 ("PATCH", "/backend-api/conversation/" + CONV, {"gizmo_id": GIZMO})])
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        deadline = harness.deadline(45)
        while "[workspace-assign] done" not in read(log):
            self.assertLess(time.time(), deadline, "no assignment line in the debug log")
            time.sleep(0.2)
        self.assertNotIn("e2e-token", read(log))

        # A conversation the provider does not know: the move is refused, nothing is stored and
        # the workspace hears the failure.
        other = self.call(program, "upsert_cached_thread_metadata",
                          {"service": "chatgpt", "remoteThreadId": "0e2e-unknown", "title": "Other"})
        self.call(program, "run_workspace_assignment", {
            "workspaceName": "Other", "conversationId": "0e2e-unknown", "threadId": other["id"]})
        event = program.wait_for(MAIN, "return window.__assigned.length > 1 ? window.__assigned[1] : null;",
                                 timeout=30)
        self.assertEqual(event, {"native_title": None, "success": False, "thread_id": other["id"],
                                 "workspace_id": ""})
        self.assertEqual(self.stored(other["id"]), (None, None, None))
        self.assertIn("[workspace-assign] ERROR: assignConversationToProject failed: 404", read(log))

    def test_a_claude_thread_goes_into_a_new_private_project(self):
        program = self.start_ready()
        program.wait_for(CLAUDE, "return document.readyState === 'complete' && !!document.getElementById('google');")
        thread = self.call(program, "upsert_cached_thread_metadata",
                           {"service": "claude", "remoteThreadId": CLAUDE_CONV, "title": "Local title"})
        self.assertIsNone(self.call(program, "run_claude_session_assignment", {
            "workspaceName": TITLE, "conversationId": CLAUDE_CONV, "threadId": thread["id"],
            "existingProjectUuid": None}))

        event = program.wait_for(MAIN, "return window.__assigned.length ? window.__assigned[0] : null;", timeout=30)
        self.assertEqual(event, {"native_title": TITLE, "success": True, "thread_id": thread["id"],
                                 "workspace_id": PROJECT_UUID})
        self.assertEqual(self.stored(thread["id"]), (PROJECT_UUID, None, None))
        org = "/api/organizations/" + ORG
        self.assertEqual([r for r in self.server.requests if r[0] == "POST"], [
            ("POST", org + "/projects", {"name": TITLE, "description": "", "is_private": True}),
            ("POST", org + "/chat_conversations/move_many",
             {"conversation_uuids": [CLAUDE_CONV], "project_uuid": PROJECT_UUID}),
            ("POST", org + "/projects/" + PROJECT_UUID + "/sync", {"projectUuid": PROJECT_UUID}),
        ])
