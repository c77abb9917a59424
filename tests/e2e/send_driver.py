"""Driving sends from the workspace page through its page API, as the composer does: the user
turn first, then the send; and reading what the program told the page and stored."""
import json
import os
import sqlite3
import time

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CLAUDE = "claude-service-native"

# Installed again by each send when missing: the start after a kill may load the workspace page
# once more (its repair changed the store) after the driver first listened, and a send's reports
# would go to nobody.
LISTENERS = """
if (!window.__e2eEvents) {
  window.__e2eEvents = [];
  for (const name of ['provider-bridge-status', 'provider-bridge-turn-streamed']) {
    window.__ORVANEL__.event.listen(name, (m) => {
      window.__e2eEvents.push({ event: name, payload: m && m.payload !== undefined ? m.payload : m });
    });
  }
}
"""
LISTEN = LISTENERS + "return !!window.__ORVANEL__;\n"

SEND = LISTENERS + """
const args = %s;
const id = 'bridge_attempt_' + Date.now() + '_' + Math.random().toString(36).slice(2, 8);
window.__e2eSends = window.__e2eSends || {};
const invoke = window.__ORVANEL__.core.invoke;
invoke('append_provider_user_turn', { input: { threadId: args.threadId, service: args.service,
    role: 'user', plainText: args.text, attemptId: id } })
  .then((turn) => invoke('send_message_via_provider', { threadId: args.threadId, service: args.service,
    message: args.text, attemptId: id, localUserTurnId: turn.id }))
  .then(() => { window.__e2eSends[id] = { ok: true }; },
        (e) => { window.__e2eSends[id] = { error: String(e) }; });
return id;
"""

INVOKE = """
window.__e2eInvoked = window.__e2eInvoked || {};
const key = %s;
window.__ORVANEL__.core.invoke(%s, %s).then((v) => { window.__e2eInvoked[key] = { ok: v }; },
  (e) => { window.__e2eInvoked[key] = { error: String(e) }; });
return true;
"""

FINAL = ("local_final_pending_confirmation", "confirmed", "failed", "abandoned", "superseded", "stopped")


class Sender:
    def __init__(self, program, data_dir):
        self.program = program
        self.db_path = os.path.join(data_dir, "orvanel.sqlite")
        self._n = 0
        program.wait_for(MAIN, LISTEN, timeout=30)

    def invoke(self, command, args, timeout=60):
        self._n += 1
        key = "k%d" % self._n
        self.program.eval(MAIN, INVOKE % (json.dumps(key), json.dumps(command), json.dumps(args)))
        answer = self.program.wait_for(MAIN, "return (window.__e2eInvoked || {})[%s] || null;" % json.dumps(key),
                                       timeout=timeout)
        if "error" in answer:
            raise AssertionError("%s failed: %s" % (command, answer["error"]))
        return answer["ok"]

    def send(self, thread_id, service, text):
        return self.program.eval(MAIN, SEND % json.dumps({"threadId": thread_id, "service": service, "text": text}))

    def send_answer(self, attempt, timeout=60):
        return self.program.wait_for(MAIN, "return (window.__e2eSends || {})[%s] || null;" % json.dumps(attempt),
                                     timeout=timeout)

    def events(self, attempt=None):
        # Filtered in the page and handed over as JSON text: after a few hundred sends the whole
        # list is more than the script-result conversion takes.
        script = ("var all = window.__e2eEvents || []; var id = %s;"
                  "return JSON.stringify(id === null ? all : all.filter(function (e) {"
                  " return (e.payload || {}).attempt_id === id; }));") % json.dumps(attempt)
        return json.loads(self.program.eval(MAIN, script) or "[]")

    def statuses(self, attempt):
        return [e["payload"]["status"] for e in self.events(attempt) if e["event"] == "provider-bridge-status"]

    def wait_status(self, attempt, status, timeout=60):
        deadline = harness.deadline(timeout)
        while time.time() < deadline:
            if status in self.statuses(attempt):
                return
            time.sleep(0.3)
        raise AssertionError("no %s for %s; saw %r" % (status, attempt, self.statuses(attempt)))

    def query(self, sql, *params):
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=harness.scaled(10))
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def attempt_status(self, attempt):
        rows = self.query("SELECT status FROM send_attempts WHERE id = ?", attempt)
        return rows[0][0] if rows else None

    def wait_final(self, attempt, timeout=60):
        deadline = harness.deadline(timeout)
        while time.time() < deadline:
            status = self.attempt_status(attempt)
            if status in FINAL:
                return status
            time.sleep(0.3)
        raise AssertionError("attempt %s never ended: %s" % (attempt, self.attempt_status(attempt)))

    def reply_of(self, attempt):
        rows = self.query("SELECT content_raw_json FROM turns WHERE role = 'assistant' AND attempt_id = ?", attempt)
        return [json.loads(r[0])["text"] for r in rows]

    def user_turn_state(self, attempt):
        rows = self.query("SELECT sync_state FROM turns WHERE role = 'user' AND attempt_id = ?", attempt)
        return rows[0][0] if rows else None
