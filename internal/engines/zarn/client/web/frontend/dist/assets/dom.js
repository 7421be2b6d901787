// DOM building in which every value goes in as text, never as markup.

// el("p", {class: "x"}, "text", child): strings become text nodes;
// attributes are set as attributes, "on*" keys as listeners.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  return fill(node, ...children);
}

// Replaces the children of a node.
export function fill(node, ...children) {
  const nodes = children
    .flat(Infinity)
    .filter((c) => c !== undefined && c !== null && c !== false)
    .map((c) => (c instanceof Node ? c : document.createTextNode(String(c))));
  node.replaceChildren(...nodes);
  return node;
}

// A size in bytes as people read it.
export function size(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// A date of the list: the time for today, else the day.
export function shortDate(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "";
  if (d.toDateString() === new Date().toDateString()) {
    return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  }
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

export function longDate(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text || "") : d.toLocaleString();
}

// "Name <address>", or the address alone.
export function person(p) {
  if (!p) return "";
  const address = p.email || p.address || "";
  return p.name && p.name !== address ? `${p.name} <${address}>` : address;
}
