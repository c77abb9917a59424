"""Find in the open thread, in the real program: the store reads each turn's text, counts the
matches it can and sends the turns only the page can judge whole, and the bar shows the sum."""
import unittest

import harness
import test_transcript

MAIN = test_transcript.MAIN

OPEN_AND_TYPE = """
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}));
  var input = document.getElementById('thread-search-input');
  input.value = %s;
  input.dispatchEvent(new Event('input', {bubbles: true}));
  return true;
"""

# The bar's count without the place of the active match ("150" of "150/150").
COUNT_IS = ("var c = document.getElementById('thread-search-count');"
            " return !!c && c.textContent.replace(/^\\d+\\//, '') === %s;")


class TranscriptFindTest(harness.ProgramTest):
    def test_find_counts_stored_text_and_the_turns_only_the_page_reads(self):
        program = test_transcript.TranscriptTest.open_seeded_thread(self)
        # 150 questions, counted by the store from each turn's text; 6 replies kept only as
        # captured markup, whose text only the page reads; "step" in the 143 markdown replies.
        for query, shown in (("QUESTION", "150"), ("captured reply", "6"), ("Step", "143"), ("nowhere at all", "No results")):
            program.eval(MAIN, OPEN_AND_TYPE % harness.json.dumps(query))
            program.wait_for(MAIN, COUNT_IS % harness.json.dumps(shown), timeout=30)


if __name__ == "__main__":
    unittest.main()
