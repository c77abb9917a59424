// A turn's text lays out in a time that grows with its length: where turn text keeps its white
// space, no rule lets a line break at any character, which makes long runs of blanks or tabs
// take quadratic layout time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readStyleSheet } from "./harness.mjs";

const BREAK_ANYWHERE = [/overflow-wrap\s*:\s*anywhere/, /word-break\s*:\s*(break-word|break-all)/];

test("turn text never breaks anywhere", () => {
  const sheet = readStyleSheet().replace(/\/\*[\s\S]*?\*\//g, "");
  const rules = [...sheet.matchAll(/([^{}]+)\{([^{}]*)\}/g)]
    .map(([, selector, body]) => ({ selector: selector.trim(), body }))
    .filter((rule) => /\.turn-(content|plain|rich)\b/.test(rule.selector));
  assert.ok(rules.length > 5, "the transcript's rules are read");
  for (const rule of rules) {
    for (const pattern of BREAK_ANYWHERE) assert.doesNotMatch(rule.body, pattern, rule.selector);
  }
});
