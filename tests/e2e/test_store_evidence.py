"""The store by evidence, on the real program: damage a clean end's note cannot vouch against is
told at the first read that meets it and takes no more writes; every refusal of a start is on
screen before the program ends; a quit during the day's copy leaves the copy to the next start."""
import fcntl
import os
import re
import shutil
import sqlite3
import subprocess
import time

import harness

DAMAGED = ("The local database is damaged (SQLite: database disk image is malformed), so this was not stored "
           "and nothing more is written to it.")
PAGE_UP = "return !!(window.__ORVANEL_INTERNALS__ && window.__ORVANEL_INTERNALS__.invoke);"


def db_path(scratch):
    return os.path.join(scratch.data_dir, "orvanel.sqlite")


def todays_slot(scratch):
    day = int(time.time() // 86400)
    return os.path.join(scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))


def dialogs_of(env, pid):
    """The viewable message windows ("Orvanel") of the process on the test display."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    found = []
    for wid in re.findall(r'^\s*(0x[0-9a-f]+) "Orvanel": ', tree, re.M):
        owner = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=env, capture_output=True, text=True).stdout
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
        if owner.strip().endswith("= %d" % pid) and "IsViewable" in info:
            found.append(wid)
    return found


def tear_turns_keeping_stamp(db):
    """Overwrites the turns' root page in place, the file's size and modification time kept: a
    page gone bad at rest, which the clean end's note still names."""
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'turns'").fetchone()[0]
        page = conn.execute("PRAGMA page_size").fetchone()[0]
    before = os.stat(db)
    with open(db, "r+b") as f:
        f.seek((root - 1) * page)
        f.write(b"\xa5" * page)
    os.utime(db, ns=(before.st_atime_ns, before.st_mtime_ns))


