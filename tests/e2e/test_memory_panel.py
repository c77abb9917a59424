"""The memory panel in the real web view: a file dropped on the window becomes a memory of the
open thread, a file picked in the panel too, and the panel's look is kept as a screenshot."""
import json
import os
import time

import harness

MAIN = "workspace-shell"
BOOTED = "return document.body.classList.contains('app-ready');"
NOTES = "Deploy checklist\n- run the migrations\n- <b>restart</b> the workers\n"


def invoke(program, command, args):
    """Calls a command from the workspace page and waits for its answer."""
    program.eval(MAIN, """
      window.__call = null;
      window.__ORVANEL__.core.invoke(%s, %s).then(
        function (v) { window.__call = {ok: v}; }, function (e) { window.__call = {error: String(e)}; });
      return true;""" % (json.dumps(command), json.dumps(args)))
    return program.wait_for(MAIN, "return window.__call;")


class MemoryPanelTest(harness.ProgramTest):
    def open_thread(self):
        program = self.start()
        program.wait_for(MAIN, "var g = document.getElementById('terms-gate');"
                               "return !!g && !g.classList.contains('hidden');")
        program.eval(MAIN, "document.getElementById('terms-agree').click(); return true;")
        program.wait_for(MAIN, BOOTED)
        created = invoke(program, "create_local_thread", {"service": "chatgpt", "title": "Release prep"})
        self.assertIn("ok", created, created)
        program.stop()
        # Next start restores the only thread.
        program = self.start()
        program.wait_for(MAIN, BOOTED)
        program.wait_for(MAIN, "return document.getElementById('thread-title').textContent === 'Release prep';")
        program.eval(MAIN, "document.getElementById('jump-memory').click(); return true;")
        program.wait_for(MAIN, "return !document.getElementById('memory-panel').classList.contains('hidden');")
        return program, created["ok"]["id"]

    def memory_names(self, program):
        return program.eval(MAIN, """return Array.prototype.map.call(
          document.querySelectorAll('#memory-list .memory-item'), function (row) {
            var name = row.querySelector('.memory-name');
            return name ? name.textContent : row.querySelector('.memory-badge').textContent;
          });""")

    def test_dropped_and_picked_files_become_memories_of_the_open_thread(self):
        program, thread_id = self.open_thread()
        folder = os.path.join(self.scratch.root, "drop")
        os.makedirs(folder)
        notes = os.path.join(folder, "deploy notes (1).md")
        with open(notes, "w") as f:
            f.write(NOTES)

        # A path no drop delivered is never read.
        probe = invoke(program, "read_dropped_file", {"path": notes})
        self.assertIn("Could not access file: not a file dropped on the workspace", probe.get("error", ""))
        self.assertTrue(program.request("drop_files", paths=[notes, folder]).get("ok"))
        program.wait_for(MAIN, "return document.querySelectorAll('#memory-list .memory-item').length === 1;")
        self.assertEqual(self.memory_names(program), ["deploy notes.md"])
        memories = invoke(program, "list_memories", {"threadId": thread_id})["ok"]
        self.assertEqual([(m["category"], m["label"], m["content"]) for m in memories],
                         [("file", "deploy notes.md", NOTES)])
        self.assertEqual(program.eval(MAIN, "return document.querySelectorAll('#memory-list b').length;"), 0)

        # A file picked in the panel, read by the page itself.
        program.eval(MAIN, """
          var data = new DataTransfer();
          data.items.add(new File(['CREATE TABLE users (id integer primary key, email text);\\n'],
                                  'schema copy.sql', {type: 'text/plain'}));
          var input = document.getElementById('memory-file-input');
          input.files = data.files;
          input.dispatchEvent(new Event('change'));
          return true;""")
        program.wait_for(MAIN, """return Array.prototype.some.call(
          document.querySelectorAll('#memory-list .memory-name'),
          function (n) { return n.textContent === 'schema.sql'; });""")
        memories = invoke(program, "list_memories", {"threadId": thread_id})["ok"]
        self.assertIn(("file", "schema.sql"), [(m["category"], m["label"]) for m in memories])
        count = program.eval(MAIN, "return document.getElementById('memory-count').textContent;")
        self.assertRegex(count, r"^\(\d\) · \d+ ref files?$")

        path, colours = program.snapshot(MAIN, "memory-panel.png")
        self.assertGreater(colours, 8, "memory panel snapshot looks blank: " + path)


if __name__ == "__main__":
    import unittest
    unittest.main()
