"""Runs orvanel-call on each call/NAME.jsonl in a fresh data folder and checks its output
against call/NAME.expected.jsonl.

Answers ({"i": ...}) are matched by line number, as tasks may answer out of order; event and
eval lines are matched in the order printed. In an expected line the string "*" matches any
value, and a dict matches only a dict with exactly its keys.
"""
import json
import os
import subprocess
import sys
import tempfile


def matches(want, got):
    if want == "*":
        return True
    if isinstance(want, dict):
        return isinstance(got, dict) and want.keys() == got.keys() and all(
            matches(want[k], got[k]) for k in want)
    if isinstance(want, list):
        return isinstance(got, list) and len(want) == len(got) and all(
            matches(w, g) for w, g in zip(want, got))
    return type(want) == type(got) and want == got


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def split(lines):
    answers, others = {}, []
    for line in lines:
        if isinstance(line, dict) and "i" in line:
            answers.setdefault(line["i"], []).append(line)
        else:
            others.append(line)
    return answers, others


def run_case(tool, case, expected):
    with tempfile.TemporaryDirectory() as scratch:
        with open(case, "rb") as stdin:
            done = subprocess.run([tool, "--data-dir", os.path.join(scratch, "data")], stdin=stdin,
                                  capture_output=True, timeout=240)
    problems = []
    if done.returncode != 0:
        problems.append("exit status %d: %s" % (done.returncode, done.stderr.decode(errors="replace")))
    try:
        got = [json.loads(line) for line in done.stdout.decode().splitlines()]
    except ValueError as e:
        return ["output is not JSON lines (%s):\n%s" % (e, done.stdout.decode(errors="replace"))]
    want_answers, want_others = split(read_lines(expected))
    got_answers, got_others = split(got)
    for i in sorted(set(want_answers) | set(got_answers)):
        w, g = want_answers.get(i, []), got_answers.get(i, [])
        if len(w) != len(g) or not all(matches(a, b) for a, b in zip(w, g)):
            problems.append("line %s: want %s, got %s" % (i, json.dumps(w), json.dumps(g)))
    if len(want_others) != len(got_others) or not all(
            matches(a, b) for a, b in zip(want_others, got_others)):
        problems.append("events/evals: want %s, got %s" % (json.dumps(want_others), json.dumps(got_others)))
    return problems


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    cases = sorted(n for n in os.listdir(folder) if n.endswith(".jsonl") and not n.endswith(".expected.jsonl"))
    failed = 0
    for name in cases:
        case = os.path.join(folder, name)
        problems = run_case(tool, case, case[:-len(".jsonl")] + ".expected.jsonl")
        print("%s %s" % ("FAIL" if problems else "ok  ", name))
        for p in problems:
            print("    " + p)
        failed += bool(problems)
    if not cases:
        print("no cases found in " + folder)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
