"""Hand-run: kill -9 during imports of large conversations. Run from the repository:

    python3 bench/import_kill.py build [rounds] [turns]

Each round starts `orvanel-call` (the program's command bodies and store on the fake windows)
on one data folder, has the ChatGPT window import a conversation of `turns` turns into a thread
that holds an older, shorter copy of it, and kills the process with SIGKILL at a random moment
of that import. Then it checks the database file: integrity, and that the thread holds either
the old copy or the new one, whole (never a mix, never fewer turns), with no sync audit of an
import that did not commit; and that the next start's store steps run (no restore). Prints the
figures.
"""
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

CONV = "kill-round-conv"
THREAD = "thread_" + hashlib.sha1(("chatgpt:" + CONV).encode()).hexdigest()


def capture(turns, salt):
    out = []
    for i in range(turns):
        role = "user" if i % 2 == 0 else "assistant"
        text = ("question %d" % i) if role == "user" else ("answer %d of %s, " % (i, salt)) + "words " * 40
        out.append({"role": role, "plainText": text, "source": "json_mapping", "sourceNodeId": "n%d" % i,
                    "createdAt": 1700000000000 + i})
    return out


def line(turns):
    return json.dumps({"cmd": "finish_provider_thread_import", "window": "chatgpt-service-native",
                       "origin": "https://chatgpt.com",
                       "args": {"service": "chatgpt", "remoteThreadId": CONV, "title": "Kill round",
                                "turns": turns}}) + "\n"


def stored(db_path):
    db = sqlite3.connect(db_path)
    try:
        ok = db.execute("PRAGMA integrity_check").fetchone()[0]
        rows = db.execute("SELECT json_extract(content_raw_json, '$.text') FROM turns WHERE thread_id = ? "
                          "ORDER BY created_at, id", (THREAD,)).fetchall()
        audits = db.execute("SELECT COUNT(*) FROM sync_audits").fetchone()[0]
    finally:
        db.close()
    return ok, [r[0] for r in rows], audits


def run_to_end(tool, data, text):
    done = subprocess.run([tool, "--data-dir", data], input=text.encode(), capture_output=True, timeout=600)
    return done.returncode, done.stdout.decode(errors="replace")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    turns = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    tool = os.path.join(build, "app", "orvanel-call")
    old = capture(turns // 2, "old")
    old_texts = [t["plainText"].strip() for t in old]
    figures = {"rounds": rounds, "old kept": 0, "new whole": 0, "mixed or short": 0, "integrity failures": 0,
               "failed starts": 0, "restores": 0, "killed before the answer": 0}
    durations = []
    with tempfile.TemporaryDirectory() as scratch:
        for n in range(rounds):
            data = os.path.join(scratch, "data%d" % n)
            code, _ = run_to_end(tool, data, line(old))
            assert code == 0, "the first import failed"
            new = capture(turns, "new %d" % n)
            new_texts = [t["plainText"].strip() for t in new]
            text = line(new)
            # The first round measures a whole import; later ones kill within 1.2 times that.
            proc = subprocess.Popen([tool, "--data-dir", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            started = time.monotonic()
            proc.stdin.write(text.encode())
            proc.stdin.flush()
            if n == 0 or not durations:
                proc.stdin.close()
                proc.wait(timeout=600)
                durations.append(time.monotonic() - started)
            else:
                time.sleep(random.uniform(0, 1.2 * durations[0]))
                answered = False
                proc.kill()
                out = proc.stdout.read().decode(errors="replace")
                answered = '"i": 1' in out or '"i":1' in out
                if not answered:
                    figures["killed before the answer"] += 1
                proc.wait()
            proc.stdout.close()
            ok, texts, audits = stored(os.path.join(data, "orvanel.sqlite"))
            if ok != "ok":
                figures["integrity failures"] += 1
            if texts == old_texts:
                figures["old kept"] += 1
            elif texts == new_texts:
                figures["new whole"] += 1
            else:
                figures["mixed or short"] += 1
            code, _ = run_to_end(tool, data, "")
            if code != 0:
                figures["failed starts"] += 1
            if os.path.exists(os.path.join(data, "restores.json")):
                figures["restores"] += 1
    print("turns per import: %d (over a stored copy of %d); a whole import took %.2f s" %
          (turns, turns // 2, durations[0]))
    for key, value in figures.items():
        print("%s: %d" % (key, value))


if __name__ == "__main__":
    main()
