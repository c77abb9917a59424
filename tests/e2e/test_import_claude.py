"""Importing Claude conversations: kept and extended by later imports, a picture alone is a
turn of its own, and hidden reasoning stays out of the stored text."""
import json
import unittest

import harness
from test_import import CLAUDE, CLAUDE_CONV, CLAUDE_TEXTS, ImportCase, claude_upload_tree


class ClaudeImportTest(ImportCase):
    def test_a_claude_conversation_is_imported_kept_and_extended(self):
        program = self.start_ready()
        program.wait_for(CLAUDE, harness.LOADED)
        self.assertEqual(self.call(program, "import_provider_thread",
                                   {"service": "claude", "remoteThreadId": CLAUDE_CONV}), {"ok": None})
        first = self.wait_import(program, 1)
        self.assertEqual(first["status"], "done", first)
        self.assertEqual(self.texts("claude", CLAUDE_CONV), CLAUDE_TEXTS)
        rows = self.stored("claude", CLAUDE_CONV)

        self.call(program, "import_provider_thread", {"service": "claude", "remoteThreadId": CLAUDE_CONV})
        second = self.wait_import(program, 2)
        self.assertEqual(second["status"], "done", second)
        self.assertEqual(self.stored("claude", CLAUDE_CONV), rows)

        self.server.extra = 2
        self.call(program, "import_provider_thread", {"service": "claude", "remoteThreadId": CLAUDE_CONV})
        self.wait_import(program, 3)
        self.assertEqual(self.texts("claude", CLAUDE_CONV), CLAUDE_TEXTS + ["Added turn 1", "Added turn 2"])

    def test_a_claude_picture_alone_is_a_turn_and_hidden_reasoning_stays_out(self):
        program = self.start_ready()
        program.wait_for(CLAUDE, harness.LOADED)
        self.server.claude_tree = claude_upload_tree
        self.assertEqual(self.call(program, "import_provider_thread",
                                   {"service": "claude", "remoteThreadId": CLAUDE_CONV}), {"ok": None})
        event = self.wait_import(program, 1)
        self.assertEqual((event["status"], event["new_turn_count"]), ("done", 4), event)
        rows = self.stored("claude", CLAUDE_CONV)
        self.assertEqual([(r[0], json.loads(r[1])["text"], r[2]) for r in rows], [
            ("user", "", 1), ("assistant", CLAUDE_TEXTS[1], 0),
            ("user", CLAUDE_TEXTS[2], 0), ("assistant", CLAUDE_TEXTS[3], 0)])
        self.assertTrue(json.loads(rows[0][1])["imageUrls"][0].startswith("data:image/png;base64,"))


if __name__ == "__main__":
    unittest.main()
