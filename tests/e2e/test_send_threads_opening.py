"""A message sent as its thread opens, while the sync of opening reloads the ChatGPT page,
goes to the page the reload brings, and the composer stays locked until its reply is in."""
import json
import unittest

from provider_fixture import reply_for
from send_driver import CHATGPT, MAIN
from test_send_threads import COMPOSER, CONV_B, SendThreadsCase, type_and_enter


class SendAsThreadOpensTest(SendThreadsCase):
    def test_a_message_sent_as_its_thread_opens_holds_the_composer_until_its_reply_is_in(self):
        """The ChatGPT page shows B's conversation; opening B syncs it, which reloads that page,
        and Enter comes at once: the message goes to the page the reload brings, and the
        composer stays locked until the reply is in."""
        self.store_alpha_and_beta()
        program, s = self.start_on_alpha()
        program.navigate(CHATGPT, "/c/" + CONV_B)
        program.wait_for(CHATGPT, "return !!document.getElementById('prompt-textarea');")
        # The document the reload replaces lingers a while before the load starts, as under load:
        # a send handed to it then would end with it.
        program.eval(CHATGPT, "window.addEventListener('beforeunload', function () {"
                     " var end = Date.now() + 3000; while (Date.now() < end) {} }); return true;")
        self.server.state.hold.clear()
        program.eval(MAIN, "window.__e2eNavigations = []; window.__ORVANEL__.event.listen('service-navigation',"
                     " function (m) { window.__e2eNavigations.push((m && m.payload || m).url); }); return true;")
        program.eval(MAIN, "document.querySelector('#thread-list [data-thread-id=%s]').click(); return true;"
                     % json.dumps("thread_e2e_b"))
        # Enter as soon as the sync has asked for the reload.
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Beta' && "
                         "window.__e2eNavigations.some(function (u) { return u.indexOf(%s) >= 0; });"
                         % json.dumps(CONV_B), timeout=30)
        type_and_enter(program, "Sent as Beta opens")
        attempt = self.attempt_of(s, "thread_e2e_b", "Sent as Beta opens")

        # The reply's first part is in and the rest held: its send runs in the page now shown.
        s.wait_status(attempt, "streaming", timeout=60)
        program.wait_for(CHATGPT, "return window.__orvanelProviderBridgeActive === true && "
                         "document.readyState === 'complete';", timeout=30)
        held = program.eval(MAIN, COMPOSER)
        self.assertEqual((held["title"], held["label"], held["inputDisabled"]), ("Beta", "■", True), held)
        self.server.state.hold.set()
        s.wait_status(attempt, "done", timeout=90)
        self.assertEqual(s.reply_of(attempt), [reply_for("Sent as Beta opens")])
        self.assertNotIn("stalled_after_accept", s.statuses(attempt))
        program.wait_for(MAIN, "return document.getElementById('composer-send').textContent === '↑';")
        self.assertEqual(self.server.state.texts("chatgpt"), ["Sent as Beta opens"])


if __name__ == "__main__":
    unittest.main()
