// Loads the real front end (its ES modules, from src/main.js down) into a jsdom page with a
// recorded fake page API: scripted answers per command, a call log, fake events and a fake
// clock. Nothing leaves the process.
//
// The modules run in Node with the page's globals (see module-hooks.mjs); each page gets its
// own copy of every module. Tests reach the front end's top-level names through the page:
// page.fn.showToast(...) calls a function, page.get("ELEMENT_IDS") reads a value, page.state()
// is STATE, page.spy(name, impl) and page.trace(...names) replace functions by name. A name is
// found in whichever module declares it; no two modules declare the same name.
import fs from "node:fs";
import path from "node:path";
import { register } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";
import jsdom from "jsdom";
import { PAGE_GLOBALS } from "./module-hooks.mjs";

const { JSDOM, VirtualConsole, requestInterceptor } = jsdom;

register("./module-hooks.mjs", import.meta.url);
globalThis.__orvanelPages = globalThis.__orvanelPages || new Map();
let nextPageId = 1;

// The page's script tag stands for this address; fetching it imports the modules.
const MODULES_URL = "http://harness.invalid/front-end-modules.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, "..");
export const MAIN_JS = path.join(WEB_DIR, "src", "main.js");
export const INDEX_HTML = path.join(WEB_DIR, "index.html");
export const PAGE_URL = "orvanel://app/index.html?workspace=local-first";
export const START_TIME = Date.UTC(2026, 6, 1, 12, 0, 0);

// The style sheet as the page gets it: src/styles.css with each of its @import rules replaced by
// the imported sheet, for tests that put the whole sheet into a page.
export function readStyleSheet(file = path.join(WEB_DIR, "src", "styles.css")) {
  const text = fs.readFileSync(file, "utf8");
  return text.replace(/^@import url\("([^"]+)"\);$/gm, (_, href) =>
    readStyleSheet(path.join(path.dirname(file), href)));
}

const REJECTION = Symbol("rejection");

// An answer that makes the command reject with this text.
export function reject(text) {
  return { [REJECTION]: true, text };
}

// A promise with its settle functions outside, for answers a test releases by hand.
export function deferred() {
  let resolve;
  let rejectWith;
  const promise = new Promise((res, rej) => {
    resolve = res;
    rejectWith = rej;
  });
  return { promise, resolve, reject: rejectWith };
}

const unhandledRejections = [];
process.on("unhandledRejection", (reason) => unhandledRejections.push(reason));

// Lets every pending promise chain and queued task run.
export async function flush(rounds = 12) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

function createClock(start) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const clock = {
    get now() {
      return now;
    },
    setTimeout(callback, delay = 0, ...args) {
      const id = nextId;
      nextId += 1;
      timers.set(id, { due: now + Math.max(0, Number(delay) || 0), callback, args });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending() {
      return timers.size;
    },
    // Advances the time, running each timer that falls due in order, and lets the promise
    // chains each one starts settle before the next.
    async tick(ms) {
      const target = now + ms;
      for (;;) {
        let nextTimer = null;
        for (const [id, timer] of timers) {
          if (timer.due > target) continue;
          if (!nextTimer || timer.due < nextTimer.timer.due ||
              (timer.due === nextTimer.timer.due && id < nextTimer.id)) {
            nextTimer = { id, timer };
          }
        }
        if (!nextTimer) break;
        timers.delete(nextTimer.id);
        now = Math.max(now, nextTimer.timer.due);
        nextTimer.timer.callback(...nextTimer.timer.args);
        await flush();
      }
      now = target;
      await flush();
    },
  };
  return clock;
}

function defaultAnswer(command, args, prefs) {
  switch (command) {
    case "get_preference":
      return Object.prototype.hasOwnProperty.call(prefs, args.key) ? prefs[args.key] : null;
    case "save_preference":
      prefs[args.key] = args.value;
      return null;
    case "list_cached_threads":
    case "list_turns_for_thread":
    case "list_failed_turn_ids":
    case "list_memories":
      return [];
    default:
      return null;
  }
}

