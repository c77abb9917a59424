"""What the program does to a provider window that shows a page which is not the provider's, in
the real program: the user typing into the ChatGPT sign-in form as the start-up listing nudge
comes keeps every letter and the page, and an import asked for then leaves the page alone and
says to finish signing in; with the window on a foreign host, reached by the user's navigation or
by a conversation address that redirects abroad, the conversation check, the New Chat command,
the script injection and the delayed kick of a forced import send nothing to that host and run
nothing there, each refusal a sentence the user can act on, the forced sync ending with its own."""
import json
import threading
import time
import urllib.parse

import harness
import test_boundary_pages
from test_boundary_pages import agree

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"
STATUS = "document.getElementById('provider-status-text').textContent"
NOT_CHATGPT = "The ChatGPT window is not showing ChatGPT: open ChatGPT there, then try again."
UNCHANGED = "The local copy is unchanged."
REDIRECTED = "0e2e0000-bbbb-4ccc-8ddd-000000000165"
TYPED = ("someone.who.types.slowly+signing.in.while.the.program.starts." * 4) + "at.last@example.com"
COMMANDS = (("check_chatgpt_conversation_exists", {"conversationId": REDIRECTED}),
            ("navigate_provider_to_new_chat", {}),
            ("inject_into_service_webview", {"service": "chatgpt", "script": "window.__injected = 1;"}))

# The foreign page notes every request and storage write a script makes in it.
TRACED_PAGE = b"""<!doctype html><title>Elsewhere</title><body><h1 id='elsewhere'>Free Wi-Fi</h1><script>
  window.__seen = [];
  var realFetch = window.fetch;
  window.fetch = function (u) { window.__seen.push('fetch ' + u); return realFetch.apply(this, arguments); };
  var realOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (m, u) { window.__seen.push('xhr ' + u); return realOpen.apply(this, arguments); };
  var realSet = Storage.prototype.setItem;
  Storage.prototype.setItem = function (k) { window.__seen.push('store ' + k); return realSet.apply(this, arguments); };
</script></body>"""
SEEN = "return window.__seen === undefined ? null : window.__seen.slice();"


class Elsewhere(test_boundary_pages.Elsewhere):
    """A foreign host (another name for this machine): the traced page at every path, an API's
    404 where a script would ask; every request noted."""

    def __init__(self):
        super().__init__(page=TRACED_PAGE)


