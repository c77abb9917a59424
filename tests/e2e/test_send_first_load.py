"""A send made while the ChatGPT window's first page is still on its way: its conversation is
opened in place of that load, and the send goes out once the conversation's page has loaded."""
import unittest

import provider_fixture
from provider_fixture import reply_for
from send_driver import CHATGPT, Sender

CONV = "0e2e0000-5555-4222-8333-444455556666"


class SendDuringFirstLoadTest(provider_fixture.ProviderTest):
    def test_a_send_as_the_start_page_loads_goes_out_in_its_conversation(self):
        # The start page is asked for and not answered: its load has begun, and nothing of it
        # stands in the window when the send opens the conversation in its place.
        self.server.state.start_page_open.clear()
        program = self.start()
        s = Sender(program, self.scratch.data_dir)
        program.wait_output("[chatgpt] page started: %s/chatgpt/" % self.server.origin)
        thread = s.invoke("upsert_cached_thread_metadata", {"service": "chatgpt", "remoteThreadId": CONV,
                                                            "title": "Early"})["id"]
        attempt = s.send(thread, "chatgpt", "Sent before the page came")
        s.wait_status(attempt, "done", timeout=60)
        self.assertEqual(s.statuses(attempt)[0], "navigating")
        self.assertEqual(s.reply_of(attempt), [reply_for("Sent before the page came")])
        self.assertIn("/c/" + CONV, program.windows()[CHATGPT]["url"])
        self.assertEqual(self.server.state.texts("chatgpt"), ["Sent before the page came"])


if __name__ == "__main__":
    unittest.main()
