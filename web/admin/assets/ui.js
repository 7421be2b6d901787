// Pieces the administration screens share: the in-page confirmation and
// question dialogs, fields of a settings record, tables, progress, and
// paths of the API. Every server value goes in as text (el, fill).
import { el, fill } from "/assets/shared/client.js";

export const api = {
  domain: (d) => `/backend/admin/domains/${encodeURIComponent(d)}`,
  query: (path, params) => {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
    const s = q.toString();
    return s ? `${path}?${s}` : path;
  },
};

// A modal dialog: text lines, optional input, and two buttons. Resolves to
// the input's value (or true) on "OK", to null on "Cancel".
function dialog({ title, lines = [], input = null, ok = "OK", danger = false }) {
  return new Promise((resolve) => {
    const box = el("dialog", { class: "dialog", id: "dialog" });
    const close = (v) => {
      box.close();
      box.remove();
      resolve(v);
    };
    const field = input ? el("input", { id: "dialog-input", value: input.value || "", "aria-label": input.label }) : null;
    const form = el("form", { method: "dialog" },
      el("h2", {}, title),
      lines.map((l) => el("p", {}, l)),
      input ? el("label", {}, input.label, field) : null,
      el("div", { class: "actions" },
        el("button", { type: "button", id: "dialog-cancel", class: "secondary", onclick: () => close(null) }, "Cancel"),
        el("button", { type: "submit", id: "dialog-ok", class: danger ? "danger" : "" }, ok)));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      close(field ? field.value : true);
    });
    box.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      close(null);
    });
    box.append(form);
    document.body.append(box);
    box.showModal();
    (field || box.querySelector("#dialog-ok")).focus();
  });
}

// Asks before a destructive action; the lines name what it acts on.
export function confirmAction(title, lines, ok = "Delete") {
  return dialog({ title, lines, ok, danger: true }).then((v) => v === true);
}

// The line of a confirmation of a bulk deletion. found is the server's count
// of the rows the request deletes and all the count of every row: a search
// is matched by the server's own rules (in some lists "_" stands for any one
// character), so the numbers are what decides, not the search's text. fate
// says what happens to n rows ("leave the list").
export function bulkLine({ found, all, query, one, many, fate }) {
  const count = (n) => `${n} ${n === 1 ? one : many}`;
  if (!query) return `Every ${one} (${count(all)} in all) ${fate(1)}.`;
  if (found === all) return `The search "${query}" matches every ${one}: all ${count(all)} ${fate(all)}.`;
  return `The search "${query}" matches ${count(found)} of ${all}; ${found === 1 ? "it" : "they"} ${fate(found)}.`;
}

export function ask(title, label, value = "", lines = []) {
  return dialog({ title, lines, input: { label, value } });
}

// A status line of a screen: errors and results of actions.
export function statusLine(id = "status") {
  const node = el("p", { class: "status", id, role: "status" });
  return {
    node,
    ok: (text) => {
      node.className = "status ok";
      fill(node, text);
    },
    error: (e) => {
      node.className = "status error";
      fill(node, e && e.message ? e.message : String(e));
    },
    clear: () => fill(node),
  };
}

