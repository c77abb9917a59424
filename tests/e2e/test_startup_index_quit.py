"""A quit while the search index is still being built ends cleanly, and the next start goes on
with the build where it stopped."""
import os
import sqlite3
import unittest

import harness
from test_startup import wait_until


class IndexQuitTest(harness.ProgramTest):
    def test_a_quit_while_the_search_index_builds_ends_cleanly_and_the_next_start_goes_on(self):
        from test_transcript import seed
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        first = self.start()
        first.wait_for("workspace-shell", "return document.readyState === 'complete';")
        first.stop()
        # Enough turns that the build is still under way when the quit comes.
        seed(db, 1_700_000_000_000, count=60000, thread_id="thread_e2e_index_quit")
        con = sqlite3.connect(db)
        try:
            con.execute("DROP TABLE turns_search")
            con.commit()
        finally:
            con.close()

        def since(offset):
            if not os.path.exists(log):
                return ""
            with open(log, encoding="utf-8", errors="replace") as f:
                return f.read()[offset:]

        before = len(since(0))

        def building():
            text = since(before)
            return "building the search index over" in text and "search index complete" not in text

        second = self.start()
        wait_until(self, building, "the index build never began")
        status = second.stop()
        # The build stopped at a chunk's end before the program went: no crash, no hot journal.
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(db + "-journal"), os.listdir(self.scratch.data_dir))
        self.assertTrue(os.path.exists(db + ".closed"), os.listdir(self.scratch.data_dir))
        after = len(since(0))
        third = self.start()
        wait_until(self, lambda: "going on with the search index" in since(after),
                   "the next start did not go on from the stopped build")
        wait_until(self, lambda: "search index complete" in since(after),
                   "the next start never finished the index", deadline_s=240)
        self.assertEqual(third.stop(), 0)


if __name__ == "__main__":
    unittest.main()
