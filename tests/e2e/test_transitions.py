"""A session transition in the real program: a message typed into a thread past its turn
threshold files the old ChatGPT conversation into a new project through the fixture page, gives
the thread a fresh placeholder conversation and sends the stored turns along as a file."""
import base64
import json
import os
import sqlite3
import time
import unittest

import harness
from test_projects import CONV, GIZMO, ProviderApi

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
BOOTED = "return document.body.classList.contains('app-ready');"
THREAD_ID = "thread_e2e_transition"
TEXTS = [("user", "Plan the Zürich trip."), ("assistant", "Day one: the lake. Day two: the old town. Day three: rest."),
         ("user", "Add a museum.")]


def seed(database, now_ms):
    db = sqlite3.connect(database)
    try:
        db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind)"
                   " VALUES (?, 'chatgpt', ?, 'Trip planning', ?, 'imported')", (THREAD_ID, CONV, now_ms))
        db.executemany("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json,"
                       " artifact_type, artifact_source, created_at, has_images, has_artifacts, sync_state)"
                       " VALUES (?, ?, ?, NULL, ?, NULL, NULL, ?, 0, 0, 'provider_confirmed')",
                       [("turn_e2e_transition_%d" % i, THREAD_ID, role, json.dumps({"text": text}),
                         now_ms - 60000 + i * 1000) for i, (role, text) in enumerate(TEXTS)])
        db.commit()
    finally:
        db.close()


class TransitionTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ProviderApi()

    def call(self, program, command, args):
        program.eval(MAIN, harness.invoke_script(command, args))
        answer = program.wait_for(MAIN, "return window.__r;")
        self.assertNotIn("error", answer, answer)
        return answer["ok"]

    def query(self, sql, *params):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.scratch.data_dir, "orvanel.sqlite"),
                             uri=True, timeout=harness.scaled(10))
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def test_a_send_past_the_threshold_starts_a_new_session_with_the_stored_turns(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        self.call(program, "save_preference", {"key": "session_turn_threshold", "value": "3"})
        self.call(program, "save_preference", {"key": "localFirst:lastThread:chatgpt", "value": THREAD_ID})
        program.stop()
        seed(os.path.join(self.scratch.data_dir, "orvanel.sqlite"), int(time.time() * 1000))

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.querySelectorAll('#turn-list article.turn').length >= 3;", timeout=30)
        program.wait_for(CHATGPT, "return location.protocol.indexOf('http') === 0 && !!(window.__orvanel && typeof window.__orvanel.ensureProject === 'function');",
                         timeout=30)
        program.wait_for(MAIN, "return !document.getElementById('composer-input').disabled;", timeout=30)
        program.eval(MAIN, """
          var input = document.getElementById('composer-input');
          input.value = 'Carry on with day four';
          document.getElementById('composer-form').requestSubmit();
          return true;""")

        deadline = harness.deadline(60)
        while True:
            turns = self.query("SELECT content_raw_json FROM turns WHERE thread_id = ? AND role = 'user'"
                               " AND attempt_id IS NOT NULL", THREAD_ID)
            if turns:
                break
            self.assertLess(time.time(), deadline, "no user turn was stored")
            time.sleep(0.3)
        raw = json.loads(turns[0][0])
        self.assertEqual(raw["text"], "Carry on with day four")
        self.assertEqual([item["name"] for item in raw["attachments"]], ["recent_context.txt"])
        data_url = raw["attachments"][0]["dataUrl"]
        self.assertTrue(data_url.startswith("data:text/plain;base64,"))
        self.assertEqual(base64.b64decode(data_url.split(",", 1)[1]).decode("utf-8"), "\n\n".join(
            "[Turn %d] %s: %s" % (i + 1, "User" if role == "user" else "Assistant", text)
            for i, (role, text) in enumerate(TEXTS)))

        (remote, origin, workspace), = self.query(
            "SELECT remote_thread_id, origin_kind, workspace_id FROM threads WHERE id = ?", THREAD_ID)
        self.assertTrue(remote.startswith("local-chatgpt-"), remote)
        self.assertEqual((origin, workspace), ("local", GIZMO))
        self.assertEqual(self.query("SELECT remote_thread_id, position FROM thread_remote_chain WHERE thread_id = ?",
                                    THREAD_ID), [(CONV, 0)])
        self.assertIn(("PATCH", "/backend-api/conversation/" + CONV, {"gizmo_id": GIZMO}), self.server.requests)
        self.assertEqual(self.call(program, "get_preference", {"key": "session_baseline_" + THREAD_ID}), "3")
        self.assertEqual(self.call(program, "get_preference", {"key": "pending_assignment_" + THREAD_ID}), GIZMO)
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        deadline = harness.deadline(45)
        while True:
            with open(log, encoding="utf-8") as f:
                text = f.read()
            if "[triggerSessionTransition] complete — 1 attachments stashed" in text:
                break
            self.assertLess(time.time(), deadline, "no completion line in the debug log")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
