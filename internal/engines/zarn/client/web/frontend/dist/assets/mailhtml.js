// The HTML part of a message, made fit for a sandboxed frame. The frame is
// the safety: it has no allow-scripts and no allow-same-origin, and the
// document carries a policy that loads nothing but the images handed to it
// and inline styles. The pass below only keeps the mail from looking like
// it could do more: it drops what would run or load, turns cid: references
// into the URLs of the inline parts, and opens links outside the page.

const POLICY =
  "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; form-action 'none'";

const DROPPED = "script, iframe, frame, frameset, object, embed, applet, base, link, meta, form";

// A URL the mail may keep in an href: web and mail links only.
function linkable(url) {
  return /^(https?:|mailto:)/i.test(url.trim());
}

// html: the message's HTML; images: a Map from Content-ID to a URL.
export function frameDocument(html, images) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const node of doc.querySelectorAll(DROPPED)) node.remove();
  for (const node of doc.querySelectorAll("*")) {
    for (const attr of Array.from(node.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on") || name === "srcdoc" || name === "formaction") node.removeAttribute(attr.name);
      else if (name.endsWith("href") && name !== "href" && !linkable(attr.value)) node.removeAttribute(attr.name);
    }
    if (node.hasAttribute("src")) {
      const src = node.getAttribute("src").trim();
      const cid = /^cid:/i.test(src) ? images.get(src.slice(4)) : null;
      if (cid) node.setAttribute("src", cid);
      else if (!/^data:image\//i.test(src)) node.removeAttribute("src");
    }
    if (node.hasAttribute("href")) {
      if (linkable(node.getAttribute("href"))) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      } else {
        node.removeAttribute("href");
      }
    }
  }
  const meta = doc.createElement("meta");
  meta.setAttribute("http-equiv", "Content-Security-Policy");
  meta.setAttribute("content", POLICY);
  doc.head.prepend(meta);
  const charset = doc.createElement("meta");
  charset.setAttribute("charset", "utf-8");
  doc.head.prepend(charset);
  return "<!doctype html>" + doc.documentElement.outerHTML;
}

// The sandbox of the frame: links may open a new window (outside the
// sandbox, so that the linked site works), nothing else.
export const SANDBOX = "allow-popups allow-popups-to-escape-sandbox";
