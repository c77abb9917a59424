// The page's pictograms as small vector drawings built into the page: a fresh desktop has no
// emoji font, and a character it cannot draw shows as an empty box.
const SVG_NS = "http://www.w3.org/2000/svg";

const ICON_PATHS = {
  copy: ["M9 9h10v10H9z", "M5 15V5h10"],
  check: ["M5 12l5 5L19 7"],
  paperclip: ["M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.5 3.5 0 0 1 5 5l-8.6 8.6a2 2 0 0 1-2.8-2.8l7.9-7.9"],
  file: ["M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z", "M14 3v5h5", "M9 13h6", "M9 17h6"],
  globe: ["M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z", "M3 12h18", "M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9",
    "M12 3c-2.5 2.6-3.8 5.6-3.8 9s1.3 6.4 3.8 9"],
};

export const ICON_NAMES = Object.keys(ICON_PATHS);

// An icon as an element of the document; it stands beside a text or a label, so it is hidden
// from assistive technology.
export function buildIcon(doc, name, size = 14) {
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", "ov-icon");
  svg.setAttribute("data-icon", name);
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "2");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  for (const d of ICON_PATHS[name] || []) {
    const path = doc.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}

// A button's text with an icon before it.
export function prependIcon(element, name) {
  const icon = buildIcon(element.ownerDocument, name);
  // A bare text label is no element, so the stylesheet cannot tell the icon is not alone.
  if ((element.textContent || "").trim() !== "") icon.setAttribute("class", "ov-icon ov-icon-lead");
  element.insertBefore(icon, element.firstChild);
  return element;
}
