// Captured provider markup is shown inside the workspace page, where every command is callable,
// so it passes an allow-list sanitiser first. The stored copy stays unchanged; only what goes
// into the page is cleaned. The page's security policy stays behind this as a second line.
import createDOMPurify from "../../vendor/dompurify/dist/purify.es.mjs";

// Elements that could run code, restyle the page, change where links point, submit data or
// cover the workspace.
const FORBIDDEN_TAGS = [
  "script", "style", "link", "meta", "base", "object", "embed", "form", "noscript", "template",
  "dialog", "frame", "frameset", "applet", "portal",
];

// Attributes that carry an address; each is checked against ADDRESS_RULES below.
const ADDRESS_ATTRIBUTES = [
  "href", "src", "xlink:href", "action", "formaction", "poster", "background", "cite",
  "longdesc", "ping", "data", "codebase", "manifest", "lowsrc", "dynsrc",
];

const WEB_ADDRESS = /^https?:\/\//i;
const IMAGE_DATA_ADDRESS = /^data:image\/(?:png|jpe?g|gif|webp|bmp|avif);/i;

// Controls that the page's own code builds; captured markup may not pose as them.
const OWN_CLASSES = ["msg-link", "code-block-shell", "turn-artifact-frame", "artifact-save", "turn-artifact-preview",
  "artifact-preview-note", "artifact-open", "artifact-stop"];

function addressAllowed(element, attribute, value) {
  const address = String(value).replace(/[\u0000-\u0020\u007f-\u00a0]/g, "");
  if (attribute === "href") return WEB_ADDRESS.test(address);
  if (attribute === "src" && element.localName === "img") {
    return WEB_ADDRESS.test(address) || IMAGE_DATA_ADDRESS.test(address);
  }
  return false;
}

function cleanElement(element) {
  for (const attribute of ADDRESS_ATTRIBUTES) {
    if (!element.hasAttribute(attribute)) continue;
    if (!addressAllowed(element, attribute, element.getAttribute(attribute))) {
      element.removeAttribute(attribute);
    }
  }
  element.removeAttribute("srcset");
  element.removeAttribute("target");
  if (element.classList) {
    for (const name of OWN_CLASSES) element.classList.remove(name);
  }
  if (element.localName === "iframe") {
    // Only self-contained documents, in a frame with its own opaque origin: no address, no
    // same-origin access, no reach into the page's bridge.
    element.removeAttribute("src");
    element.removeAttribute("allow");
    element.removeAttribute("allowfullscreen");
    element.removeAttribute("name");
    element.setAttribute("sandbox", "allow-scripts allow-popups");
  }
}

const purifiers = new WeakMap();
const FRAME_MARK = "data-orvanel-frame";
// Frame documents set aside while the markup is cleaned: a frame's own document is markup in an
// attribute, which the sanitiser would refuse; it runs apart in its sandbox instead.
let frameDocuments = [];

function purifierFor(view) {
  if (purifiers.has(view)) return purifiers.get(view);
  let purifier = null;
  try {
    purifier = createDOMPurify(view);
    if (!purifier || !purifier.isSupported) purifier = null;
  } catch (error) {
    console.error("[Orvanel] the markup sanitiser is not available:", error);
    purifier = null;
  }
  if (purifier) {
    purifier.addHook("uponSanitizeElement", (node) => {
      if (!node || node.nodeType !== 1) return;
      node.removeAttribute(FRAME_MARK);
      if (node.localName === "iframe" && node.hasAttribute("srcdoc")) {
        frameDocuments.push(node.getAttribute("srcdoc"));
        node.removeAttribute("srcdoc");
        node.setAttribute(FRAME_MARK, String(frameDocuments.length - 1));
      }
    });
    purifier.addHook("afterSanitizeAttributes", (node) => {
      if (node && node.nodeType === 1) cleanElement(node);
    });
  }
  purifiers.set(view, purifier);
  return purifier;
}

const CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: FORBIDDEN_TAGS,
  ADD_TAGS: ["iframe"],
  FORBID_ATTR: ["srcset", "target", "formaction", "ping", "autofocus", "srcdoc"],
  ALLOW_UNKNOWN_PROTOCOLS: false,
  SANITIZE_DOM: true,
  SANITIZE_NAMED_PROPS: true,
};

// The markup as a fragment of this page's document, cleaned; null when no sanitiser can run
// here, in which case the caller shows the markup's text instead.
export function sanitizeCapturedMarkup(markup) {
  const purifier = purifierFor(window);
  if (!purifier) return null;
  frameDocuments = [];
  try {
    const fragment = purifier.sanitize(String(markup == null ? "" : markup), CONFIG);
    for (const frame of Array.from(fragment.querySelectorAll("iframe"))) {
      const mark = frame.getAttribute(FRAME_MARK);
      frame.removeAttribute(FRAME_MARK);
      const source = mark !== null && /^\d+$/.test(mark) ? frameDocuments[Number(mark)] : undefined;
      // Only self-contained documents are shown; a frame without one would show nothing useful.
      if (typeof source === "string" && source !== "") frame.setAttribute("srcdoc", source);
      else frame.remove();
    }
    return fragment;
  } catch (error) {
    console.error("[Orvanel] captured markup could not be cleaned:", error);
    return null;
  } finally {
    frameDocuments = [];
  }
}

// Parses markup without showing it: no script runs and no image loads in the parsed document.
export function parseInertMarkup(markup) {
  const parser = new DOMParser();
  return parser.parseFromString(`<!doctype html><body>${String(markup == null ? "" : markup)}`, "text/html").body;
}
