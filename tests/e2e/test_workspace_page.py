"""The workspace page in the real web view: terms gate, page API and access rules, and the
security policy of our own page."""
import json
import os
import re
import time
import unittest

import harness

MAIN = "workspace-shell"
CHATGPT = "chatgpt-service-native"

GATE_SHOWN = ("var g = document.getElementById('terms-gate');"
              "return !!g && !g.classList.contains('hidden');")
BOOTED = "return document.body.classList.contains('app-ready');"
# One value from each style sheet of the page: [selector, property, computed value].
SHEET_PROBES = [
    ["#app-shell", "overflowY", "hidden"],
    ["#sidebar", "paddingTop", "26px"],
    ["#thread-title", "fontSize", "32px"],
    [".composer-frame", "borderTopLeftRadius", "28px"],
    ["#memory-panel", "zIndex", "60"],
    [".gate-card", "borderTopLeftRadius", "16px"],
]


def element_ids():
    """The ids the front end binds at boot, read from its own table."""
    with open(os.path.join(harness.HERE, "..", "..", "web", "src", "core", "elements.js")) as f:
        source = f.read()
    table = source[source.index("ELEMENT_IDS"):]
    table = table[table.index("[") + 1:table.index("]")]
    return re.findall(r'"([a-z0-9-]+)"', table)


