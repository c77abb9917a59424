"""A provider window's page is judged by its own host in the real program: the start-up listing
nudge leaves a sign-in page, and the address the user is typing into it, alone; offline, a captive
portal's page or a sign-in page that loads in the ChatGPT window never says ChatGPT is connected;
and no script command, nor the delayed kick of a forced import, runs in a page that is not
ChatGPT's, whether the window got there by a navigation or by a redirect."""
import json
import socket
import time
import urllib.parse

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
CONV = "0e2e0000-bbbb-4ccc-8ddd-000000000065"
STATUS = "document.getElementById('provider-status-text').textContent"
NOT_CHATGPT = "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again."


def agree(program):
    program.wait_for(MAIN, "var g = document.getElementById('terms-gate'); return !!g && !g.classList.contains('hidden');")
    program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
    program.wait_for(MAIN, "return document.body.classList.contains('app-ready');")


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class Elsewhere(harness.FixtureServer):
    """A foreign host (another name for this machine) that serves a page at every path and notes
    every request it gets."""

    PAGE = b"<!doctype html><title>Elsewhere</title><body><h1 id='elsewhere'>Free Wi-Fi</h1>"

    def __init__(self, page=PAGE):
        self.requests = []
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                site.requests.append(urllib.parse.urlsplit(self.path).path)
                if self.path.startswith("/backend-api") or self.path.startswith("/api/"):
                    self.answer(404, b'{"detail":"Not Found"}')
                    return
                self.answer(200, page, "text/html; charset=utf-8")

            def do_POST(self):
                site.requests.append(urllib.parse.urlsplit(self.path).path)
                self.answer(404, b"{}")

        super().__init__(handler=Handler)
        self.origin = "http://localhost:%d" % self.port

    def asked(self):
        return [r for r in self.requests if r != "/favicon.ico"]


class Redirecting(harness.FixtureServer):
    """The provider's fixture site, or, started where nothing listened, a captive portal: every
    path in `redirect` goes to an address elsewhere."""

    def __init__(self, port=0, redirect=None):
        self.redirect = dict(redirect or {})
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                target = site.redirect.get(path, site.redirect.get("*"))
                if target:
                    self.send_response(302)
                    self.send_header("Location", target + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                super().do_GET()

        super().__init__(port=port, handler=Handler)


class SignInWhileTheNudgeIsDueTest(harness.SignInSiteTest):
    def test_the_start_up_nudge_leaves_a_sign_in_page_and_what_was_typed(self):
        # The ChatGPT window opens on its sign-in page, so no listing completes and the nudge comes.
        program = self.start(["--chatgpt-start=%s/?next=/" % self.sign_in.origin,
                              "--sign-in-origin=%s" % self.sign_in.origin])
        mark = program.output_mark()
        agree(program)
        program.wait_for(CHATGPT, "return document.readyState === 'complete' && !!document.getElementById('email');")
        program.eval(CHATGPT, "var e = document.getElementById('email'); e.focus();"
                              " e.value = 'me@example.com'; window.__stillHere = true; return true;")
        program.wait_output("[provider-index] listing held for chatgpt: its window shows a sign-in page",
                            timeout=120, since=mark)
        state = program.eval(CHATGPT, "return {email: document.getElementById('email').value,"
                                      " same: window.__stillHere === true, origin: location.origin};")
        self.assertEqual(state, {"email": "me@example.com", "same": True, "origin": self.sign_in.origin})
        # A refresh by hand is answered the same way, and the page stays.
        answer = program.invoke(MAIN, "refresh_provider_threads", {"service": "chatgpt"})
        self.assertEqual(answer, {"error": "Finish signing in to ChatGPT in the ChatGPT window first, then refresh "
                                           "threads again."})
        self.assertEqual(program.eval(CHATGPT, "return document.getElementById('email').value + '|' + "
                                               "(window.__stillHere === true);"), "me@example.com|true")


class CaptivePortalWhileOfflineTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        # Nothing listens at the provider's address yet: its pages fail to load.
        cls.server = type("Nowhere", (), {"port": cls.port, "origin": "http://127.0.0.1:%d" % cls.port,
                                          "close": lambda self: None})()
        cls.portal = Elsewhere()
        cls.sign_in = harness.FixtureServer(root="signin")

    @classmethod
    def tearDownClass(cls):
        cls.portal.close()
        cls.sign_in.close()

    def test_a_page_that_is_not_chatgpts_never_says_chatgpt_is_connected(self):
        program = self.start(["--chatgpt-start=%s/" % self.server.origin, "--sign-in-origin=%s" % self.sign_in.origin])
        agree(program)
        unreachable = "ChatGPT cannot be reached. Check your connection, then open the ChatGPT window and press Retry there."
        program.wait_for(MAIN, "return %s === %s;" % (STATUS, json.dumps(unreachable)), timeout=90)
        # The network now answers with a captive portal: every address goes to its page.
        portal = Redirecting(port=self.port, redirect={"*": self.portal.origin})
        self.addCleanup(portal.close)
        program.eval(CHATGPT, "document.getElementById('ov-error-retry').click(); return true;")
        program.wait_for(CHATGPT, "return !!document.getElementById('elsewhere');", timeout=60)
        foreign = ("The ChatGPT window shows another site (localhost:%d), not ChatGPT: go back to ChatGPT there, "
                   "or check your connection." % self.portal.port)
        program.wait_for(MAIN, "return %s === %s;" % (STATUS, json.dumps(foreign)), timeout=60)
        # The portal sends the next try to a sign-in page.
        portal.redirect = {"*": self.sign_in.origin}
        program.eval(CHATGPT, "location.href = %s; return true;" % json.dumps(self.server.origin + "/"))
        program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete' && "
                                  "!!document.getElementById('email');" % json.dumps(self.sign_in.origin), timeout=60)
        sign_in = "The ChatGPT window shows a sign-in page: sign in there to reach ChatGPT."
        program.wait_for(MAIN, "return %s === %s;" % (STATUS, json.dumps(sign_in)), timeout=60)
        # A listing asked for now still meets the unreachable state, not a page it would run in.
        self.assertEqual(program.invoke(MAIN, "refresh_provider_threads", {"service": "chatgpt"}),
                         {"error": unreachable})


class ScriptsStayOnChatgptTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.foreign = Elsewhere()
        cls.server = Redirecting(redirect={"/c/" + CONV: cls.foreign.origin})

    @classmethod
    def tearDownClass(cls):
        cls.foreign.close()
        cls.server.close()

    def kick_lines(self, program):
        return [line for line in program.errors if "delayed import kick" in line]

    def test_no_script_command_or_import_kick_runs_off_chatgpt(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        program.wait_for(CHATGPT, harness.LOADED)

        # By a redirect: a forced import's conversation address sends the window abroad; its kick,
        # 8 s later, finds the window off ChatGPT and evaluates nothing there.
        self.assertEqual(program.invoke(MAIN, "import_provider_thread",
                                        {"service": "chatgpt", "remoteThreadId": CONV, "forceReload": True}),
                         {"ok": None})
        program.wait_for(CHATGPT, "return location.origin === %s && !!document.getElementById('elsewhere');"
                         % json.dumps(self.foreign.origin), timeout=60)
        deadline = harness.deadline(90)
        while time.time() < deadline and not self.kick_lines(program):
            time.sleep(0.2)
        self.assertEqual(self.kick_lines(program),
                         ["[provider-import] delayed import kick refused: %s\n" % NOT_CHATGPT])

        # By navigation, or left there by the redirect: each script command is refused.
        for how in ("redirect", "navigation"):
            if how == "navigation":
                program.navigate(CHATGPT, self.foreign.origin + "/somewhere/else")
            program.wait_for(CHATGPT, "return !!document.getElementById('ov-nav-controls');")
            for command, args in (("check_chatgpt_conversation_exists", {"conversationId": CONV}),
                                  ("navigate_provider_to_new_chat", {}),
                                  ("inject_into_service_webview", {"service": "chatgpt", "script": "window.__x = 1;"})):
                self.assertEqual(program.invoke(MAIN, command, args), {"error": NOT_CHATGPT}, (how, command))
            self.assertIsNone(program.eval(CHATGPT, "return window.__x === undefined ? null : window.__x;"))
        # The foreign site was asked for its pages only: no session, conversation or listing.
        self.assertEqual(set(self.foreign.asked()), {"/c/" + CONV, "/somewhere/else"})


if __name__ == "__main__":
    import unittest
    unittest.main()
