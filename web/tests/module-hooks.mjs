// Module loader hooks for the test harness. Every page the harness opens imports its own copy of
// the front end's modules (the URL carries "?page=N", passed on to every import under src/), so
// pages never share module state. Each copy is given:
// - the page's browser globals (window, document, console, timers, event classes, ...), bound
//   as constants at the top of the module, because the modules run in Node, not in the page;
// - a registration at the end that lets the harness read and replace the module's top-level
//   bindings by name (page.get, page.spy, page.trace). Function bindings are replaced in place,
//   so every importer sees the replacement, as it would see a replaced global.
// Line numbers are kept: the prelude is prepended to the first line.
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

const SRC = new URL("../src/", import.meta.url).href;
// Third-party modules are served under src/vendor/ from the installed packages (the build
// embeds them from node_modules); here they load straight from there.
const VENDOR = `${SRC}vendor/`;
const NODE_MODULES = new URL("../../node_modules/", import.meta.url).href;

// Browser globals the front end may use without "window.". A module that declares or imports
// one of these names keeps its own.
export const PAGE_GLOBALS = [
  "window", "document", "console", "Date", "setTimeout", "clearTimeout",
  "requestAnimationFrame", "cancelAnimationFrame", "getComputedStyle", "getSelection",
  "location", "navigator", "history", "localStorage", "sessionStorage", "alert", "confirm",
  "prompt", "Event", "CustomEvent", "KeyboardEvent", "MouseEvent", "InputEvent", "FocusEvent",
  "ClipboardEvent", "DragEvent", "EventTarget", "Node", "NodeFilter", "Element", "HTMLElement",
  "HTMLInputElement", "HTMLTextAreaElement", "HTMLAnchorElement", "HTMLImageElement",
  "DocumentFragment", "Range", "Selection", "MutationObserver", "DOMParser", "XMLSerializer",
  "FileReader", "FileList", "File", "Blob", "Image", "CSS", "atob", "btoa",
];

function pageOf(url) {
  if (!url || !url.startsWith(SRC)) return null;
  return new URL(url).searchParams.get("page");
}

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL && context.parentURL.startsWith(SRC) && /^\.\.?\//.test(specifier)) {
    const target = new URL(specifier, context.parentURL).href;
    if (target.startsWith(VENDOR)) {
      return nextResolve(NODE_MODULES + target.slice(VENDOR.length).replace(/\?.*$/, ""), context);
    }
  }
  const result = await nextResolve(specifier, context);
  const page = pageOf(context.parentURL);
  if (page !== null && result.url.startsWith(SRC) && pageOf(result.url) === null) {
    const url = new URL(result.url);
    url.searchParams.set("page", page);
    return { ...result, url: url.href };
  }
  return result;
}

// Top-level names of a module in this code base's style: declarations start at column 0.
export function topLevelNames(source) {
  const names = [];
  const declaration =
    /^(?:export\s+)?(?:(?<fn>(?:async\s+)?function)\s*\*?\s*|(?<cls>class)\s+|(?<decl>let|const|var)\s+)(?<name>[A-Za-z_$][\w$]*)/gm;
  for (const match of source.matchAll(declaration)) {
    const { fn, cls, decl, name } = match.groups;
    names.push({ name, kind: fn ? "function" : cls ? "class" : decl });
  }
  return names;
}

export function importedNames(source) {
  const names = [];
  const statement = /^import\s+([^"';]+?)\s+from\s+["'][^"']+["']/gm;
  for (const match of source.matchAll(statement)) {
    let clause = match[1];
    const braces = clause.match(/\{([^}]*)\}/);
    if (braces) {
      for (const part of braces[1].split(",")) {
        const local = part.trim().split(/\s+as\s+/).pop().trim();
        if (local) names.push(local);
      }
      clause = clause.replace(braces[0], "");
    }
    for (const part of clause.split(",")) {
      const local = part.trim().replace(/^\*\s+as\s+/, "").trim();
      if (local) names.push(local);
    }
  }
  return names;
}

function instrument(source, page) {
  const own = topLevelNames(source);
  const taken = new Set([...own.map((entry) => entry.name), ...importedNames(source)]);
  const globals = PAGE_GLOBALS.filter((name) => !taken.has(name));
  const registry = `globalThis.__orvanelPages.get(${JSON.stringify(page)})`;
  const prelude = `const { ${globals.join(", ")} } = ${registry}.globals; `;
  const getters = own.map(({ name }) => `case ${JSON.stringify(name)}: return ${name};`).join(" ");
  const setters = own
    .filter(({ kind }) => kind === "function" || kind === "let" || kind === "var")
    .map(({ name }) => `case ${JSON.stringify(name)}: ${name} = value; return true;`)
    .join(" ");
  const epilogue = `\n;${registry}.modules.push({ url: import.meta.url, ` +
    `names: ${JSON.stringify(own.map((entry) => entry.name))}, ` +
    `get(name) { switch (name) { ${getters} } return undefined; }, ` +
    `set(name, value) { switch (name) { ${setters} } return false; } });\n`;
  return prelude + source + epilogue;
}

export async function load(url, context, nextLoad) {
  const page = pageOf(url);
  if (page === null) return nextLoad(url, context);
  const file = new URL(url);
  file.search = "";
  const source = await readFile(fileURLToPath(file), "utf8");
  return { format: "module", source: instrument(source, page), shortCircuit: true };
}
