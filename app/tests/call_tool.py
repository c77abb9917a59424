"""orvanel-call as a program: it answers a call while its input stays open, it takes the data
folder's lock as the program does, it leaves restore notices for the workspace page, and it
prints a long answer byte for byte as the page's JSON writer would, into a pipe or a file, or
only its error when a row stops it.

    call_tool.py ORVANEL_CALL
"""
import json
import os
import select
import sqlite3
import subprocess
import sys
import tempfile
import time

DEADLINE_S = 60  # room for a loaded machine; the answer itself comes at once


def read_line(proc, deadline_s):
    """The next line the tool prints, or None when none came before the deadline."""
    end = time.monotonic() + deadline_s
    buf = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            return None
        buf += chunk
        if chunk == b"\n":
            return json.loads(buf)
    return None


def start(tool, data):
    return subprocess.Popen([tool, "--data-dir", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def check(problems, ok, text):
    if not ok:
        problems.append(text)


# A store's untidy threads: nulls, titles in other scripts, escapes, a lone byte that is not
# UTF-8 (written as U+FFFD), and titles long enough that the answer runs past many buffers.
UNTIDY_THREADS = (
    ("thread_a", "chatgpt", "conv-a", "Straße café 数据 🙂", 1700000000003, None, None, 0, 1),
    ("thread_b", "claude", "conv-b", b"bad \xff byte \xc3 cut", 1700000000002, "Proj \"q\"", "ws\\1", 1, 0),
    ("thread_c", "chatgpt", "conv-c", "tab\tline\nctl\x01 " + "данные " * 12000, 1700000000001, None, "", 0, 0),
    ("thread_d", "claude", "conv-d", "é" * 40000 + "\u2028end", -5, "", None, 1, 1),
)

# What the list answer must print for them, to the byte.
def expected_list_line(line):
    def s(text):
        return json.dumps(text, ensure_ascii=False)
    rows = []
    for tid, service, remote, title, at, project, workspace, titled, hidden in UNTIDY_THREADS:
        if isinstance(title, bytes):
            title = title.decode("utf-8", errors="replace")
        fields = [("id", s(tid)), ("service", s(service)), ("remote_thread_id", s(remote)), ("title", s(title)),
                  ("last_updated", str(at)), ("origin_kind", s("imported")),
                  ("project_name", "null" if project is None else s(project)), ("summarizer_thread_id", "null"),
                  ("workspace_id", "null" if workspace is None else s(workspace)), ("workspace_name", "null"),
                  ("workspace_origin", "null"), ("user_titled", "true" if titled else "false"),
                  ("is_deleted", "false"), ("user_hidden", "true" if hidden else "false")]
        rows.append("{" + ",".join('"%s":%s' % kv for kv in fields) + "}")
    return ('{"i":%d,"ok":[' % line + ",".join(rows) + "]}\n").encode("utf-8")


def same_lines(got, want):
    return sorted(got.split(b"\n")) == sorted(want.split(b"\n"))


def check_long_answer(tool, scratch, problems):
    data = os.path.join(scratch, "untidy")
    made = subprocess.run([tool, "--data-dir", data], input=b"", capture_output=True, timeout=DEADLINE_S)
    check(problems, made.returncode == 0, "store not made: %r" % made.stderr)
    db = sqlite3.connect(os.path.join(data, "orvanel.sqlite"))
    for tid, service, remote, title, at, project, workspace, titled, hidden in UNTIDY_THREADS:
        db.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, project_name, "
                   "workspace_id, user_titled, user_hidden) VALUES (?, ?, ?, CAST(? AS TEXT), ?, ?, ?, ?, ?)",
                   (tid, service, remote, title, at, project, workspace, titled, hidden))
    db.commit()
    db.close()
    calls = b'{"cmd": "get_preference", "args": {"key": "none.such"}}\n{"cmd": "list_cached_threads"}\n'
    done = subprocess.run([tool, "--data-dir", data], input=calls, capture_output=True, timeout=DEADLINE_S)
    want = b'{"i":1,"ok":null}\n' + expected_list_line(2)
    # Each line is answered as soon as it is there: the preference's task may answer after the
    # list, so the lines are compared whole, in either order.
    check(problems, same_lines(done.stdout, want),
          "list answer differs at byte %d of %d" % (next((i for i, (a, b) in enumerate(zip(done.stdout, want)) if a != b),
                                                     min(len(done.stdout), len(want))), len(want)))
    # The same answer into a file, as a redirect writes it, and after what a file opened for
    # appending already holds.
    for mode, before in (("wb", b""), ("ab", b'{"i": 7, "ok": "earlier"}\n')):
        path = os.path.join(scratch, "answers.jsonl")
        with open(path, "wb") as f:
            f.write(before)
        with open(path, mode) as out:
            into = subprocess.run([tool, "--data-dir", data], input=calls, stdout=out, stderr=subprocess.PIPE,
                                  timeout=DEADLINE_S)
        with open(path, "rb") as f:
            written = f.read()
        check(problems, into.returncode == 0 and written.startswith(before)
              and same_lines(written[len(before):], want),
              "list answer into a file opened %r: %d bytes, %d wanted" % (mode, len(written), len(before + want)))


def store_with_threads(tool, data, problems, threads):
    """A store the tool made, holding these (id, remote id, title, last updated) ChatGPT threads;
    a title given as bytes is stored as a blob."""
    made = subprocess.run([tool, "--data-dir", data], input=b"", capture_output=True, timeout=DEADLINE_S)
    check(problems, made.returncode == 0, "store not made: %r" % made.stderr)
    db = sqlite3.connect(os.path.join(data, "orvanel.sqlite"))
    db.executemany("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                   "VALUES (?, 'chatgpt', ?, ?, ?, 'imported')", threads)
    db.commit()
    db.close()


def check_list_error(tool, scratch, problems):
    """A row that is not a thread record, the oldest and so the last one read, after rows
    enough for many buffers: the answer is the error alone, no part of the list before it."""
    data = os.path.join(scratch, "bad-row")
    store_with_threads(tool, data, problems, [("thread_%05d" % n, "conv-%05d" % n, "A long title for many buffers " * 10,
                                               1000 + n) for n in range(2000)]
                       + [("thread_bad", "conv-bad", b"\x00\xff", 1)])
    done = subprocess.run([tool, "--data-dir", data], input=b'{"cmd": "list_cached_threads"}\n',
                          capture_output=True, timeout=DEADLINE_S)
    lines = done.stdout.splitlines()
    answer = json.loads(lines[0]) if len(lines) == 1 else None
    check(problems, done.returncode == 0 and isinstance(answer, dict) and set(answer) == {"i", "error"}
          and answer["i"] == 1 and isinstance(answer["error"], str),
          "list of a store with a bad row: %r" % done.stdout[:300])


def peak_memory_kb(tool, data, calls):
    """The tool's peak resident memory in kB for these calls, and what it printed."""
    proc = subprocess.Popen([tool, "--data-dir", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(calls)
    proc.stdin.close()
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return (usage.ru_maxrss if proc.returncode == 0 else None), out


def check_list_memory(tool, scratch, problems):
    """A long thread list costs the tool about its answer's text in memory, not a copy of it per
    form it passes through."""
    data = os.path.join(scratch, "many")
    store_with_threads(tool, data, problems, (("thread_%06d" % n, "conv-%06d" % n,
                                               "Notes on the quarterly plan, part %d of many" % n, 1700000000000 + n)
                                              for n in range(20000)))
    idle, _ = peak_memory_kb(tool, data, b"")
    listed, out = peak_memory_kb(tool, data, b'{"cmd": "list_cached_threads"}\n')
    answer_kb = len(out) / 1024.0
    check(problems, out.startswith(b'{"i":1,"ok":[{"id":"thread_019999"') and out.count(b'"remote_thread_id"') == 20000,
          "list answer: %r" % out[:200])
    check(problems, idle is not None and listed is not None and listed - idle <= 2.5 * answer_kb,
          "listing %.0f kB of threads took %s kB more memory than the tool alone (%s kB)" % (answer_kb,
          None if idle is None or listed is None else listed - idle, idle))


def main():
    tool = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        check_long_answer(tool, scratch, problems)
    with tempfile.TemporaryDirectory() as scratch:
        check_list_memory(tool, scratch, problems)
    with tempfile.TemporaryDirectory() as scratch:
        check_list_error(tool, scratch, problems)
    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(scratch, "data")
        os.makedirs(os.path.join(data, "backups"), mode=0o700)
        # A damaged store beside a good backup: this start restores it.
        backup = sqlite3.connect(os.path.join(data, "backups", "orvanel-slot0.sqlite"))
        backup.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, service TEXT NOT NULL, "
                       "remote_thread_id TEXT NOT NULL, title TEXT NOT NULL, last_updated INTEGER NOT NULL)")
        backup.commit()
        backup.close()
        with open(os.path.join(data, "orvanel.sqlite"), "wb") as f:
            f.write(b"damaged")

        first = start(tool, data)
        # One call, a task, and the input left open: its answer comes all the same.
        first.stdin.write(json.dumps({"cmd": "get_preference", "args": {"key": "none.such"}}).encode() + b"\n")
        first.stdin.flush()
        answer = read_line(first, DEADLINE_S)
        check(problems, answer == {"i": 1, "ok": None}, "answer with the input open: %r" % (answer,))

        # A second tool on the same folder meanwhile is refused, as a second program would be.
        second = subprocess.run([tool, "--data-dir", data], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=DEADLINE_S)
        check(problems, second.returncode == 1, "second tool's exit status %d" % second.returncode)
        check(problems, b"The command-line tool orvanel-call (process %d) is using the data folder %s;"
              % (first.pid, data.encode()) in second.stderr,
              "second tool said: %r" % second.stderr)
        check(problems, second.stdout == b"", "second tool answered: %r" % second.stdout)

        first.stdin.close()
        check(problems, first.wait(timeout=DEADLINE_S) == 0, "first tool's exit status")
        first.stdout.close()
        first.stderr.close()

        # The restore is recorded, and left for the program's workspace page to tell.
        with open(os.path.join(data, "restores.json"), encoding="utf-8") as f:
            records = json.load(f)
        records = records.get("restores", records) if isinstance(records, dict) else records
        check(problems, len(records) == 1 and records[0].get("shown") is False,
              "restore records after the tool: %r" % (records,))

        # With the first tool gone, the folder is free again.
        third = subprocess.run([tool, "--data-dir", data], input=b"", capture_output=True, timeout=DEADLINE_S)
        check(problems, third.returncode == 0, "third tool: %r" % third.stderr)

        # A store filled outside the program, its search index gone as in an older copy: the tool
        # keeps the index as the program does, and its searches then find turns through it.
        store = sqlite3.connect(os.path.join(data, "orvanel.sqlite"))
        store.executescript("""
            DROP TRIGGER IF EXISTS turns_search_insert; DROP TRIGGER IF EXISTS turns_search_delete;
            DROP TRIGGER IF EXISTS turns_search_update; DROP TABLE IF EXISTS turns_search;
            DROP TABLE IF EXISTS turn_search_state;""")
        store.execute("INSERT INTO threads (id, service, remote_thread_id, title, last_updated, origin_kind) "
                      "VALUES ('t-out', 'chatgpt', 'c-out', 'Filled outside', 1, 'imported')")
        for n in range(50):
            store.execute("INSERT INTO turns (id, thread_id, role, content_rendered_html, content_raw_json, "
                          "created_at) VALUES (?, 't-out', 'user', '<p>x</p>', ?, ?)",
                          ("turn-%d" % n, json.dumps({"text": "turn %d about zanzibar" % n}), n))
        store.commit()
        store.close()
        searched = subprocess.run([tool, "--data-dir", data], capture_output=True, timeout=DEADLINE_S * 3,
                                  input=json.dumps({"cmd": "search_threads",
                                                    "args": {"service": "chatgpt", "query": "zanzibar"}}).encode() + b"\n")
        check(problems, searched.returncode == 0, "searching tool: %r" % searched.stderr)
        store = sqlite3.connect(os.path.join(data, "orvanel.sqlite"))
        upto = store.execute("SELECT indexed_upto FROM turn_search_state").fetchall() \
            if store.execute("SELECT 1 FROM sqlite_master WHERE name = 'turn_search_state'").fetchone() else []
        store.close()
        check(problems, upto == [(9223372036854775807,)], "search index after the tool: %r" % (upto,))
        # Searched on the index's road, the store gives the same answer as before.
        answers = [json.loads(l) for l in searched.stdout.splitlines() if l.startswith(b"{\"i\"")]
        hits = answers[0].get("ok") if answers else None
        check(problems, isinstance(hits, list) and len(hits) == 1 and hits[0].get("thread_id", hits[0].get("id")) == "t-out",
              "search answer: %r" % (answers,))
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
