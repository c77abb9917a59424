"""Hand-run fault injection against the real program (the end-to-end build, which is the
program with a control channel and 127.0.0.1 provider stand-ins). Run from the repository:

    dbus-run-session -- xvfb-run -a python3 tools/fault_injection.py build [rounds]

Kinds: kill -9 during writes (the workspace page appends turns through the command table and
the script notes each acknowledged one), kill -9 at a random point of start-up, damaged files
(malformed, missing, empty, FIFO, dangling link, a restore cut between its renames, a database
held by another process), and two processes on one data folder at once. Prints the figures:
acknowledged writes lost, wrongful restores, starts that failed.

    dbus-run-session -- xvfb-run -a python3 tools/fault_injection.py build ROUNDS --copy [MB]

kills only during the day's copy and the start-up repairs: each round kills the program while
its copy runs beside the writes (after a clean end, today's slot removed), then kills the start
after it while that start rolls back what the kill left, reads every page and makes the copy
before anything writes, then tears a page of the search index and kills the start that finds and
repairs it; the next round's start finishes what was cut and must restore nothing. Every
acknowledged write is checked at each round's start: three kills a round, on a store of about
MB MB (60 unless given). What each kill cut is read from the files it left.
"""
import glob
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

MAIN = "workspace-shell"
WRITER = """
  window.__acked = window.__acked || [];
  var invoke = window.__ORVANEL__.core.invoke;
  (async function () {
    var thread = await invoke('create_local_thread', {service: 'chatgpt', title: 'fault %(round)d'});
    window.__acked.push('thread:' + thread.id);
    for (var i = 0; ; i++) {
      var turn = await invoke('append_local_turn', {threadId: thread.id, role: 'user',
                                                   plainText: 'round %(round)d turn ' + i});
      window.__acked.push('turn:' + turn.id);
    }
  })();
  return true;
"""

figures = {"acked_lost": 0, "acked": 0, "wrongful_restores": 0, "failed_starts": 0,
           "starts": 0, "rightful_restores": 0, "expected_refusals": 0}
notes = []


def db_path(scratch):
    return os.path.join(scratch.data_dir, "orvanel.sqlite")


def restores(scratch):
    try:
        with open(os.path.join(scratch.data_dir, "restores.json")) as f:
            return len(json.load(f))
    except (OSError, ValueError):
        return 0


def stored_ids(scratch):
    ids = set()
    with sqlite3.connect("file:%s?mode=ro" % db_path(scratch), uri=True, timeout=30) as conn:
        ids.update("thread:" + r[0] for r in conn.execute("SELECT id FROM threads"))
        ids.update("turn:" + r[0] for r in conn.execute("SELECT id FROM turns"))
    return ids


def start(scratch, server, expect_restore=False, what="start", checked=False):
    """A full start; counts it, checks that a restore happened only when one was due. With
    `checked`, once a write is answered (the store's check and any repair done), else None."""
    figures["starts"] += 1
    before = restores(scratch)
    try:
        program = harness.Program(scratch, server, timeout=90)
    except Exception as error:  # noqa: BLE001
        figures["failed_starts"] += 1
        notes.append("%s failed: %s" % (what, error))
        return None
    if checked and not store_checked(program, what):
        kill(program)
        figures["failed_starts"] += 1
        return None
    made = restores(scratch) - before
    if expect_restore:
        figures["rightful_restores"] += made
    else:
        figures["wrongful_restores"] += made
        if made:
            notes.append("%s: unexpected restore" % what)
    return program


def accept_terms_and_write(program, round_no):
    program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);", timeout=60)
    program.eval(MAIN, WRITER % {"round": round_no})


def kill(program):
    program.proc.send_signal(signal.SIGKILL)
    program.proc.wait()
    for stream in (program.proc.stdin, program.proc.stdout, program.proc.stderr):
        try:
            stream.close()
        except Exception:  # noqa: BLE001
            pass