// The store's paging over one listing: the newest `limit`, those before or after a turn, or
// from an index (an unknown turn gives an empty page at the end).
export function turnPageOf(turns, { limit = 0, beforeTurnId, afterTurnId, start } = {}) {
  const total = turns.length;
  const count = Math.max(0, Number(limit) || 0);
  let from;
  let size = count;
  const at = (id) => turns.findIndex((turn) => turn && turn.id === id);
  if (beforeTurnId != null || afterTurnId != null) {
    const index = at(beforeTurnId != null ? beforeTurnId : afterTurnId);
    if (index < 0) return { total, start: total, turns: [] };
    if (beforeTurnId != null) {
      from = Math.max(0, index - count);
      size = index - from;
    } else {
      from = index + 1;
    }
  } else if (start != null) {
    from = Math.min(Math.max(0, Number(start) || 0), total);
  } else {
    from = Math.max(0, total - count);
  }
  return { total, start: from, turns: turns.slice(from, from + size) };
}

// The store's find: every turn as a candidate (a superset, as the store may answer); the page
// applies the exact rule itself.
export function turnCandidatesOf(turns) {
  return { total: turns.length, matches: turns.map((turn, index) => ({ index, turn })) };
}

const PAGED_COMMANDS = {
  list_turn_page_for_thread: turnPageOf,
  find_turns_in_thread: turnCandidatesOf,
};

function buildHtml(htmlPath, transformHtml) {
  let html = fs.readFileSync(htmlPath, "utf8");
  // The page's own script tags are replaced by one that loads the modules under test where the
  // module script runs: after parsing, before DOMContentLoaded.
  html = html.replace(/<script\b[^>]*\bsrc\s*=[^>]*>\s*<\/script>/gi, "");
  if (transformHtml) html = transformHtml(html);
  return html.replace(/<\/body>/i, `<script src="${MODULES_URL}"></script></body>`);
}

// The page's copy of the front end: imported while the page waits for its script.
async function importFrontEnd(window) {
  const id = String(nextPageId);
  nextPageId += 1;
  const globals = {};
  for (const name of PAGE_GLOBALS) {
    let value;
    try {
      value = window[name];
    } catch (_) {
      continue; // e.g. storage, refused on the app's opaque origin
    }
    globals[name] = typeof value === "function" && !/^[A-Z]/.test(name) ? value.bind(window) : value;
  }
  globals.window = window;
  const record = { globals, modules: [] };
  globalThis.__orvanelPages.set(id, record);
  await import(`${pathToFileURL(MAIN_JS).href}?page=${id}`);
  const owners = new Map();
  for (const module of record.modules) {
    for (const name of module.names) {
      if (owners.has(name)) {
        throw new Error(`${name} is declared in both ${owners.get(name).url} and ${module.url}`);
      }
      owners.set(name, module);
    }
  }
  return owners;
}

/**
 * Opens a page with the real main.js.
 * options:
 *   answers: { command: value | reject(text) | (args, page) => value/promise }
 *   prefs: the preference store (default: terms already accepted); shared objects persist
 *          across pages, like preferences.json across restarts
 *   api: "public" (default), "internals" or "none"
 *   withListen: false leaves the page API without a listen function
 *   htmlPath, transformHtml(html): the page to load
 *   beforeBoot(page): runs after the script ran and before boot starts
 */