class Provider(harness.FixtureServer):
    """The ChatGPT fixture site, where one conversation address redirects abroad and the
    addresses in `held` are answered only once released (a page that is slow to come)."""

    def __init__(self, abroad):
        self.abroad = abroad
        self.held = {}
        site = self

        class Handler(harness.QuietHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/c/" + REDIRECTED:
                    self.send_response(302)
                    self.send_header("Location", site.abroad + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if path in site.held:
                    site.held[path].wait(harness.scaled(120))
                    self.path = "/chatgpt/"
                super().do_GET()

        super().__init__(handler=Handler)

    def hold(self, path):
        self.held[path] = threading.Event()

    def release(self):
        for event in self.held.values():
            event.set()


class TypingIntoTheSignInPageTest(harness.SignInSiteTest):
    def test_letters_typed_as_the_start_up_nudge_comes_all_stay_and_an_import_waits(self):
        # The sign-in takes its time: no listing completes, so the start-up nudge comes while
        # the user is still typing the address.
        program = self.start(["--chatgpt-start=%s/?next=/" % self.sign_in.origin,
                              "--sign-in-origin=%s" % self.sign_in.origin])
        mark = program.output_mark()
        program.wait_for(CHATGPT, "return document.readyState === 'complete' && !!document.getElementById('email');")
        # A letter at a time into the focused field, each with its input event, as a keyboard
        # does, from before the terms are accepted until the test says stop; the typist lives in
        # the page, so a reload or a navigation would end it.
        program.eval(CHATGPT, """
          var e = document.getElementById('email'); e.focus();
          window.__typed = 0; window.__sameDocument = true;
          var text = %s;
          window.__typist = setInterval(function () {
            if (window.__typed >= text.length) return;
            e.value += text[window.__typed++];
            e.dispatchEvent(new InputEvent('input', {bubbles: true, data: e.value.slice(-1)}));
          }, 300);
          return true;""" % json.dumps(TYPED))
        agree(program)
        program.wait_output("[provider-index] listing held for chatgpt: its window shows a sign-in page",
                            timeout=120, since=mark)
        at_nudge = program.eval(CHATGPT, "return window.__typed;")
        self.assertTrue(0 < at_nudge < len(TYPED), "the nudge did not meet a user typing: %d" % at_nudge)

        # An import asked for now (a sync by hand, forced or not) leaves the page too, and says
        # what to do.
        before = program.windows()[CHATGPT]
        for forced in (True, False):
            answer = program.invoke(MAIN, "import_provider_thread",
                                    {"service": "chatgpt", "remoteThreadId": REDIRECTED, "forceReload": forced})
            self.assertEqual(answer, {"error": "Finish signing in to ChatGPT in the ChatGPT window first, then sync "
                                               "again."}, forced)
        # The typing goes on, into the same field of the same page; every letter is there.
        typed = program.wait_for(CHATGPT, "return window.__typed >= %d && window.__typed;"
                                 % min(len(TYPED), at_nudge + 4), timeout=60)
        self.assertGreater(typed, at_nudge)
        state = program.eval(CHATGPT, "clearInterval(window.__typist);"
                                      " return {email: document.getElementById('email').value, typed: window.__typed,"
                                      " same: window.__sameDocument === true, origin: location.origin,"
                                      " focused: document.activeElement && document.activeElement.id};")
        self.assertEqual(state, {"email": TYPED[:state["typed"]], "typed": state["typed"], "same": True,
                                 "origin": self.sign_in.origin, "focused": "email"})
        after = program.windows()[CHATGPT]
        self.assertEqual((after["position"], after["url"], after["visible"]),
                         (before["position"], before["url"], before["visible"]))


class NothingRunsOnAForeignHostTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.foreign = Elsewhere()
        cls.server = Provider(cls.foreign.origin)

    @classmethod
    def tearDownClass(cls):
        cls.server.release()
        cls.foreign.close()
        cls.server.close()

    def mark(self, program):
        return len(program.output), len(program.errors)

    def kick_lines(self, program, since):
        # An evaluated kick is told on standard output, a refused or failed one on standard error.
        lines = list(program.output)[since[0]:] + list(program.errors)[since[1]:]
        return [line for line in lines if "delayed import kick" in line]

    def wait_kick(self, program, since):
        end = harness.deadline(90)
        while time.time() < end and not self.kick_lines(program, since):
            time.sleep(0.2)
        return self.kick_lines(program, since)

    def assert_sync_ended_with(self, program, message):
        program.wait_for(MAIN, "return %s === %s;" % (STATUS, json.dumps(message)), timeout=60)

    def assert_commands_refused(self, program, how):
        program.wait_for(CHATGPT, "return !!document.getElementById('elsewhere');")
        shown = program.eval(CHATGPT, "return location.href;")
        for command, args in COMMANDS:
            self.assertEqual(program.invoke(MAIN, command, args), {"error": NOT_CHATGPT}, (how, command))
        self.assertEqual(program.eval(CHATGPT, "return [location.href, window.__injected === undefined];"),
                         [shown, True], how)
        self.assertEqual(program.eval(CHATGPT, SEEN), [], how)

    def test_by_redirect_and_by_navigation_nothing_is_sent_or_run_abroad(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        # No listing completes here, so the start-up nudge comes and sends a foreign page home:
        # on a busy machine it fell in the middle of the sequences. It is let pass first.
        program.wait_output("[provider-index] startup nudge", timeout=60)
        program.wait_for(CHATGPT, harness.LOADED)

        # By a redirect: the window is sent to a conversation whose address goes abroad, and the
        # three script commands meet the foreign page.
        program.navigate(CHATGPT, self.server.origin + "/c/" + REDIRECTED)
        self.assertEqual(program.eval(CHATGPT, "return location.origin;"), self.foreign.origin)
        self.assert_commands_refused(program, "redirect")

        # A forced sync of that conversation: the window goes home first (the request itself
        # never runs abroad), then to the conversation, which redirects; the kick finds the
        # foreign page, evaluates nothing, and the sync ends with its own sentence.
        since = self.mark(program)
        answer = program.invoke(MAIN, "import_provider_thread",
                                {"service": "chatgpt", "remoteThreadId": REDIRECTED, "forceReload": True})
        self.assertEqual(answer, {"error": "Open and log into the ChatGPT provider window before importing."})
        program.wait_for(CHATGPT, "return location.origin === %s && document.readyState === 'complete';"
                         % json.dumps(self.server.origin), timeout=60)
        self.assertEqual(program.invoke(MAIN, "import_provider_thread",
                                        {"service": "chatgpt", "remoteThreadId": REDIRECTED, "forceReload": True}),
                         {"ok": None})
        program.wait_for(CHATGPT, "return location.origin === %s && !!document.getElementById('elsewhere');"
                         % json.dumps(self.foreign.origin), timeout=60)
        self.assertEqual(self.wait_kick(program, since),
                         ["[provider-import] delayed import kick refused: %s\n" % NOT_CHATGPT])
        self.assert_sync_ended_with(program, NOT_CHATGPT + " " + UNCHANGED)
        self.assertEqual(program.eval(CHATGPT, SEEN), [])

        # By navigation: a forced sync opens a conversation that is slow to come, and the user
        # goes elsewhere meanwhile. The kick wakes to the foreign page the user chose.
        for attempt in range(3):
            program.navigate(CHATGPT, self.server.origin + "/chatgpt/")
            slow = "0e2e0000-bbbb-4ccc-8ddd-00000000%04d" % (266 + attempt)
            self.server.hold("/c/" + slow)
            since = self.mark(program)
            self.assertEqual(program.invoke(MAIN, "import_provider_thread",
                                            {"service": "chatgpt", "remoteThreadId": slow, "forceReload": True}),
                             {"ok": None})
            program.eval(CHATGPT, "location.href = %s; return true;"
                         % json.dumps(self.foreign.origin + "/chosen/by/the/user"))
            try:
                program.wait_for(CHATGPT, "return location.origin === %s && !!document.getElementById('elsewhere');"
                                 % json.dumps(self.foreign.origin), timeout=60)
            except AssertionError as error:
                shown = program.eval(CHATGPT, "return [location.href, document.readyState];")
                raise AssertionError("%s; the page: %r; the program's last lines: %s; and on stderr: %s"
                                     % (error, shown, "".join([l for l in program.output if not l.startswith("E2E {")][-40:]),
                                        "".join(list(program.errors)[-40:])))
            lines = self.wait_kick(program, since)
            self.server.release()
            # Only a machine so slow that the user's page came after the kick's 8 s leaves the
            # kick to the ChatGPT page being left; the sequence is then tried again.
            if lines != ["[provider-import] delayed import kick evaluated\n"]:
                break
        self.assertEqual(lines, ["[provider-import] delayed import kick refused: %s\n" % NOT_CHATGPT])
        self.assert_sync_ended_with(program, NOT_CHATGPT + " " + UNCHANGED)
        self.assertEqual(program.eval(CHATGPT, SEEN), [])
        self.assert_commands_refused(program, "navigation")

        # The foreign site was asked for its pages only: no session, conversation or listing.
        self.assertEqual(set(self.foreign.asked()), {"/c/" + REDIRECTED, "/chosen/by/the/user"})


if __name__ == "__main__":
    import unittest
    unittest.main()
