"""The provider windows in the real program: opening one in front of the workspace, a sign-in
page brought forward and parked again after signing in, our page for a provider page that
cannot load with a Retry that works once the site is back, and quitting by Ctrl+Q and by
signal. ChatGPT, Claude and a sign-in host each have a fixture server of their own."""
import signal
import unittest

import harness

WS, GPT, CL = "workspace-shell", "chatgpt-service-native", "claude-service-native"


def within(win, main):
    """True when the window, frame and all, lies wholly inside the workspace's rectangle."""
    (mx, my), (mw, mh) = main["position"], main["outer_size"]
    (x, y), (w, h) = win["position"], win["outer_size"]
    return mx <= x and my <= y and x + w <= mx + mw and y + h <= my + mh


class ServiceWindowsTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.FixtureServer(root="chatgpt")
        cls.claude = harness.FixtureServer(root="claude")
        cls.sign_in = harness.FixtureServer(root="signin")

    @classmethod
    def tearDownClass(cls):
        for server in (cls.server, cls.claude, cls.sign_in):
            server.close()

    def start(self, chatgpt=None):
        chatgpt = chatgpt or self.server
        program = harness.Program(self.scratch, chatgpt, extra_args=[
            "--chatgpt-start=%s/" % chatgpt.origin, "--claude-origin=%s" % self.claude.origin,
            "--sign-in-origin=%s" % self.sign_in.origin])
        self.addCleanup(program.stop)
        program.wait_for(WS, "return !!(window.__ORVANEL_INTERNALS__ && document.body);")
        program.wait_for(GPT, harness.LOADED)
        return program

    def parked(self, program, label):
        """True when the window sits at the parked place behind the workspace, which has the
        focus; else what was seen."""
        w = program.windows()
        main, win = w[WS], w[label]
        stack = program.stack()
        ok = (win["visible"] and within(win, main) and main["focused"] and
              label in stack and stack.index(label) < stack.index(WS))
        return True if ok else {"main": main, "window": win, "stack": stack}

    def in_front(self, program, label):
        w = program.windows()
        stack = program.stack()
        ok = w[label]["visible"] and w[label]["focused"] and stack and stack[-1] == label
        return True if ok else {"window": w[label], "stack": stack}

    def test_opening_chatgpt_from_the_workspace_shows_it_in_front(self):
        program = self.start()
        self.wait_until("ChatGPT parked at start", lambda: self.parked(program, GPT))
        self.assertEqual(program.invoke(WS, "open_service_window", {"service": "chatgpt"}), {"ok": None})
        self.wait_until("ChatGPT in front", lambda: self.in_front(program, GPT))
        w = program.windows()
        self.assertTrue(within(w[GPT], w[WS]), w)
        # The page on the provider's site stays; nothing was reloaded to another address.
        self.assertTrue(w[GPT]["url"].startswith(self.server.origin + "/"), w[GPT]["url"])
        # A name that is neither service is refused from the workspace as well.
        self.assertEqual(program.invoke(WS, "reveal_service_window", {"service": "Claude"}),
                         {"error": "unsupported service: Claude"})

    def test_a_sign_in_page_comes_forward_and_is_parked_again_after_signing_in(self):
        program = self.start()
        self.wait_until("ChatGPT parked at start", lambda: self.parked(program, GPT))
        program.eval(GPT, "location.href = %r + '/?next=' + encodeURIComponent(%r); return true;"
                     % (self.sign_in.origin, self.server.origin + "/"))
        program.wait_output("[provider-auth] chatgpt login surface appeared")
        self.wait_until("sign-in page in front", lambda: self.in_front(program, GPT))
        self.assertTrue(program.windows()[GPT]["url"].startswith(self.sign_in.origin))
        program.snapshot(GPT, "service-windows-sign-in.png")

        # Signing in returns to the provider's page; the surface is gone.
        program.wait_for(GPT, "return !!document.getElementById('log-in');")
        program.eval(GPT, "document.getElementById('log-in').click(); return true;")
        program.wait_output("[provider-auth] chatgpt login surface cleared; awaiting session proof")
        program.wait_for(GPT, "return !!document.getElementById('marker');")
        # The workspace shows its ChatGPT tab again: the window goes back behind it.
        self.assertEqual(program.invoke(WS, "reveal_service_window", {"service": "chatgpt"}), {"ok": None})
        self.wait_until("ChatGPT parked again", lambda: self.parked(program, GPT))

    def test_a_page_that_cannot_load_shows_our_page_and_retry_loads_it_once_back(self):
        site = harness.FixtureServer(root="chatgpt")
        port = site.port
        program = self.start(chatgpt=site)
        site.close()
        program.eval(GPT, "location.href = %r; return true;" % (site.origin + "/?from=retry"))
        program.wait_for(GPT, "return !!document.getElementById('ov-error-retry');")
        shown = program.eval(GPT, "return {address: document.getElementById('ov-error-address').textContent,"
                                  " title: document.querySelector('h1').textContent};")
        self.assertEqual(shown["address"], site.origin + "/?from=retry")
        self.assertEqual(shown["title"], "This page could not be loaded")
        # The window still stands at the address that failed.
        self.assertEqual(program.windows()[GPT]["url"], site.origin + "/?from=retry")
        program.snapshot(GPT, "service-windows-error-page.png")

        back = harness.FixtureServer(root="chatgpt", port=port)
        self.addCleanup(back.close)
        program.eval(GPT, "document.getElementById('ov-error-retry').click(); return true;")
        program.wait_for(GPT, "return !!document.getElementById('marker') && location.href;")
        self.assertEqual(program.eval(GPT, "return location.href;"), site.origin + "/?from=retry")

    def test_a_visited_conversation_becomes_a_cached_thread_and_the_page_gets_its_bar(self):
        program = self.start()
        program.eval(GPT, "location.href = %r; return true;" % (self.server.origin + "/c/e2e-conv-0123456789?model=x"))
        program.wait_output("[chatgpt] registered remote-available thread e2e-conv-0123456789 "
                            "(Cached thread e2e-conv-012)")
        program.wait_for(GPT, "return location.pathname.indexOf('/c/') === 0 && "
                              "!!document.getElementById('ov-nav-controls');")
        # A page that is not a web page never takes the provider window's place.
        program.eval(GPT, "location.href = 'data:text/html,<p id=gone>x</p>'; return true;")
        program.wait_output("[provider-window] chatgpt refused a navigation to a data: address")
        self.assertIsNone(program.eval(GPT, "return document.getElementById('gone');"))
        self.assertTrue(program.windows()[GPT]["url"].startswith(self.server.origin + "/c/"))

    def test_ctrl_q_in_a_provider_window_ends_the_program_with_status_0(self):
        program = self.start()
        self.assertEqual(program.invoke(WS, "open_service_window", {"service": "chatgpt"}), {"ok": None})
        self.wait_until("ChatGPT in front", lambda: self.in_front(program, GPT))
        program.request("ctrl_q")
        self.assertEqual(program.proc.wait(timeout=harness.scaled(20)), 0)

    def test_sigterm_and_sigint_end_the_program_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            program = self.start()
            program.proc.send_signal(sig)
            self.assertEqual(program.proc.wait(timeout=harness.scaled(20)), 0, sig)
            self.scratch = harness.Scratch()
            self.addCleanup(self.scratch.cleanup)


if __name__ == "__main__":
    unittest.main()