export async function openPage(options = {}) {
  const {
    answers = {},
    prefs = { eula_accepted_version: "1.0" },
    api = "public",
    withListen = true,
    htmlPath = INDEX_HTML,
    transformHtml = null,
    beforeBoot = null,
  } = options;
  const clock = createClock(START_TIME);
  const calls = [];
  const listeners = new Map();
  const consoleLines = [];
  const jsdomErrors = [];
  const nativeDialogs = [];
  const closed = { count: 0 };
  const unhandledStart = unhandledRejections.length;
  let nextListenerId = 1;

  const page = {
    clock,
    calls,
    prefs,
    consoleLines,
    jsdomErrors,
    nativeDialogs,
    get closedCount() {
      return closed.count;
    },
  };

  const answerFor = async (command, args) => {
    if (!Object.prototype.hasOwnProperty.call(answers, command) && PAGED_COMMANDS[command]) {
      // The paged listing and the find answer from the test's whole listing, as the store would.
      const whole = await answerFor("list_turns_for_thread", { threadId: args.threadId });
      if (whole && whole[REJECTION]) return whole;
      return PAGED_COMMANDS[command](Array.isArray(whole) ? whole : [], args || {});
    }
    let answer = Object.prototype.hasOwnProperty.call(answers, command)
      ? answers[command]
      : defaultAnswer(command, args || {}, prefs);
    if (typeof answer === "function") answer = await answer(clone(args), page);
    return answer;
  };

  const callCommand = (command, args, rejectAs) => {
    calls.push({ cmd: command, args: clone(args) });
    return new Promise((resolve, rejectPromise) => {
      Promise.resolve()
        .then(() => answerFor(command, args))
        .then((answer) => {
          if (answer && answer[REJECTION]) rejectPromise(rejectAs(answer.text));
          else resolve(clone(answer));
        })
        .catch((error) => rejectPromise(rejectAs(typeof error === "string" ? error : error.message)));
    });
  };

  const addListener = (name, handler) => {
    const id = nextListenerId;
    nextListenerId += 1;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return id;
  };

  const virtualConsole = new VirtualConsole();
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    virtualConsole.on(level, (...args) => {
      const text = args
        .map((arg) => (typeof arg === "string" ? arg : arg instanceof Error ? arg.message : safeJson(arg)))
        .join(" ");
      consoleLines.push({ level, text });
    });
  }
  virtualConsole.on("jsdomError", (error) => jsdomErrors.push(error));

  let owners = null;
  let loadFailure = null;
  let resolveLoaded;
  const loaded = new Promise((resolve) => {
    resolveLoaded = resolve;
  });
  const interceptor = requestInterceptor(async (request) => {
    if (request.url !== MODULES_URL) {
      // Style sheets and anything else the page links stay empty, as in a page without them.
      return new Response("", { status: 200, headers: { "Content-Type": "text/plain" } });
    }
    try {
      owners = await importFrontEnd(page.window);
    } catch (error) {
      loadFailure = error;
    }
    return new Response("", { status: 200, headers: { "Content-Type": "text/javascript" } });
  });

  const dom = new JSDOM(buildHtml(htmlPath, transformHtml), {
    url: PAGE_URL,
    runScripts: "dangerously",
    resources: { interceptors: [interceptor] },
    virtualConsole,
    beforeParse(window) {
      window.setTimeout = (callback, delay, ...args) => clock.setTimeout(callback, delay, ...args);
      window.clearTimeout = (id) => clock.clearTimeout(id);
      window.setInterval = () => {
        throw new Error("the front end uses one-shot timers only");
      };
      window.requestAnimationFrame = (callback) => clock.setTimeout(() => callback(clock.now), 16);
      window.cancelAnimationFrame = (id) => clock.clearTimeout(id);
      window.Date.now = () => clock.now;
      window.close = () => {
        closed.count += 1;
      };
      for (const name of ["alert", "confirm", "prompt"]) {
        window[name] = (...args) => {
          nativeDialogs.push({ name, args });
          return null;
        };
      }
      if (api === "public") {
        window.__ORVANEL__ = {
          core: { invoke: (command, args) => callCommand(command, args, (text) => text) },
        };
        if (withListen) {
          window.__ORVANEL__.event = {
            listen: (name, handler) => {
              calls.push({ cmd: "plugin:event|listen", args: { event: name } });
              const id = addListener(name, handler);
              return Promise.resolve(() => listeners.get(name).delete(id));
            },
          };
        }
      } else if (api === "internals") {
        window.__ORVANEL_INTERNALS__ = {
          invoke: (command, args) => callCommand(command, args, (text) => new window.Error(text)),
          postMessage: () => {},
          listen: (name, handler) => addListener(name, handler),
          unlisten: (name, id) => listeners.get(name) && listeners.get(name).delete(id),
          emit: () => {},
        };
      }
      window.addEventListener(
        "DOMContentLoaded",
        () => {
          if (beforeBoot && !loadFailure) beforeBoot(page);
        },
        { capture: true, once: true },
      );
      window.addEventListener("load", () => resolveLoaded(), { once: true });
      page.window = window;
    },
  });

  page.dom = dom;
  page.window = dom.window;
  page.document = dom.window.document;
  const owner = (name) => {
    const module = owners && owners.get(name);
    if (!module) throw new Error(`the front end declares no ${name}`);
    return module;
  };
  page.eval = (code) => dom.window.eval(code);
  page.get = (name) => owner(name).get(name);
  // The top-level names declared by the front end's module whose path ends so.
  page.namesOf = (pathEnd) => Array.from(owners ? owners.entries() : [])
    .filter(([, module]) => new URL(module.url).pathname.endsWith(pathEnd))
    .map(([name]) => name);
  page.state = () => page.get("STATE");
  page.fn = new Proxy({}, {
    get: (_, name) => (typeof name === "string" ? page.get(name) : undefined),
  });
  page.byId = (id) => page.document.getElementById(id);
  page.$ = (selector) => page.document.querySelector(selector);
  page.$$ = (selector) => Array.from(page.document.querySelectorAll(selector));
  page.flush = flush;
  page.callsOf = (command) => calls.filter((call) => call.cmd === command);
  page.commands = () => calls.map((call) => call.cmd);
  page.unhandled = () => unhandledRejections.slice(unhandledStart);
  page.navigations = () => jsdomErrors.filter((error) => /navigation/i.test(String(error && error.message)));
  page.listenedEvents = () => Array.from(listeners.keys());
  page.emit = async (name, payload) => {
    const handlers = listeners.get(name);
    if (handlers) {
      for (const [id, handler] of Array.from(handlers)) {
        handler({ event: name, id, payload: clone(payload) });
      }
    }
    await flush();
  };
  // Wraps page functions so that each call leaves a marker ("@name") in the call log.
  const replace = (name, value) => {
    if (!owner(name).set(name, value)) throw new Error(`${name} cannot be replaced`);
  };
  page.trace = (...names) => {
    for (const name of names) {
      const original = page.get(name);
      replace(name, function traced(...args) {
        calls.push({ cmd: `@${name}`, args: null });
        return original.apply(this, args);
      });
    }
  };
  // Replaces page functions by recorders; `impl` gives their behaviour.
  page.spies = {};
  page.spy = (name, impl = () => undefined) => {
    const record = [];
    page.spies[name] = record;
    replace(name, (...args) => {
      record.push(args);
      return impl(...args);
    });
    return record;
  };
  page.click = (target, init = {}) => dispatchMouse(page, target, "click", init);
  page.mousedown = (target, init = {}) => dispatchMouse(page, target, "mousedown", init);
  page.key = (key, target = page.document, init = {}) => {
    const event = new dom.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
    return target.dispatchEvent(event);
  };
  page.bootCard = () => {
    const card = page.$("#boot-fallback .boot-card");
    return {
      title: card && card.querySelector(".boot-title") ? card.querySelector(".boot-title").textContent : null,
      copy: card && card.querySelector(".boot-copy") ? card.querySelector(".boot-copy").textContent : null,
      html: card ? card.innerHTML : "",
    };
  };
  page.ready = () => page.document.body.classList.contains("app-ready");

  await loaded;
  if (loadFailure) throw loadFailure;
  await flush();
  return page;
}