class WorkspacePageTest(harness.ProgramTest):
    def test_terms_gate_then_straight_to_the_workspace(self):
        program = self.start()
        program.wait_for(MAIN, GATE_SHOWN)
        path, colours = program.snapshot(MAIN, "terms-gate.png")
        self.assertGreater(colours, 8, "terms gate snapshot looks blank: " + path)

        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        prefs_path = os.path.join(self.scratch.data_dir, "preferences.json")
        deadline = harness.deadline(45)
        while True:
            try:
                with open(prefs_path) as f:
                    if json.load(f).get("eula_accepted_version") == "1.0":
                        break
            except (OSError, ValueError):
                pass
            self.assertLess(time.time(), deadline, "the acceptance was not saved")
            time.sleep(0.1)
        program.wait_for(MAIN, BOOTED)
        program.stop()

        program = self.start()
        program.wait_for(MAIN, BOOTED)
        self.assertFalse(program.eval(MAIN, GATE_SHOWN))
        # The front end's modules all ran (boot finished), and every sheet styles.css imports applies.
        mismatches = program.eval(MAIN, """
          return %s.filter(function (c) {
            return getComputedStyle(document.querySelector(c[0]))[c[1]] !== c[2];
          }).map(function (c) { return c.join(' '); });""" % json.dumps(SHEET_PROBES))
        self.assertEqual(mismatches, [])
        path, colours = program.snapshot(MAIN, "workspace.png")
        self.assertGreater(colours, 8, "workspace snapshot looks blank: " + path)

    def test_page_api_access_rules_and_policy(self):
        program = self.start()
        program.wait_for(MAIN, "return !!(window.__ORVANEL__ && window.__ORVANEL__.core);")
        origin = self.server.origin
        tls = harness.FixtureServer(tls=True)
        self.addCleanup(tls.close)
        result = program.request("trust_certificate", label=MAIN, path=tls.certificate, host="127.0.0.1")
        self.assertTrue(result.get("ok"), result)
        program.eval(MAIN, """
          window.__t = {};
          var api = window.__ORVANEL__;
          api.event.listen('provider-bridge-status', function () {})
            .then(function (un) { __t.listen = typeof un; }, function (e) { __t.listen = 'refused: ' + e; });
          api.core.invoke('plugin:clipboard-manager|write_text', {text: 'x'})
            .then(function () { __t.clip = 'allowed'; }, function (e) { __t.clip = String(e); });
          api.core.invoke('no_such_command', {})
            .then(function () { __t.missing = 'ok'; }, function (e) { __t.missing = String(e); });
          // Policy: no inline script, style attributes apply, no http images, no foreign fetch.
          var s = document.createElement('script');
          s.textContent = 'window.__t.inline = true;';
          document.head.appendChild(s);
          var d = document.createElement('div');
          d.setAttribute('style', 'color: rgb(1, 2, 3)');
          document.body.appendChild(d);
          __t.style = getComputedStyle(d).color;
          var img = new Image();
          img.onload = function () { __t.img = 'loaded'; };
          img.onerror = function () { __t.img = 'blocked'; };
          img.src = '%(origin)s/pixel.png';
          var secure = new Image();
          secure.onload = function () { __t.https_img = 'loaded'; };
          secure.onerror = function () { __t.https_img = 'blocked'; };
          secure.src = '%(tls)s/pixel.png';
          fetch('%(origin)s/chatgpt/').then(function () { __t.fetch = 'allowed'; },
                                              function () { __t.fetch = 'refused'; });
          return true;
        """ % {"origin": origin, "tls": tls.origin})
        results = program.wait_for(MAIN, "var t = window.__t; return t.listen && t.clip && t.missing && t.img && t.https_img && t.fetch ? t : null;")
        self.assertEqual(results["listen"], "function")
        self.assertEqual(results["clip"], "Command plugin:clipboard-manager|write_text not allowed by ACL")
        self.assertEqual(results["missing"], "Command no_such_command not found")
        self.assertNotIn("inline", results)
        self.assertEqual(results["style"], "rgb(1, 2, 3)")
        self.assertEqual(results["img"], "blocked")
        self.assertEqual(results["https_img"], "loaded")
        self.assertEqual(results["fetch"], "refused")

    def test_shell_ids_and_no_navigation_away(self):
        program = self.start()
        program.wait_for(MAIN, "return location.protocol === 'orvanel:' && document.readyState === 'complete';")
        ids = element_ids()
        missing = program.eval(MAIN, "return %s.filter(function (id) { return !document.getElementById(id); });"
                               % json.dumps(ids))
        self.assertEqual(missing, [])
        # A dropped file or a stray link would navigate the page; the workspace stays.
        program.eval(MAIN, "location.href = 'file:///etc/hostname'; return true;")
        # WebKit drops a step of this page to another address before the window is asked (no
        # refusal of the window's comes, unlike in a provider window), so nothing signals it.
        time.sleep(0.5)
        self.assertTrue(program.eval(MAIN, "return location.href.indexOf('orvanel://app/index.html') === 0;"))

    def test_provider_page_cannot_reach_plugins_commands_or_our_files(self):
        program = self.start()
        program.wait_for(CHATGPT, "return !!window.__ORVANEL_INTERNALS__ && %s;" % harness.PAGE_LOADED)
        program.eval(CHATGPT, """
          window.__t = {};
          var i = window.__ORVANEL_INTERNALS__;
          i.invoke('plugin:event|listen', {event: 'provider-bridge-status'})
            .then(function () { __t.listen = 'allowed'; }, function (e) { __t.listen = String(e.message || e); });
          i.invoke('delete_thread_local_copy', {threadId: 'thread_x'})
            .then(function () { __t.read = 'allowed'; }, function (e) { __t.read = String(e.message || e); });
          i.invoke('debug_log', {message: 'from the fixture page'})
            .then(function (v) { __t.log = 'answered ' + JSON.stringify(v); }, function (e) { __t.log = String(e.message || e); });
          fetch('orvanel://app/index.html').then(function (r) { return r.text(); })
            .then(function (t) { __t.file = t.length ? 'read' : 'empty'; }, function () { __t.file = 'refused'; });
          return true;
        """)
        results = program.wait_for(CHATGPT, "var t = window.__t; return t.listen && t.read && t.log && t.file ? t : null;")
        self.assertEqual(results["listen"], "Command plugin:event|listen not allowed by ACL")
        self.assertEqual(results["read"], "Command delete_thread_local_copy not allowed by ACL")
        self.assertEqual(results["log"], "answered null")
        self.assertIn(results["file"], ("refused", "empty"))


if __name__ == "__main__":
    unittest.main()
