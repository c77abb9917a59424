// Opens the front end in a page and runs its text scanners over hostile texts from run `from`
// on, reporting before each run, so that the test can stop a run that does not end.
import { parentPort, workerData } from "node:worker_threads";
import { openPage } from "./harness.mjs";

const { runs, from } = workerData;
const page = await openPage();
for (let index = from; index < runs.length; index += 1) {
  const [name, text] = runs[index];
  parentPort.postMessage({ index });
  const holder = page.document.createElement("div");
  if (name === "renderMarkdownText") page.fn[name](text, holder);
  else if (name === "detectMemoryCandidates") page.fn[name](text, "user");
  else page.fn[name](text);
}
parentPort.postMessage({ done: true });
