"""A Claude send that failed keeps its message with its Retry through a sync of the grown
conversation, in the real program: the send stalls and fails, the conversation grows at Claude
(from another device) without that message, and the next sync brings the new exchanges while
the failed message stays, still offered again."""
import unittest

import harness
import provider_fixture
from send_driver import CLAUDE, MAIN, Sender
from test_import import LISTEN

CLAUDE_CONV = "7e0c2a54-93b1-4d6e-8f2a-1c9b3d5e7f60"


class ClaudeFailedSendSyncTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = provider_fixture.ProviderServer()

    def setUp(self):
        super().setUp()
        state = self.server.state
        with state.lock:
            state.received.clear()
            state.claude_conversations.clear()
        state.serve_conversations = False
        state.stall.clear()
        state.release.clear()
        self.addCleanup(state.release.set)

    def test_a_failed_message_stays_with_its_retry_through_a_sync_of_the_grown_conversation(self):
        # 60 s of the watchdog become 6 s.
        program = self.start(["--watchdog-per-mille=100"])
        s = Sender(program, self.scratch.data_dir)
        program.wait_for(CLAUDE, harness.LOADED)
        program.eval(MAIN, LISTEN)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "claude", "remoteThreadId": CLAUDE_CONV,
                                                            "title": "Plans"})["id"]
        self.server.state.stall.add("claude")
        hung = s.send(thread, "claude", "Which ferry goes to Cacilhas?")
        s.wait_status(hung, "stalled_before_accept", timeout=40)
        self.assertEqual(s.user_turn_state(hung), "provider_abandoned")
        user_turn = s.query("SELECT id FROM turns WHERE role = 'user' AND attempt_id = ?", hung)[0][0]
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": thread}), [user_turn])
        self.server.state.stall.clear()
        self.server.state.release.set()

        # Meanwhile the conversation grew at Claude, without the failed message.
        with self.server.state.lock:
            self.server.state.claude_conversations[CLAUDE_CONV] = [
                ("Plan a day in Lisbon", " Start at the Castelo, then Alfama.", "h-1", "a-1"),
                ("And the evening?", " Fado in the Bairro Alto.", "h-2", "a-2"),
            ]
        self.server.state.serve_conversations = True
        before = len(program.eval(MAIN, "return window.__imports;"))
        s.invoke("import_provider_thread", {"service": "claude", "remoteThreadId": CLAUDE_CONV, "forceReload": True})
        self.wait_until("the sync's status", lambda: len(program.eval(MAIN, "return window.__imports;")) > before,
                        timeout=60)
        event = program.eval(MAIN, "return window.__imports;")[before]
        self.assertEqual((event["status"], event["accepted"]), ("done", True), event)

        rows = s.query("SELECT role, json_extract(content_raw_json, '$.text'), sync_state FROM turns "
                       "WHERE thread_id = ? ORDER BY created_at, id", thread)
        self.assertEqual([tuple(r) for r in rows], [
            ("user", "Plan a day in Lisbon", "provider_confirmed"),
            ("assistant", "Start at the Castelo, then Alfama.", "provider_confirmed"),
            ("user", "And the evening?", "provider_confirmed"),
            ("assistant", "Fado in the Bairro Alto.", "provider_confirmed"),
            ("user", "Which ferry goes to Cacilhas?", "provider_abandoned"),
        ])
        self.assertEqual(s.invoke("list_failed_turn_ids", {"threadId": thread}), [user_turn])
        self.assertEqual(self.server.state.texts("claude"), ["Which ferry goes to Cacilhas?"])


if __name__ == "__main__":
    unittest.main()
