"""Choosing the Claude tab in the real program: the Claude window is parked behind the
workspace and the workspace keeps the focus, on a bare X server and under a window manager
(which may refuse a window's request to come forward). Runs on a display of its own."""
import os
import shutil
import subprocess
import time
import unittest

import harness

WS, GPT, CL = "workspace-shell", "chatgpt-service-native", "claude-service-native"
WINDOW_MANAGER = "openbox"


class WindowOrderTest(harness.ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.FixtureServer(root="chatgpt")
        # A signed-in Claude: a sign-in page comes forward on its own path once its observer
        # reports it, so with the sign-in fixture the order depended on when that report came.
        cls.claude = harness.FixtureServer(root="claude-home")

    @classmethod
    def tearDownClass(cls):
        for server in (cls.server, cls.claude):
            server.close()

    def start_program(self):
        program = harness.Program(self.scratch, self.server, extra_args=[
            "--chatgpt-start=%s/" % self.server.origin, "--claude-origin=%s" % self.claude.origin])
        self.addCleanup(program.stop)
        program.wait_for(WS, "return !!(window.__ORVANEL_INTERNALS__ && document.body);")
        program.wait_for(GPT, harness.LOADED)
        return program

    def start_window_manager(self, name=WINDOW_MANAGER):
        binary = shutil.which(name)
        if not binary:
            self.skipTest("no window manager: %s is not installed (tools/install-deps.sh installs it)"
                          % name)
        if name == "openbox":
            config = os.path.join(self.scratch.root, "openbox.xml")
            with open(config, "w") as f:
                f.write('<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc">'
                        '<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>'
                        '</openbox_config>')
            command = [binary, "--config-file", config]
        else:
            # Metacity keeps the focus where the user's last action put it (focus-stealing
            # prevention by user time), unlike openbox's focus-new rule.
            command = [binary, "--sm-disable", "--no-composite"]
        wm = subprocess.Popen(command, env=self.scratch.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            wm.terminate()
            try:
                wm.wait(timeout=harness.scaled(10))
            except subprocess.TimeoutExpired:
                wm.kill()
                wm.wait()
        self.addCleanup(stop)
        # The manager owns the screen once it holds the selection for it.
        deadline = harness.deadline(20)
        while time.time() < deadline:
            probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.scratch.env,
                                   capture_output=True, text=True) if shutil.which("xprop") else None
            if probe is None or "window id" in probe.stdout:
                break
            time.sleep(0.2)
        time.sleep(harness.scaled(1))

    def order(self, program):
        """True when Claude stands parked under the focused workspace; else what was seen."""
        w = program.windows()
        main, win = w[WS], w[CL]
        stack = program.stack()
        ok = (win["visible"] and main["focused"] and not win["focused"] and
              CL in stack and WS in stack and stack.index(CL) < stack.index(WS))
        return True if ok else {"main": main, "claude": win, "stack": stack}

    def choose_claude_twice(self, program):
        for _ in range(2):
            self.assertEqual(program.invoke(WS, "reveal_service_window", {"service": "claude"}), {"ok": None})
            self.wait_until("Claude behind the focused workspace", lambda: self.order(program))
            # A late raise or focus change by the window manager would show after a moment.
            time.sleep(harness.scaled(1.5))
            self.assertIs(self.order(program), True)
            self.assertEqual(program.invoke(WS, "reveal_service_window", {"service": "chatgpt"}), {"ok": None})
            self.wait_until("Claude hidden", lambda: not program.windows()[CL]["visible"])

    def click_claude_tab_on_a_fresh_store(self, program):
        """The user's way: past the terms gate, the Claude tab clicked while nothing of Claude is
        stored and its list never came in this run, so the tab starts the listing."""
        program.wait_for(WS, "var g = document.getElementById('terms-gate');"
                             " return !!g && !g.classList.contains('hidden');", timeout=60)
        program.eval(WS, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(WS, "return document.body.classList.contains('app-ready');", timeout=60)
        program.eval(WS, "document.getElementById('service-claude').click(); return true;")
        self.wait_until("Claude behind the focused workspace", lambda: self.order(program))
        time.sleep(harness.scaled(1.5))
        self.assertIs(self.order(program), True)

    def test_choosing_claude_keeps_the_workspace_in_front_without_a_window_manager(self):
        self.choose_claude_twice(self.start_program())

    def test_choosing_claude_keeps_the_workspace_in_front_under_a_window_manager(self):
        self.start_window_manager()
        self.choose_claude_twice(self.start_program())

    def test_the_claude_tab_on_a_fresh_store_keeps_the_workspace_in_front(self):
        self.click_claude_tab_on_a_fresh_store(self.start_program())

    def test_the_claude_tab_on_a_fresh_store_keeps_the_workspace_in_front_under_a_window_manager(self):
        self.start_window_manager()
        self.click_claude_tab_on_a_fresh_store(self.start_program())

    # Metacity focuses every newly mapped window unless told not to, while keeping Claude
    # stacked behind: the keys went to the window the user cannot see.
    def test_the_claude_tab_on_a_fresh_store_keeps_the_workspace_in_front_under_metacity(self):
        self.start_window_manager("metacity")
        program = self.start_program()
        self.click_claude_tab_on_a_fresh_store(program)
        self.choose_claude_twice(program)


if __name__ == "__main__":
    unittest.main()