def kill_during_writes(scratch, server, rounds, acked):
    for r in range(rounds):
        program = start(scratch, server, what="writes round %d" % r)
        if program is None:
            continue
        # Checked once the program has started: its start-up recovers what the kill left.
        check_acked(scratch, acked, "after writes round %d" % (r - 1))
        accept_terms_and_write(program, r)
        deadline = time.time() + random.uniform(0.2, 1.5)
        seen = []
        while time.time() < deadline:
            seen = program.eval(MAIN, "return window.__acked.slice();")
        kill(program)
        acked.update(seen)


def slot_of_today(scratch):
    day = int(time.time() // 86400)
    return os.path.join(scratch.data_dir, "backups", "orvanel-slot%d.sqlite" % (day % 3))


def store_checked(program, what="a start"):
    """A write is answered once the store has passed its check (reads may be answered before).
    The page reloads itself once the store opens, which can drop a call on its way: asked again
    until one is answered. False, with what the program said noted, when none is in time."""
    end = harness.deadline(90)
    last = None
    while time.time() < end and program.alive():
        try:
            program.wait_for(MAIN, "return !!(window.__ORVANEL_INTERNALS__ && window.__ORVANEL_INTERNALS__.invoke);", 60)
            last = program.invoke(MAIN, "create_local_thread", {"service": "chatgpt", "title": "checked"},
                                  timeout=harness.scaled(15))
            if "ok" in last:
                return True
        except AssertionError as error:
            last = str(error)[:200]
        time.sleep(0.5)
    notes.append("%s: no write answered (last %r); standard error: %s" % (what, last, "".join(program.errors)[-600:]))
    print(notes[-1], flush=True)
    return False


def grow_store(scratch, server, mb):
    program = start(scratch, server, what="the store made")
    store_checked(program)
    program.stop()
    with sqlite3.connect(db_path(scratch)) as conn:
        for i in range(mb):
            conn.execute("INSERT INTO artifact_archive (thread_id, provider_node_id, artifact_type, artifact_source, "
                         "updated_at) VALUES ('bulk', ?, 'code', ?, 1)", ("n%d" % i, os.urandom(1 << 19).hex()))


def raw_start(scratch, server):
    return subprocess.Popen([harness.BINARY, server.origin, scratch.app_id], env=scratch.env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def raw_kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    figures["copy_kills"] += 1


def count(key):
    figures[key] = figures.get(key, 0) + 1


def tear_index(scratch):
    """Half of the root page of the search index's data torn, the rest of the store sound. False
    when the store holds no index yet."""
    path = db_path(scratch)
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30) as conn:
        row = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'turns_search_data'").fetchone()
        size = conn.execute("PRAGMA page_size").fetchone()[0]
    if not row or not row[0]:
        return False
    with open(path, "r+b") as f:
        f.seek((row[0] - 1) * size)
        f.write(b"\x5a" * (size // 2))
    return True


def what_the_kill_cut(scratch):
    """Read from the files a kill during the start's repairs left."""
    path = db_path(scratch)
    if os.path.exists(path + "-journal"):
        return "a write half made"
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30) as conn:
            indexed = conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'turns_search_data'").fetchone()[0]
            sound = conn.execute("PRAGMA quick_check(1)").fetchone()[0] == "ok"
    except sqlite3.Error:
        return "the torn index not yet read"
    if indexed and not sound:
        return "the torn index not yet read"
    if not sound:
        return "the index dropped, its pages not yet given back"
    return "the repair done"


def kill_during_copy(scratch, server, rounds, acked, mb):
    grow_store(scratch, server, mb)
    figures.update(copy_kills=0, copies_seen_running=0)
    for r in range(rounds):
        print("copy round %d: %s" % (r, json.dumps(figures)), flush=True)
        # A clean end and no slot of today: the copy is owed beside the work. This start also
        # finishes whatever the last round's kills cut, and must restore nothing.
        program = start(scratch, server, what="copy round %d, clean start" % r, checked=True)
        if program is None:
            continue
        check_acked(scratch, acked, "before copy round %d" % r)
        figures["acked"] = len(acked)
        program.stop()
        shutil.rmtree(os.path.join(scratch.data_dir, "backups"), ignore_errors=True)
        # The copy begins as the store opens, and the page reloads itself then: the writer starts
        # once a write is answered, in the page that stays.
        program = start(scratch, server, what="copy round %d" % r, checked=True)
        if program is None:
            continue
        accept_terms_and_write(program, 1000 + r)
        slot = slot_of_today(scratch)
        # Killed a moment after the copy is seen running (or at a random point, when it is not).
        deadline = time.time() + harness.scaled(random.uniform(0.3, 3.0))
        read_acked = "return (window.__acked || []).slice();"
        acked.update(program.eval(MAIN, read_acked))
        if os.path.exists(slot):
            count("copies_ended_before_the_kill")
        while time.time() < deadline and not os.path.exists(slot):
            acked.update(program.eval(MAIN, read_acked))
            if os.path.exists(slot + ".partial"):
                time.sleep(random.uniform(0.0, 0.3))
                acked.update(program.eval(MAIN, read_acked))
                break
        if os.path.exists(slot + ".partial"):
            figures["copies_seen_running"] += 1
        kill(program)
        figures["copy_kills"] += 1
        # That kill left no note: this start rolls back, reads every page and copies before the
        # set-up.
        proc = raw_start(scratch, server)
        time.sleep(harness.scaled(random.uniform(0.0, 1.5)))
        cut_copy = os.path.exists(slot + ".partial")
        raw_kill(proc)
        count("check_kills_mid_copy" if cut_copy else "check_kills_elsewhere")
        # Damage to the index alone: the next start drops it and gives its pages back, never
        # restoring the store.
        if not tear_index(scratch):
            notes.append("round %d: no search index to tear" % r)
            continue
        proc = raw_start(scratch, server)
        time.sleep(harness.scaled(random.uniform(0.0, 4.0)))
        raw_kill(proc)
        count("repair kill: " + what_the_kill_cut(scratch))
    program = start(scratch, server, what="after the copy rounds", checked=True)
    if program is not None:
        program.stop()
    check_acked(scratch, acked, "after the copy rounds")
    if not os.path.exists(slot_of_today(scratch)):
        notes.append("no copy of today after the copy rounds")
    try:
        with sqlite3.connect("file:%s?mode=ro" % slot_of_today(scratch), uri=True) as conn:
            if conn.execute("PRAGMA quick_check").fetchone()[0] != "ok":
                notes.append("today's copy fails its check")
    except sqlite3.Error as error:
        notes.append("today's copy unreadable: %s" % error)
    for leftover in glob.glob(os.path.join(scratch.data_dir, "backups", "*.partial")):
        notes.append("a partial copy left: %s" % leftover)


def check_acked(scratch, acked, what):
    try:
        lost = acked - stored_ids(scratch)
    except sqlite3.Error as error:
        notes.append("%s: database unreadable: %s" % (what, error))
        lost = set(acked)
    if lost:
        notes.append("%s: %d acknowledged writes lost" % (what, len(lost)))
    figures["acked_lost"] = max(figures["acked_lost"], len(lost))


def kill_during_startup(scratch, server, rounds, acked):
    for r in range(rounds):
        proc = subprocess.Popen([harness.BINARY, server.origin, scratch.app_id], env=scratch.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0.0, 0.6))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        program = start(scratch, server, what="start after a kill in start-up %d" % r)
        if program is not None:
            program.stop()
        check_acked(scratch, acked, "after start-up round %d" % r)


def damage_cases(server):
    """Each kind of damaged file in a scratch home of its own, after a clean first run."""
    def fresh():
        # The second run takes the first daily copy (the first finds no database to copy).
        scratch = harness.Scratch()
        for _ in range(2):
            program = start(scratch, server, what="first runs")
            program.stop()
        return scratch

    def check(name, scratch, expect, expect_restore):
        before = restores(scratch)
        figures["starts"] += 1
        proc = subprocess.Popen([harness.BINARY, server.origin, scratch.app_id], env=scratch.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        ready = threading.Event()

        def read():
            for line in proc.stdout:
                if line.startswith("E2E ") and "ready" in line:
                    ready.set()
        threading.Thread(target=read, daemon=True).start()
        deadline = time.time() + 60
        while time.time() < deadline and not ready.is_set() and proc.poll() is None:
            time.sleep(0.05)
        started = ready.is_set()
        if started:
            proc.send_signal(signal.SIGTERM)
        try:
            err = proc.communicate(timeout=30)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            err = proc.communicate()[1]
        made = restores(scratch) - before
        if expect == "start" and not started:
            figures["failed_starts"] += 1
            notes.append("%s: start failed: %s" % (name, err.strip()[-200:]))
        if expect == "refuse":
            if started:
                notes.append("%s: started although it should have refused" % name)
            else:
                figures["expected_refusals"] += 1
                notes.append("%s: refused: %s" % (name, err.strip().splitlines()[-1] if err.strip() else "?"))
        if made and not expect_restore:
            figures["wrongful_restores"] += made
            notes.append("%s: unexpected restore" % name)
        figures["rightful_restores"] += made if expect_restore else 0
        if expect_restore and not made:
            notes.append("%s: no restore although one was due" % name)
        scratch.cleanup()

    s = fresh()
    with open(db_path(s), "r+b") as f:
        f.seek(100)
        f.write(os.urandom(8000))
    check("malformed database", s, "start", True)

    s = fresh()
    os.remove(db_path(s))
    check("missing database beside backups", s, "start", True)

    s = fresh()
    open(db_path(s), "w").close()
    check("zero-length database beside backups", s, "start", True)

    s = fresh()
    os.remove(db_path(s))
    os.symlink("/nonexistent/orvanel.sqlite", db_path(s))
    check("dangling link beside backups", s, "start", True)

    s = fresh()
    os.remove(db_path(s))
    os.mkfifo(db_path(s))
    check("FIFO at the database path", s, "refuse", False)

    s = fresh()
    stamp = str(int(time.time() * 1000))
    shutil.copy(glob.glob(os.path.join(s.data_dir, "backups", "orvanel-slot*.sqlite"))[0],
                db_path(s) + ".restore-" + stamp)
    os.rename(db_path(s), db_path(s) + ".invalid-" + stamp)
    check("restore cut between its renames", s, "start", True)

    s = fresh()
    holder = sqlite3.connect(db_path(s), isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("UPDATE threads SET title = title")
    check("database held by another process", s, "refuse", False)
    holder.execute("COMMIT")
    holder.close()

    s = fresh()
    check("sound database, second look", s, "start", False)


def two_at_once(server, rounds):
    """Two processes on one new data folder; different identities, so neither can hand over."""
    for r in range(rounds):
        scratch = harness.Scratch()
        procs = []
        for k in range(2):
            procs.append(subprocess.Popen([harness.BINARY, server.origin, scratch.app_id + "x%d" % k],
                                          env=scratch.env, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        time.sleep(4)
        running = [p for p in procs if p.poll() is None]
        outcomes = []
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                out, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            outcomes.append(err)
        figures["starts"] += 2
        refused = sum("already running" in e for e in outcomes)
        if len(running) != 1 or refused != 1:
            figures["failed_starts"] += 1
            notes.append("two at once round %d: %d ran, %d refused" % (r, len(running), refused))
        else:
            figures["expected_refusals"] += 1
        figures["wrongful_restores"] += restores(scratch)
        scratch.cleanup()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    harness.BINARY = os.path.abspath(os.path.join(build, "tests", "e2e", "orvanel_e2e"))
    server = harness.FixtureServer()
    scratch = harness.Scratch()
    acked = set()
    copy_only = "--copy" in sys.argv
    try:
        if copy_only:
            at = sys.argv.index("--copy")
            kill_during_copy(scratch, server, rounds, acked, int(sys.argv[at + 1]) if len(sys.argv) > at + 1 else 60)
        else:
            kill_during_writes(scratch, server, rounds, acked)
            kill_during_startup(scratch, server, rounds, acked)
        figures["acked"] = len(acked)
        if not copy_only:
            damage_cases(server)
            two_at_once(server, max(1, rounds // 5))
    finally:
        scratch.cleanup()
        server.close()
    for line in notes:
        print(line)
    print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
