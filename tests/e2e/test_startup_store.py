"""What a start and a quit leave of the store for the next start: the day's copy, and the note
of a clean quit that a killed run never leaves."""
import os
import time
import unittest

import harness
from test_startup import TABLES, table_names, wait_until


class StartupStoreTest(harness.ProgramTest):
    def test_second_start_writes_todays_backup_slot(self):
        first = self.start()
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        wait_until(self, lambda: TABLES <= table_names(db), "the store was never opened")
        first.stop()
        # The first start made the store: it holds nothing of an earlier run to copy.
        self.assertNotIn("[backup] wrote", "".join(first.output))
        program = self.start()
        day = int(time.time() // 86400)
        slot = os.path.join(self.scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))
        # The copy is made beside the user's work at the lowest CPU and disk priority, so a busy
        # machine may hold it back for a while.
        try:
            wait_until(self, lambda: "[backup] wrote " + slot in "".join(program.output),
                       "no daily copy written", deadline_s=240)
        except AssertionError:
            # Enough to tell a copy never started, one still stuck, and a program that ended.
            backups = os.path.join(self.scratch.data_dir, "backups")
            print("".join(program.output)[-6000:])
            print("standard error:", "".join(program.errors)[-3000:])
            print("running:", program.alive(), "status:", program.proc.returncode)
            print("backups:", sorted(os.listdir(backups)) if os.path.isdir(backups) else None)
            raise
        self.assertTrue(os.path.exists(slot), os.listdir(self.scratch.data_dir))
        self.assertIn("[backup] wrote " + slot, "".join(program.output))

    def test_a_clean_quit_notes_the_store_for_the_next_start_and_a_kill_leaves_no_note(self):
        db = os.path.join(self.scratch.data_dir, "orvanel.sqlite")
        note = db + ".closed"
        log = os.path.join(self.scratch.data_dir, "bridge.log")

        def index_kept():
            with open(log, encoding="utf-8", errors="replace") as f:
                return "[search-index] search index complete" in f.read()

        first = self.start()
        # Nothing of the run is still writing when it ends: the index upkeep has finished.
        wait_until(self, lambda: os.path.exists(log) and index_kept(), "the search index was never kept")
        status = first.stop()
        self.assertTrue(os.path.exists(note), os.listdir(self.scratch.data_dir))
        self.assertEqual(status, 0)
        second = self.start()
        # Taken at the start, before anything of this run can write: a run killed leaves none.
        wait_until(self, lambda: not os.path.exists(note), "the note outlived the start")
        second.proc.kill()
        second.proc.wait()
        second.stop()
        self.assertFalse(os.path.exists(note), os.listdir(self.scratch.data_dir))


if __name__ == "__main__":
    unittest.main()