class StoreEvidenceTest(harness.ProgramTest):
    def clean_run(self):
        """A start whose store passes its check, ended cleanly: the end's note written."""
        program = self.start()
        program.wait_for("workspace-shell", PAGE_UP, timeout=120)
        # A write: answered once the store's check has passed (reads may be answered before it).
        answer = program.invoke("workspace-shell", "create_local_thread", {"service": "chatgpt", "title": "First"},
                                timeout=300)
        self.assertIn("ok", answer)
        self.assertEqual(program.stop(), 0)
        self.assertTrue(os.path.exists(db_path(self.scratch) + ".closed"))

    def tables(self):
        try:
            with sqlite3.connect("file:%s?mode=ro" % db_path(self.scratch), uri=True) as conn:
                return {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        except sqlite3.Error:
            return set()

    def wait_dialog(self, proc_pid, what):
        self.wait_until(what, lambda: bool(dialogs_of(self.scratch.env, proc_pid)) or
                        "no dialog of process %d" % proc_pid, timeout=90)

    def test_damage_after_a_clean_end_is_told_at_the_first_read_and_no_write_lands(self):
        self.clean_run()
        db = db_path(self.scratch)
        with sqlite3.connect(db) as conn:
            conn.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated) "
                         "VALUES ('t1', 'chatgpt', 'r1', 'Kept', 1)")
            conn.executemany("INSERT INTO turns (id, thread_id, role, content_raw_json, created_at) "
                             "VALUES (?, 't1', 'user', ?, ?)",
                             [("u%d" % i, chr(97 + i % 26) * 1500, i) for i in range(200)])
        # A clean run over the seeded store: it leaves the note and today's copy, so the next
        # start reads only the structure and owes no copy that would read the pages first.
        self.clean_run()
        self.assertTrue(os.path.exists(db + ".closed"))
        self.assertTrue(os.path.exists(todays_slot(self.scratch)))
        tear_turns_keeping_stamp(db)

        program = self.start()
        program.wait_for("workspace-shell", PAGE_UP, timeout=120)
        answer = program.invoke("workspace-shell", "list_turn_page_for_thread", {"threadId": "t1", "limit": 10})
        self.assertEqual(answer.get("error", "")[:len(DAMAGED)], DAMAGED, answer)
        self.wait_dialog(program.proc.pid, "the damage was told on screen")
        self.assertFalse(os.path.exists(db + ".closed"))
        with open(db, "rb") as f:
            before = f.read()
        for command, args in (("rename_thread", {"threadId": "t1", "title": "Renamed"}),
                              ("set_thread_hidden", {"threadId": "t1", "hidden": True})):
            answer = program.invoke("workspace-shell", command, args)
            self.assertIn("error", answer, (command, answer))
        with open(db, "rb") as f:
            self.assertEqual(f.read(), before, "a write landed in the damaged file")
        self.assertTrue(program.alive())
        program.stop()
        # The clean end vouched for nothing: the next start reads every page.
        self.assertFalse(os.path.exists(db + ".closed"))

    def test_every_refusal_of_a_start_is_on_screen_before_the_program_ends(self):
        cases = []

        def foreign():
            os.makedirs(self.scratch.data_dir, exist_ok=True)
            with sqlite3.connect(db_path(self.scratch)) as conn:
                conn.execute("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)")
            return None, "is not an Orvanel store"

        def locked_store():
            self.clean_run()
            conn = sqlite3.connect(db_path(self.scratch), isolation_level=None)
            conn.execute("BEGIN EXCLUSIVE")
            return conn, "is in use by another process"

        def folder_held():
            os.makedirs(self.scratch.data_dir, exist_ok=True)
            f = open(os.path.join(self.scratch.data_dir, "orvanel.lock"), "w")
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            f.write("%d orvanel-call\n" % os.getpid())
            f.flush()
            return f, "is using the data folder"

        def read_only_folder():
            self.clean_run()
            os.chmod(self.scratch.data_dir, 0o500)
            probe = os.path.join(self.scratch.data_dir, "probe")
            try:
                open(probe, "w").close()
                os.unlink(probe)
                os.chmod(self.scratch.data_dir, 0o700)
                return "skip", "a folder mode does not stop this user"
            except OSError:
                pass
            self.addCleanup(os.chmod, self.scratch.data_dir, 0o700)
            return None, "cannot be written"

        cases = [("a foreign file", foreign), ("a store locked by another process", locked_store),
                 ("the data folder held by the command-line tool", folder_held),
                 ("a read-only folder", read_only_folder)]
        for name, make in cases:
            with self.subTest(name):
                self.scratch = harness.Scratch()
                self.addCleanup(self.scratch.cleanup)
                held, fragment = make()
                if held == "skip":
                    continue
                proc = subprocess.Popen([harness.BINARY, self.server.origin, self.scratch.app_id],
                                        env=self.scratch.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    self.wait_dialog(proc.pid, "the refusal on screen")
                    # The dialog waits for the user: the program has not ended under it.
                    time.sleep(harness.scaled(0.5))
                    self.assertIsNone(proc.poll(), "the program ended under its dialog")
                    self.assertTrue(dialogs_of(self.scratch.env, proc.pid))
                finally:
                    proc.terminate()
                    try:
                        err = proc.communicate(timeout=harness.scaled(20))[1]
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        err = proc.communicate()[1]
                    if held is not None:
                        held.close()
                self.assertIn("Failed to setup app: ", err)
                self.assertIn(fragment, err)

    def test_a_quit_during_the_days_copy_leaves_it_to_the_next_start(self):
        self.clean_run()
        db = db_path(self.scratch)
        # A store the copy takes a while over, in a table the search index does not read.
        with sqlite3.connect(db) as conn:
            for i in range(160):
                conn.execute("INSERT INTO artifact_archive (thread_id, provider_node_id, artifact_type, "
                             "artifact_source, updated_at) VALUES ('t', ?, 'code', ?, 1)",
                             ("n%d" % i, os.urandom(1 << 20).hex()[: 1 << 20]))
        self.clean_run()
        # Today's copy gone, the store as the clean end left it: the copy is owed beside the work.
        shutil.rmtree(os.path.join(self.scratch.data_dir, "backups"))
        self.assertTrue(os.path.exists(db + ".closed"))
        slot = todays_slot(self.scratch)

        program = self.start()
        self.wait_until("the day's copy began", lambda: os.path.exists(slot + ".partial") or os.path.exists(slot),
                        timeout=120)
        self.assertEqual(program.stop(), 0)
        cut = os.path.exists(db + ".copy-cut")
        # Cut short, or done just before the quit: never a half copy in the slot.
        self.assertTrue(cut != os.path.exists(slot), (cut, os.listdir(os.path.dirname(slot))))
        self.assertFalse(os.path.exists(slot + ".partial"))

        program = self.start()
        self.wait_until("the copy was made at the next start", lambda: os.path.exists(slot), timeout=120)
        if cut:
            # Made before anything of that start wrote: at its start, not beside its work.
            program.wait_output("[backup] wrote " + slot, timeout=60)
        self.assertFalse(os.path.exists(db + ".copy-cut"))
        with sqlite3.connect("file:%s?mode=ro" % slot, uri=True) as conn:
            self.assertEqual(conn.execute("PRAGMA quick_check").fetchone()[0], "ok")
            self.assertEqual(conn.execute("SELECT count(*) FROM artifact_archive").fetchone()[0], 160)
