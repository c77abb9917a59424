// The front end's source tree: small files, one owner per top-level name, imports that point one
// way (core <- overlays <- features <- main.js, and among the features from each to those below
// it) with no cycle, calls upward only through the core's signals, one feature writing each
// state field, style sheets by area behind styles.css, and an embedded file list that matches
// what the page loads.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { WEB_DIR } from "./harness.mjs";
import { topLevelNames } from "./module-hooks.mjs";

const SRC = path.join(WEB_DIR, "src");
const MAX_LINES = 600;
// Plain scripts of the page, not modules of the front end.
const CLASSIC_SCRIPTS = new Set(["boot.js", "conversationRenderer.js"]);

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? walk(full) : [full];
  });
}

const cmakeText = fs.readFileSync(path.join(WEB_DIR, "..", "config", "CMakeLists.txt"), "utf8");
// Third-party modules, served under src/vendor/ from node_modules (ORV_WEB_VENDOR_FILES).
const vendorBlock = cmakeText.match(/set\(ORV_WEB_VENDOR_FILES([^)]*)\)/);
const VENDOR_FILES = vendorBlock ? vendorBlock[1].trim().split(/\s+/).map((name) => `vendor/${name}`) : [];
const isVendor = (name) => name.startsWith("vendor/");

const rel = (file) => path.relative(SRC, file).split(path.sep).join("/");
const modules = walk(SRC).filter((file) => file.endsWith(".js") && !CLASSIC_SCRIPTS.has(rel(file)));
const source = new Map(modules.map((file) => [rel(file), fs.readFileSync(file, "utf8")]));

