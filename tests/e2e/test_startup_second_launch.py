"""A second launch while the program runs hands over to it: the workspace comes back, whether
it was closed alone or with the ChatGPT window."""
import unittest

import harness
from test_startup import wait_visible


class SecondLaunchTest(harness.ProgramTest):
    def test_close_hides_and_second_launch_reopens(self):
        program = self.start()
        program.request("close", label="workspace-shell")
        wait_visible(self, program, "workspace-shell", False, "main window still visible after close")
        # Closing the ChatGPT window hides it too; the program lives on.
        program.request("close", label="chatgpt-service-native")
        wait_visible(self, program, "chatgpt-service-native", False, "ChatGPT window still visible after close")
        self.assertTrue(program.alive())
        self.assertIn("chatgpt-service-native", program.windows())

        second = harness.launch_second(self.scratch, self.server)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_visible(self, program, "workspace-shell", True, "second launch did not show the main window")

    def test_a_closed_workspace_takes_its_parked_window_along_and_a_second_launch_brings_both(self):
        program = self.start()
        wait_visible(self, program, "chatgpt-service-native", True, "ChatGPT window never shown")
        program.request("close", label="workspace-shell")
        wait_visible(self, program, "workspace-shell", False, "main window still visible after close")
        # The parked window was never opened by the user: nothing of Orvanel stays on screen.
        wait_visible(self, program, "chatgpt-service-native", False, "parked ChatGPT window left on screen")

        second = harness.launch_second(self.scratch, self.server)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_visible(self, program, "workspace-shell", True, "second launch did not show the main window")
        wait_visible(self, program, "chatgpt-service-native", True, "second launch did not park ChatGPT again")
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
