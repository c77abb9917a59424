"""A bounded soak of the send road: many sends into the fixture ChatGPT page with random stops,
stalls and page reloads. Every attempt must end in exactly one final state, and no message may
reach the provider twice. ORV_SOAK_SENDS sets the number of sends (CTest runs a short one)."""
import os
import random
import time

import harness
import provider_fixture
from send_driver import CHATGPT, FINAL, Sender

CONV = "0e2e0000-1111-4222-8333-444455556666"
# Stand-in for the Stop control: what its ChatGPT form does in the page (the command that
# evaluates it comes with the stop work).
STOP = """
window.__orvanelCanceledBridgeAttempts = window.__orvanelCanceledBridgeAttempts || new Set();
window.__orvanelCanceledBridgeAttempts.add(%r);
const b = document.querySelector('button[data-testid="stop-button"]');
if (b && !b.disabled) b.click();
return true;
"""
# A reload marks the document it leaves: until the new one has replaced it, the old one still
# shows its send button, and a send handed to it then dies with it, unreported.
RELOAD = "window.__soakLeaving = true; location.reload(); return true;"
COMPOSER_READY = ("return !window.__soakLeaving && "
                  "!!document.querySelector('button[data-testid=\"send-button\"]');")


def log_lines(data_dir, attempt):
    lines = []
    for name in ("bridge.log.1", "bridge.log"):
        try:
            with open(os.path.join(data_dir, name), encoding="utf-8", errors="replace") as f:
                lines += [line.rstrip("\n") for line in f if attempt in line]
        except OSError:
            pass
    return lines


class SendSoakTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = provider_fixture.ProviderServer()
        cls.server.state.chunk_delay = 0.03

    def test_every_send_ends_once_and_no_message_is_sent_twice(self):
        sends = int(os.environ.get("ORV_SOAK_SENDS", "30"))
        rng = random.Random(int(os.environ.get("ORV_SOAK_SEED", "19")))
        # 60 s of the watchdog become 9 s, 150 s become 22.5 s: short enough for the stalls,
        # long enough that a plain send on a loaded machine is accepted before it.
        program = self.start(extra_args=["--watchdog-per-mille=150"])
        s = Sender(program, self.scratch.data_dir)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Soak"})["id"]
        attempts = []
        kinds = {"plain": 0, "stop": 0, "stall": 0, "reload": 0}
        state = self.server.state
        for n in range(sends):
            kind = rng.choices(["plain", "stop", "stall", "reload"], [6, 2, 1, 1])[0]
            kinds[kind] += 1
            text = "soak message %d (%s)" % (n, kind)
            if kind == "stall":
                state.release.clear()
                state.stall.add("chatgpt")
            attempt = s.send(thread, "chatgpt", text)
            attempts.append((attempt, text, kind))
            if kind == "plain":
                s.wait_final(attempt, timeout=60)
            elif kind == "stop":
                time.sleep(rng.uniform(0.0, 2.5))
                program.eval(CHATGPT, STOP % attempt)
            elif kind == "reload":
                time.sleep(rng.uniform(0.2, 2.5))
                program.eval(CHATGPT, RELOAD)
            elif kind == "stall":
                s.wait_final(attempt, timeout=60)
                # The user stops what the watchdog gave up on, as the workspace offers.
                program.eval(CHATGPT, STOP % attempt)
                state.stall.discard("chatgpt")
                state.release.set()
            # The composer unlocks once the page is ready again.
            program.wait_for(CHATGPT, COMPOSER_READY, timeout=30)

        # Stopped and reloaded sends are settled by the page's last report or the watchdog.
        for attempt, _, _ in attempts:
            s.wait_final(attempt, timeout=60)
        time.sleep(2)
        statuses = {}
        for attempt, text, kind in attempts:
            rows = s.query("SELECT status FROM send_attempts WHERE id = ?", attempt)
            self.assertEqual(len(rows), 1, attempt)
            self.assertIn(rows[0][0], FINAL, (attempt, kind))
            statuses.setdefault(kind, {}).setdefault(rows[0][0], 0)
            statuses[kind][rows[0][0]] += 1
            replies = s.query("SELECT COUNT(*) FROM turns WHERE role = 'assistant' AND attempt_id = ?", attempt)
            self.assertLessEqual(replies[0][0], 1, attempt)
        received = state.texts("chatgpt")
        for text in set(received):
            self.assertEqual(received.count(text), 1, "sent twice: " + text)
        # A send that nothing stopped finishes; one that did not shows what the page reported.
        for attempt, _, kind in attempts:
            if kind != "plain":
                continue
            row = s.query("SELECT status, last_error FROM send_attempts WHERE id = ?", attempt)[0]
            self.assertEqual(row[0], "local_final_pending_confirmation",
                             "plain send %s ended %s (%s); its reports:\n%s"
                             % (attempt, row[0], row[1], "\n".join(log_lines(self.scratch.data_dir, attempt))))
        print("soak: %d sends %r; final states %r; %d messages reached the page"
              % (sends, kinds, statuses, len(received)))