function importsOf(name) {
  const found = [];
  if (isVendor(name)) return found;
  for (const match of source.get(name).matchAll(/^import\s+(?:[^"';]+?\s+from\s+)?["']([^"']+)["']/gm)) {
    found.push(match[1]);
  }
  return found;
}

function resolveImport(from, specifier) {
  return path.posix.normalize(path.posix.join(path.posix.dirname(from), specifier));
}

// The features, bottom to top: a feature imports only those before it here. A feature that
// needs a job done above it sends that job's signal (core/signals.js).
const FEATURE_ORDER = ["transcript", "search", "memory", "threads", "transitions", "composer", "sync"];
// Fields of the core's own STATE record, and those a core module claims for every feature to read,
// by the feature that writes them; every other field is written by the feature that claims it.
const CORE_FIELD_WRITERS = {
  activeService: "threads", threads: "threads", selectedThread: "threads", currentTurns: "transcript",
  providerSendInFlight: "composer", providerBridge: "composer", providerEdit: "composer", stoppedSends: "composer",
  sendBeingPrepared: "composer",
  refreshingThreadIds: "sync", providerImportOutcomeByThread: "sync", syncAsks: "sync",
};

const featureOf = (name) => (name.startsWith("features/") ? name.split("/")[1] : null);

// Module name -> the modules it imports (third-party modules left out).
function importGraph(sources) {
  const graph = new Map();
  for (const [name, text] of sources) {
    const targets = [];
    for (const match of text.matchAll(/^import\s+(?:[^"';]+?\s+from\s+)?["']([^"']+)["']/gm)) {
      const target = resolveImport(name, match[1]);
      if (!isVendor(target)) targets.push(target);
    }
    graph.set(name, targets);
  }
  return graph;
}

// The first import cycle found, as the modules along it (the first one again at the end), or null.
function findCycle(graph) {
  const state = new Map();
  const trail = [];
  const visit = (name) => {
    state.set(name, "open");
    trail.push(name);
    for (const target of graph.get(name) || []) {
      if (state.get(target) === "open") return [...trail.slice(trail.indexOf(target)), target];
      if (!state.has(target)) {
        const cycle = visit(target);
        if (cycle) return cycle;
      }
    }
    trail.pop();
    state.set(name, "done");
    return null;
  };
  for (const name of graph.keys()) {
    if (state.has(name)) continue;
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

// The imports of one feature's modules into features that are not below it.
function upwardImports(graph) {
  const found = [];
  for (const [name, targets] of graph) {
    const from = featureOf(name);
    if (from === null) continue;
    for (const target of targets) {
      const to = featureOf(target);
      if (to !== null && to !== from && !(FEATURE_ORDER.indexOf(to) < FEATURE_ORDER.indexOf(from))) {
        found.push(`${name} imports ${target}`);
      }
    }
  }
  return found;
}

function layer(name) {
  if (name === "main.js") return 3;
  if (isVendor(name)) return -1;
  return { core: 0, overlays: 1, features: 2 }[name.split("/")[0]];
}

test("every module is at most 600 lines and sits in a known layer", () => {
  for (const [name, text] of source) {
    assert.ok(text.split("\n").length <= MAX_LINES + 1, `${name} is over ${MAX_LINES} lines`);
    assert.notEqual(layer(name), undefined, `${name} is outside core/, overlays/ and features/`);
  }
});

test("style sheets are at most 600 lines and styles.css imports every sheet of styles/ once", () => {
  const sheets = walk(SRC).filter((file) => file.endsWith(".css"));
  for (const file of sheets) {
    assert.ok(fs.readFileSync(file, "utf8").split("\n").length <= MAX_LINES + 1, `${rel(file)} is over ${MAX_LINES} lines`);
  }
  const main = fs.readFileSync(path.join(SRC, "styles.css"), "utf8");
  const imported = Array.from(main.matchAll(/^@import url\("([^"]+)"\);$/gm), (match) => match[1]);
  const area = sheets.map(rel).filter((name) => name.startsWith("styles/")).sort();
  assert.deepEqual([...imported].sort(), area);
  assert.equal(new Set(imported).size, imported.length);
  for (const name of area) {
    assert.ok(!/@import/.test(fs.readFileSync(path.join(SRC, name), "utf8")), `${name} imports nothing further`);
  }
});

test("no top-level name is declared in two modules", () => {
  const owners = new Map();
  for (const [name, text] of source) {
    for (const { name: declared } of topLevelNames(text)) {
      assert.ok(!owners.has(declared), `${declared} is declared in ${owners.get(declared)} and ${name}`);
      owners.set(declared, name);
    }
  }
});

test("imports are relative, exist, and point one way", () => {
  for (const name of source.keys()) {
    for (const specifier of importsOf(name)) {
      const target = resolveImport(name, specifier);
      if (isVendor(target)) {
        assert.ok(VENDOR_FILES.includes(target), `${name} imports ${specifier}, which ORV_WEB_VENDOR_FILES does not list`);
        assert.ok(fs.existsSync(path.join(WEB_DIR, "..", "node_modules", target.slice("vendor/".length))),
          `${target} is not installed (npm ci)`);
        continue;
      }
      assert.match(specifier, /^\.\.?\/.*\.js$/, `${name}: ${specifier} is a relative .js path`);
      assert.ok(source.has(target), `${name} imports ${specifier}, which is not a module`);
      assert.notEqual(target, "main.js", `${name} imports the entry`);
      assert.ok(layer(target) <= layer(name), `${name} (a lower layer) imports ${target}`);
    }
  }
});

test("the embedded file list holds exactly the page's files and every module main.js reaches", () => {
  const block = cmakeText.match(/set\(ORV_WEB_FILES([^)]*)\)/);
  assert.ok(block, "config/CMakeLists.txt sets ORV_WEB_FILES");
  const listed = block[1].trim().split(/\s+/);
  const reached = new Set();
  const visit = (name) => {
    if (reached.has(name)) return;
    reached.add(name);
    for (const specifier of importsOf(name)) visit(resolveImport(name, specifier));
  };
  visit("main.js");
  assert.deepEqual([...reached].filter((name) => !isVendor(name) && !listed.includes(`src/${name}`)), [], "imported but not embedded");
  assert.deepEqual(VENDOR_FILES.filter((name) => !reached.has(name)), [], "vendored but imported by no module");
  assert.deepEqual([...source.keys()].filter((name) => !reached.has(name)), [], "modules nothing imports");
  const onDisk = walk(WEB_DIR).filter((file) => !file.includes(`${path.sep}tests${path.sep}`))
    .map((file) => path.relative(WEB_DIR, file).split(path.sep).join("/"));
  assert.deepEqual(listed.filter((name) => !onDisk.includes(name)), [], "listed but missing");
  assert.deepEqual(onDisk.filter((name) => !listed.includes(name)), [], "in web/ but not embedded");
  assert.equal(new Set(listed).size, listed.length, "listed once each");
});

test("no module imports itself back, however far round", () => {
  assert.equal(findCycle(importGraph(source)), null);
});

test("each feature is placed in the order and imports only the features below it", () => {
  const features = new Set([...source.keys()].map(featureOf).filter((feature) => feature !== null));
  assert.deepEqual([...features].sort(), [...FEATURE_ORDER].sort(), "every folder of features/ is in FEATURE_ORDER");
  assert.deepEqual(upwardImports(importGraph(source)), []);
});

test("the cycle and order checks catch a cycle inside a feature and an import upward", () => {
  const fixture = new Map([
    ["core/a.js", ""],
    ["features/transcript/render.js", 'import { a } from "../../core/a.js";\nimport { b } from "./editor.js";\n'],
    ["features/transcript/editor.js", 'import { send } from "../composer/send.js";\n'],
    ["features/composer/send.js", 'import { render } from "../transcript/render.js";\n'],
  ]);
  const graph = importGraph(fixture);
  assert.deepEqual(findCycle(graph), [
    "features/transcript/render.js", "features/transcript/editor.js", "features/composer/send.js",
    "features/transcript/render.js",
  ]);
  assert.deepEqual(upwardImports(graph), ["features/transcript/editor.js imports features/composer/send.js"]);
  graph.set("features/transcript/editor.js", []);
  assert.equal(findCycle(graph), null);
  assert.deepEqual(upwardImports(graph), []);
});

// Every signal named in core/signals.js is sent somewhere and answered by exactly one module.
test("every signal is sent and has one answer", () => {
  const signals = source.get("core/signals.js");
  const list = signals.match(/const NAMES = \[([^\]]*)\]/);
  assert.ok(list, "core/signals.js lists its NAMES");
  const names = Array.from(list[1].matchAll(/^\s*"([a-z-]+)",/gm), (match) => match[1]);
  const sent = new Set();
  const answeredBy = new Map();
  for (const [name, text] of source) {
    for (const match of text.matchAll(/\bsignal\("([^"]+)"/g)) sent.add(match[1]);
    for (const match of text.matchAll(/\banswerSignal\("([^"]+)"/g)) {
      answeredBy.set(match[1], [...(answeredBy.get(match[1]) || []), name]);
    }
  }
  for (const name of names) {
    assert.ok(sent.has(name), `nothing sends "${name}"`);
    assert.equal((answeredBy.get(name) || []).length, 1, `"${name}" is answered by ${answeredBy.get(name) || "no module"}`);
  }
  assert.deepEqual([...sent, ...answeredBy.keys()].filter((name) => !names.includes(name)), [], "unlisted signals");
});

// A signal is sent for a job, never asked for a value: its answer is at most a promise to wait on.
// The text before a call, on its line, where the call's value is read (assigned, tested, passed).
const READS_VALUE = /(?:[=!&|?:(,+<>]|\.then\()\s*(?:await\s+)?$/;

function signalsAskedForValues(sources) {
  const found = [];
  for (const [name, text] of sources) {
    for (const line of text.split("\n")) {
      for (const match of line.matchAll(/\bsignal\("([^"]+)"/g)) {
        const before = line.slice(0, match.index);
        if (READS_VALUE.test(before) && !/=>\s*$/.test(before)) {
          found.push(`${name} reads the value of "${match[1]}"`);
        }
      }
    }
  }
  return found;
}

test("no signal is asked for a value, and the check catches one that is", () => {
  assert.deepEqual(signalsAskedForValues(source), []);
  const fixture = new Map([["features/threads/open.js", [
    'if (signal("composer-locked-elsewhere")) hint();',
    'const owner = signal("composer-lock-thread");',
    'started = await signal("sync-thread", thread);',
    'await signal("memory-changed");',
    'attempt(() => signal("retry-turn", turn));',
  ].join("\n")]]);
  assert.deepEqual(signalsAskedForValues(fixture), [
    'features/threads/open.js reads the value of "composer-locked-elsewhere"',
    'features/threads/open.js reads the value of "composer-lock-thread"',
    'features/threads/open.js reads the value of "sync-thread"',
  ]);
});

// A field is claimed by one feature (claimState) and written (assigned, or changed through its
// Set, Map or array methods) only by that feature's modules.
test("each state field is written by the one feature that claims it", () => {
  const owners = new Map(Object.entries(CORE_FIELD_WRITERS));
  for (const [name, text] of source) {
    for (const claim of text.matchAll(/^claimState\(\{([\s\S]*?)^\}\);/gm)) {
      for (const field of claim[1].matchAll(/^ {2}([A-Za-z_$][\w$]*):/gm)) {
        // A core module's claim is written by the core itself unless CORE_FIELD_WRITERS names a feature.
        if (featureOf(name) !== null || !(field[1] in CORE_FIELD_WRITERS)) owners.set(field[1], featureOf(name));
      }
    }
  }
  const write =
    /STATE\.([A-Za-z_$][\w$]*)(?:\.[\w$]+)*\s*(?:=(?!=)|\+=|-=|\+\+|--)|STATE\.([A-Za-z_$][\w$]*)\.(?:set|add|delete|clear|push|splice|unshift|pop|shift)\(/g;
  const strays = [];
  for (const [name, text] of source) {
    if (name === "core/state.js") continue;
    for (const match of text.matchAll(write)) {
      const field = match[1] || match[2];
      if (!owners.has(field)) strays.push(`${name} writes STATE.${field}, which nothing claims`);
      else if (owners.get(field) !== featureOf(name)) strays.push(`${name} writes STATE.${field}, ${owners.get(field)}'s`);
    }
  }
  assert.deepEqual(strays, []);
});

// A send's waits and checks read the thread's newest page, never the whole thread: in a thread
// of thousands of turns one whole read crosses the bridge as megabytes.
const WHOLE_THREAD_READ = /["']list_turns_for_thread["']/;

test("no whole-thread read during a send", () => {
  const readers = [...source].filter(([name, text]) => featureOf(name) === "composer" && WHOLE_THREAD_READ.test(text))
    .map(([name]) => name);
  assert.deepEqual(readers, []);
});
