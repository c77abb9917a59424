"""The workspace tells the truth about its providers: with every provider unreachable the status
line says so (never green, no Sign out), Refresh ends and can be pressed again, and a send ends
with one message saying what happened, its message back in the composer and no turn of it left
behind, so that once the provider is back it goes, and is stored, once; on a fresh store the first
Claude thread, opened from the Claude tab, is synced in the page its opening brings."""
import functools
import json
import os
import socket
import sqlite3
import unittest
import urllib.parse

import harness
import provider_fixture
from test_import import CLAUDE_CONV, CLAUDE_TEXTS, ORG, ProviderSite

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
REFUSED = ("ChatGPT cannot be reached, so your message was not sent. It is back in the composer: send it again "
           "once ChatGPT can be reached.")
STATUS = """var s = document.getElementById('provider-status');
  return {state: s.dataset.status || '', text: document.getElementById('provider-status-text').textContent,
          signOut: !document.getElementById('provider-sign-out').classList.contains('hidden')};"""
REFRESH = "document.getElementById('refresh-provider-threads')"


class Nowhere:
    """An origin where nothing listens: every provider page fails to load."""

    def __init__(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.origin = "http://127.0.0.1:%d" % self.port

    def close(self):
        pass


class ListingSite(ProviderSite):
    """The import fixtures, with a Claude listing of one conversation."""

    def __init__(self):
        super().__init__()
        made = self.httpd.RequestHandlerClass  # the site's handler, bound to its folder
        inner = made.func
        listing = "/api/organizations/%s/chat_conversations" % ORG

        class Handler(inner):
            def do_GET(self):
                if urllib.parse.urlsplit(self.path).path == listing:
                    return self.answer(200, [{"uuid": CLAUDE_CONV, "name": "Plans", "summary": "",
                                              "created_at": "2025-11-02T10:00:00.218061+00:00",
                                              "updated_at": "2025-11-02T10:02:00.500000+00:00",
                                              "project_uuid": None}])
                return inner.do_GET(self)

        self.httpd.RequestHandlerClass = functools.partial(Handler, *made.args, **made.keywords)


def agree(program):
    program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
    program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
    program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")


class UnreachableTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = Nowhere()

    def status(self, program):
        return program.eval(MAIN, STATUS)

    def test_status_refresh_and_a_send_with_the_providers_unreachable(self):
        # The ChatGPT window opens on the page its Retry loads once the provider is back (the
        # provider's home, where each refused send sends the window too).
        program = self.start(["--chatgpt-start=%s/" % self.server.origin])
        agree(program)
        unreachable = "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there."
        program.wait_for(MAIN, "var s = (function () {%s})(); return s.state === 'error' && s;" % STATUS)
        # Whatever the opening steps say after the failed load, the line stays on it.
        self.assertEqual(self.status(program), {"state": "error", "text": unreachable, "signOut": False})

        for _ in range(2):
            # The refresh may end at once: whether it held the button is kept by an observer.
            program.eval(MAIN, """window.__refreshHeld = false;
              new MutationObserver(function (records) {
                if (records.some(function (r) { return r.oldValue === null; })) window.__refreshHeld = true;
              }).observe(%s, {attributes: true, attributeFilter: ['disabled'], attributeOldValue: true});
              %s.click(); return true;""" % (REFRESH, REFRESH))
            program.wait_for(MAIN, "return window.__refreshHeld;", timeout=10)
            program.wait_for(MAIN, "return !%s.disabled;" % REFRESH, timeout=120)
            self.assertEqual(self.status(program)["state"], "error")

        program.eval(MAIN, "document.getElementById('new-local-thread').click(); return true;")
        program.wait_for(MAIN, "var t = document.getElementById('thread-title'); return t && t.textContent === 'New Chat';")
        program.eval(MAIN, """var input = document.getElementById('composer-input');
          input.value = 'Are you there?'; return true;""")
        # Sent twice offline, one after the other: the window shows our error page, so each is
        # refused at once and the load its refusal starts fails again. Each time the message comes
        # back with the unreachable words and no turn stays behind.
        for send in (1, 2):
            # The hint is emptied first, so that only this send's words end the wait.
            mark = program.output_mark()
            program.eval(MAIN, """document.getElementById('composer-hint').textContent = '';
              document.getElementById('composer-form').requestSubmit(); return true;""")
            hint = program.wait_for(MAIN, """var input = document.getElementById('composer-input');
              return !input.disabled && input.value !== '' && document.getElementById('composer-hint').textContent;""",
                                    timeout=150)
            self.assertEqual(hint, REFUSED, send)
            self.assertEqual(program.eval(MAIN, "return document.getElementById('composer-input').value;"),
                             "Are you there?", send)
            self.assertEqual(self.user_turns(), [], send)
            self.assertEqual(program.eval(MAIN, "return document.querySelectorAll('#turn-list .turn-user').length;"),
                             0, send)
            # One attempt a send, ended before it went out.
            self.assertEqual(self.attempts(), ["failed"] * send, send)
            # The load the refusal started fails in its own time (before or after the refusal's
            # answer), and the line ends on the failure or the refusal; a refresh of the list then
            # fails too. The words stand through both.
            program.wait_output("[provider-window] %s could not load" % CHATGPT, since=mark)
            program.wait_for(MAIN, "var s = (function () {%s})(); return s.state === 'error' && "
                                   "(s.text === %s || s.text === %s);" % (STATUS, json.dumps(unreachable),
                                                                          json.dumps(REFUSED)), timeout=60)
            program.eval(MAIN, "%s.click(); return true;" % REFRESH)
            program.wait_for(MAIN, "return !%s.disabled;" % REFRESH, timeout=120)
            self.assertEqual(self.status(program), {"state": "error", "text": unreachable, "signOut": False}, send)
            self.assertEqual(program.eval(MAIN, "return document.getElementById('composer-hint').textContent;"),
                             REFUSED, send)
        path, colours = program.snapshot(MAIN, "offline-workspace.png")
        self.assertGreater(colours, 8, path)

        # The provider comes back where nothing listened; the window's Retry loads its page.
        online = provider_fixture.ProviderServer(port=self.server.port)
        self.addCleanup(online.close)
        program.eval(CHATGPT, "document.getElementById('ov-error-retry').click(); return true;")
        program.wait_for(CHATGPT, "return !document.getElementById('ov-error-retry') && "
                                  "!!document.querySelector('#prompt-textarea');", timeout=60)
        # The workspace hears that the page loaded before the send is given.
        program.wait_for(MAIN, "return (function () {%s})().state === 'connected';" % STATUS, timeout=60)
        program.eval(MAIN, "document.getElementById('composer-form').requestSubmit(); return true;")
        # However short the send holds the composer, only its end with the reply is waited for.
        program.wait_for(MAIN, "return !document.getElementById('composer-input').disabled && "
                               "document.querySelectorAll('#turn-list .turn-assistant:not(.turn-pending)').length > 0;",
                         timeout=120)
        self.assertEqual(self.user_turns(), ["Are you there?"])
        self.assertEqual(online.state.texts("chatgpt"), ["Are you there?"])
        self.assertEqual(program.eval(MAIN, "return document.getElementById('composer-input').value;"), "")

    def query(self, sql):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.scratch.data_dir, "orvanel.sqlite"), uri=True,
                             timeout=10)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def user_turns(self):
        rows = self.query("SELECT content_raw_json FROM turns WHERE role = 'user' ORDER BY created_at")
        return [json.loads(raw)["text"] for (raw,) in rows]

    def attempts(self):
        return [status for (status,) in self.query("SELECT status FROM send_attempts ORDER BY created_at, id")]


class FirstClaudeSyncTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = ListingSite()

    def test_the_first_claude_thread_of_a_fresh_store_is_synced(self):
        program = self.start(extra_args=["--watchdog-per-mille=1000"])
        agree(program)
        program.eval(MAIN, "document.querySelector('[data-service=\"claude\"]').click(); return true;")
        program.wait_for(MAIN, "var t = document.getElementById('thread-title'); return t && t.textContent === 'Plans';",
                         timeout=60)
        # Synced well within the sync's own 90 s limit: its turns on screen, the composer free.
        program.wait_for(MAIN, """var texts = Array.prototype.map.call(
            document.querySelectorAll('#turn-list .turn-content'), function (e) { return e.textContent.trim(); });
          return texts.length === 4 && !document.getElementById('composer-input').disabled && texts;""",
                         timeout=60)
        hint = program.eval(MAIN, "return document.getElementById('composer-hint').textContent;")
        self.assertNotIn("ChatGPT", hint)
        texts = program.eval(MAIN, """return Array.prototype.map.call(
            document.querySelectorAll('#turn-list .turn-content'), function (e) { return e.textContent.trim(); });""")
        self.assertEqual(texts, CLAUDE_TEXTS)
        path, colours = program.snapshot(MAIN, "claude-thread-composer.png")
        self.assertGreater(colours, 8, path)


if __name__ == "__main__":
    unittest.main()
