// Runs each pattern over each hostile text the way the code uses it (every match of a global
// pattern, one search of any other), from run `from` on, and reports before each run, so that
// the test can stop a run that does not end.
import { parentPort, workerData } from "node:worker_threads";

const { patterns, texts, from } = workerData;

function runOver(pattern, text) {
  if (!pattern.global && !pattern.sticky) {
    pattern.exec(text);
    return;
  }
  pattern.lastIndex = 0;
  for (let rounds = 0; rounds <= text.length; rounds += 1) {
    const match = pattern.exec(text);
    if (!match) return;
    if (match[0] === "") pattern.lastIndex += 1;
  }
}

for (let index = from; index < patterns.length * texts.length; index += 1) {
  const entry = patterns[Math.floor(index / texts.length)];
  parentPort.postMessage({ index });
  runOver(new RegExp(entry.source, entry.flags), texts[index % texts.length]);
}
parentPort.postMessage({ done: true });