// Runs an action with its button disabled; failures go to the status line.
export async function run(button, status, action) {
  if (button) button.disabled = true;
  status.clear();
  try {
    return await action();
  } catch (e) {
    status.error(e);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// Calls fetch() every interval until done(result) holds or it fails; each
// result goes to show().
export async function poll(fetch, done, show, interval = 700) {
  for (;;) {
    const r = await fetch();
    show(r);
    if (done(r)) return r;
    await new Promise((res) => setTimeout(res, interval));
  }
}

export function table(id, headers, rows) {
  return el("div", { class: "scroll" },
    el("table", { class: "list", id },
      el("thead", {}, el("tr", {}, headers.map((h) => el("th", {}, h)))),
      el("tbody", {}, rows)));
}

// A task's progress: a bar with the percentage and a line of text. Without
// a percentage (tasks that report none) the bar runs without a value.
export function progressBar(id, text = "") {
  const bar = el("progress", { max: "100", "aria-labelledby": `${id}-text` });
  const figure = el("span", { class: "figure" });
  const line = el("span", { id: `${id}-text` }, text);
  const node = el("div", { class: "progress", id, role: "status" }, el("div", { class: "bar" }, bar, figure), line);
  return {
    node,
    set: (percent, ...words) => {
      if (percent === null || percent === undefined) {
        bar.removeAttribute("value");
        fill(figure);
      } else {
        const p = Math.max(0, Math.min(100, Math.round(Number(percent) || 0)));
        bar.value = p;
        fill(figure, `${p}%`);
      }
      fill(line, ...words);
    },
    // The end of the task: the bar goes, the text stays.
    done: (...words) => {
      node.classList.add("finished");
      fill(line, ...words);
    },
  };
}

// Text that may break after "@", "." and "/" (addresses, host names, URLs)
// where it does not fit, and nowhere inside a word otherwise.
export function breakable(text) {
  const out = [];
  for (const part of String(text).split(/(?<=[@./])/)) {
    if (out.length) out.push(el("wbr"));
    out.push(part);
  }
  return out;
}

// The names of record fields the pages show; a key not listed here is
// shown in words made from its parts ("UserMailAttr": "User mail attribute").
export const FIELD_LABELS = {
  Host: "Host (or socket folder)", Port: "Port", Db: "Database", MboxesDb: "Database", User: "User",
  Pass: "Password", MaxConn: "Connections at most", MaxQueueItems: "Messages taken per queue run",
  MasterUsersGroup: "Group of the master users", CacheTTL: "Cache lifetime (seconds)",
  ConnectURIs: "Server addresses (ldap:// or ldaps://, one a line)", ConnectBindDN: "Bind DN",
  ConnectPassword: "Bind password", ConnectBaseDN: "Base DN", ConnectTLSMinVer: "Lowest TLS version",
  GALCacheTTL: "Address list cache lifetime (minutes)", GALObjectsFilter: "Address list filter",
  MasterUserGroup: "Group of the master users", MasterUserGroupNameAttr: "Master user group name attribute",
  GroupMemberDn: "Group members named by DN", UserRDNAttr: "User RDN attribute",
};

const WORDS = { Attr: "attribute", Objectclass: "object class", Email: "e-mail", GAL: "address list", Dn: "DN", Lp: "local part" };

export function fieldLabel(key, labels = {}) {
  if (labels[key]) return labels[key];
  if (FIELD_LABELS[key]) return FIELD_LABELS[key];
  const parts = key.match(/[A-Z]+(?![a-z])|[A-Z][a-z]*|[a-z]+|\d+/g) || [key];
  const words = parts.map((w, i) => {
    const word = WORDS[w] || (w.length > 1 && w === w.toUpperCase() ? w : w.toLowerCase());
    return i === 0 ? word[0].toUpperCase() + word.slice(1) : word;
  });
  return words.join(" ");
}

// Inputs for the plain members of a settings record: texts, numbers,
// booleans and lists of texts (one per line). Keys named in passwords are
// write-only: shown empty, with the hint that empty keeps the stored one.
// Returns the inputs' node and a function that reads them back onto a copy.
export function recordFields(record, { skip = [], passwords = [], labels = {}, idPrefix = "f" } = {}) {
  const inputs = [];
  const rows = [];
  for (const [key, value] of Object.entries(record)) {
    if (skip.includes(key)) continue;
    const id = `${idPrefix}-${key}`;
    let input;
    let kind;
    if (typeof value === "boolean") {
      kind = "bool";
      input = el("input", { type: "checkbox", id, name: key });
      input.checked = value;
    } else if (typeof value === "number") {
      kind = "number";
      input = el("input", { type: "number", id, name: key, value: String(value) });
    } else if (Array.isArray(value) && value.every((v) => typeof v === "string")) {
      kind = "list";
      input = el("textarea", { id, name: key, rows: "2" });
      input.value = value.join("\n");
    } else if (typeof value === "string") {
      kind = "text";
      const secret = passwords.includes(key);
      input = el("input", { type: secret ? "password" : "text", id, name: key, autocomplete: secret ? "new-password" : "off" });
      input.value = secret ? "" : value;
      if (secret) input.placeholder = "empty keeps the stored password";
    } else {
      continue;
    }
    inputs.push({ key, kind, input });
    const label = fieldLabel(key, labels);
    rows.push(kind === "bool"
      ? el("label", { class: "check" }, input, label)
      : el("label", {}, label, input, passwords.includes(key) ? el("span", { class: "hint" }, "Leave empty to keep the stored password.") : null));
  }
  const read = (base) => {
    const out = { ...base };
    for (const { key, kind, input } of inputs) {
      if (kind === "bool") out[key] = input.checked;
      else if (kind === "number") out[key] = Number(input.value || 0);
      else if (kind === "list") out[key] = input.value.split("\n").map((s) => s.trim()).filter((s) => s);
      else out[key] = input.value;
    }
    return out;
  };
  return { node: el("div", { class: "fields" }, rows), read };
}

// A copyable block of text lines.
export function copyBlock(id, text) {
  const pre = el("pre", { class: "copy", id }, text);
  const button = el("button", { type: "button", class: "secondary", onclick: async () => {
    try {
      await navigator.clipboard.writeText(text);
      fill(button, "Copied");
    } catch (_) {
      const range = document.createRange();
      range.selectNodeContents(pre);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      fill(button, "Selected: copy with Ctrl+C");
    }
  } }, "Copy");
  return el("div", { class: "copy-block" }, pre, button);
}
