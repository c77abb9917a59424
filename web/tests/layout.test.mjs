// The front end's source tree: small files, one owner per top-level name, imports that point one
// way (core <- overlays <- features <- main.js), style sheets by area behind styles.css, and an
// embedded file list that matches what the page loads.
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