function dispatchMouse(page, target, type, init) {
  const element = typeof target === "string" ? page.byId(target) || page.$(target) : target;
  if (!element) throw new Error(`no element ${target}`);
  const event = new page.window.MouseEvent(type, { bubbles: true, cancelable: true, button: 0, ...init });
  return element.dispatchEvent(event);
}

function safeJson(value) {
  try {
    return JSON.stringify(value);
  } catch (_) {
    return String(value);
  }
}

// A thread record as list_cached_threads gives it.
export function threadRecord(overrides = {}) {
  return {
    id: "thread_a",
    service: "chatgpt",
    remote_thread_id: "c0ffee-1",
    title: "Schema review",
    last_updated: START_TIME - 60000,
    origin_kind: "imported",
    project_name: null,
    workspace_id: null,
    workspace_name: null,
    summarizer_thread_id: null,
    user_titled: 0,
    workspace_origin: null,
    user_hidden: 0,
    is_deleted: 0,
    deletion_miss_count: 0,
    ...overrides,
  };
}

// A turn record as list_turns_for_thread gives it.
export function turnRecord(overrides = {}) {
  const text = overrides.text !== undefined ? overrides.text : "hello";
  const { text: _ignored, ...rest } = overrides;
  return {
    id: "turn_1",
    thread_id: "thread_a",
    role: "assistant",
    content_rendered_html: "",
    content_raw_json: JSON.stringify({ text }),
    artifact_type: null,
    artifact_source: null,
    created_at: START_TIME - 30000,
    has_images: 0,
    has_artifacts: 0,
    attempt_id: null,
    sync_state: "provider_imported",
    provider_node_id: null,
    provider_created_at: null,
    ...rest,
  };
}
