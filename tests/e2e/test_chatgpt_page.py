"""The ChatGPT window's document-start script in the real web view, on the fixture ChatGPT page."""
import os
import time

import harness

CONV = "0e2e0000-1111-4222-8333-444455556666"


class ChatgptPageTest(harness.ProgramTest):
    def test_init_script_watches_the_page_and_keeps_its_request_class_whole(self):
        program = self.start()
        label = "chatgpt-service-native"
        program.wait_for(label, "return !!document.getElementById('marker');")
        self.assertTrue(program.eval(label, (
            "return window.__orvanelProviderInitInstalled === true"
            " && XMLHttpRequest.DONE === 4 && XMLHttpRequest.UNSENT === 0"
            " && new XMLHttpRequest() instanceof XMLHttpRequest"
            " && typeof window.__orvanel.ensureProject === 'function';")))

        # A conversation the page loads is captured, then imported silently.
        program.eval(label, "fetch('/chatgpt/backend-api/conversation/e2e.json'); return true;")
        program.wait_for(label, "var c = window.__orvanelCapturedConversations['%s'];"
                                " return !!c && c.data.title === 'E2E trip';" % CONV)
        log = os.path.join(self.scratch.data_dir, "bridge.log")
        # The reader the program evaluates after the load imports it.
        want = "[provider-import-json] auto-importing captured %s turns=2" % CONV
        deadline = harness.deadline(45)
        while True:
            text = open(log).read() if os.path.exists(log) else ""
            if want in text:
                break
            self.assertLess(time.time(), deadline, "no auto-import line in the debug log: %r" % text[-800:])
            time.sleep(0.2)
