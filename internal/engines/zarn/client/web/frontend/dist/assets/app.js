// The webmail application: login, the folder tree, the message list of the
// open folder (polled), a message with its parts, bulk changes on a
// selection, folders, and a compose form that sends or saves a draft.

import { ApiError, Session } from "./api.js";
import { el, fill, longDate, person, shortDate, size } from "./dom.js";
import { SANDBOX, frameDocument } from "./mailhtml.js";

const POLL_MS = 5000;
const SEEN_AFTER_MS = 1000;
const PAGE_SIZES = [10, 25, 50, 100];
const DEFAULT_PAGE_SIZE = 25;

const session = new Session();
const root = document.getElementById("app");

const state = {
  settings: null, // GET /backend/user/settings
  folders: [],
  folder: "INBOX",
  offset: 0,
  filter: "",
  search: "",
  list: null, // the last MailsResponse
  batch: "none",
  selected: new Set(),
  open: null, // {folder, id, mail}
  view: "list",
  pending: "", // the path to open once logged in
  status: "",
};

let poller = null;
let seenTimer = null;
let listLoading = null;

// ---- paths of the views

function pathOf(view, folder, id) {
  if (view === "compose") return "/compose";
  if (view === "message") return `/mail/${encodeURIComponent(folder)}/${id}`;
  return `/mail/${encodeURIComponent(folder)}`;
}

function parsePath(path) {
  const m = /^\/mail\/([^/]+)(?:\/(\d+))?\/?$/.exec(path);
  if (m) {
    let folder = "INBOX";
    try {
      folder = decodeURIComponent(m[1]);
    } catch (_) {
      folder = "INBOX";
    }
    return m[2] ? { view: "message", folder, id: Number(m[2]) } : { view: "list", folder };
  }
  if (path === "/compose") return { view: "compose", folder: state.folder };
  return { view: "list", folder: "INBOX" };
}

function go(view, folder, id, replace = false) {
  const path = pathOf(view, folder, id);
  if (location.pathname + location.search !== path) {
    if (replace) history.replaceState(null, "", path);
    else history.pushState(null, "", path);
  }
  return route(parsePath(path));
}

async function route(r) {
  closeMessage();
  if (r.folder !== state.folder) {
    state.folder = r.folder;
    state.offset = 0;
    state.list = null;
    clearSelection();
  }
  state.view = r.view;
  renderFolders();
  if (r.view === "compose") return renderCompose();
  if (r.view === "message") return openMessage(r.folder, r.id);
  renderList();
  return loadList();
}

// ---- start, login and logout

async function start() {
  const url = new URL(location.href);
  const redirect = url.searchParams.get("redirect");
  // Only a path of this application's own views is taken from the
  // query: anything else opens the INBOX.
  const own = (p) => /^\/(mail\/[^/\\]+(\/\d+)?|compose)$/.test(p);
  let path = location.pathname;
  if (path === "/" && redirect && own(redirect)) path = redirect;
  if (!own(path)) path = "/mail/INBOX";
  history.replaceState(null, "", path);
  state.pending = path;
  session.onEnded = () => showLogin("Your session has ended. Please log in again.");
  session.onNewerRestart = () => loadSettings().catch(() => {});
  window.addEventListener("popstate", () => {
    if (session.active) route(parsePath(location.pathname)).catch(report);
  });
  document.addEventListener("keydown", onKey);
  if (await session.renew()) return enter();
  showLogin("");
}

function showLogin(message) {
  stopPolling();
  closeMessage();
  if (location.pathname.startsWith("/mail/") || location.pathname === "/compose") {
    state.pending = location.pathname;
  }
  const error = el("p", { id: "login-error", class: "error", role: "alert" }, message);
  const form = el(
    "form",
    { id: "login-form", class: "login-form", onsubmit: (e) => login(e, form, error) },
    el("img", { src: "/assets/logo.png", alt: "", class: "login-logo", width: 96, height: 96 }),
    el("h1", {}, "Orvo mail"),
    el("label", {}, "User name", el("input", { name: "username", autocomplete: "username", required: true })),
    el(
      "label",
      {},
      "Password",
      el("input", { name: "password", type: "password", autocomplete: "current-password", required: true }),
    ),
    el("button", { type: "submit", class: "primary" }, "Log in"),
    error,
  );
  fill(root, el("main", { class: "login" }, form));
  form.elements.username.focus();
}

async function login(e, form, error) {
  e.preventDefault();
  const button = form.querySelector("button");
  button.disabled = true;
  fill(error, "");
  try {
    await session.login(form.elements.username.value.trim(), form.elements.password.value);
  } catch (err) {
    fill(error, err.message);
    button.disabled = false;
    form.elements.password.select();
    return;
  }
  await enter();
}

async function enter() {
  state.folder = "";
  renderShell();
  try {
    await loadSettings();
  } catch (err) {
    report(err);
  }
  startPolling();
  const path = state.pending || "/mail/INBOX";
  state.pending = "";
  const r = parsePath(path);
  history.replaceState(null, "", pathOf(r.view, r.folder, r.id));
  await loadFolders().catch(report);
  await route(r).catch(report);
}

async function logout() {
  stopPolling();
  await session.logout();
  state.pending = "/mail/INBOX";
  history.replaceState(null, "", "/");
  showLogin("You have logged out.");
}

// ---- settings

async function loadSettings() {
  state.settings = await session.call("GET", "/backend/user/settings");
  const pager = document.getElementById("page-size");
  if (pager) fill(pager, pageSizeOptions()).value = String(pageSize());
}

// The usual sizes, and the stored one where another client chose another.
function pageSizeOptions() {
  const sizes = [...new Set([...PAGE_SIZES, pageSize()])].sort((a, b) => a - b);
  return sizes.map((n) => el("option", { value: n }, `${n} a page`));
}

function pageSize() {
  const n = Number(state.settings && state.settings.userSettings && state.settings.userSettings.pageSize);
  return Number.isInteger(n) && n > 0 && n <= 500 ? n : DEFAULT_PAGE_SIZE;
}

async function setPageSize(n) {
  const userSettings = { ...((state.settings && state.settings.userSettings) || {}), pageSize: n };
  await session.call("POST", "/backend/user/settings", { userSettings });
  if (state.settings) state.settings.userSettings = userSettings;
  state.offset = 0;
  await loadList();
}

// ---- the frame of the page

function renderShell() {
  const header = el(
    "header",
    { class: "top" },
    el("img", { src: "/assets/logo.png", alt: "", class: "top-logo", width: 28, height: 28 }),
    el("span", { class: "brand" }, "Orvo"),
    el("span", { id: "user", class: "user" }, session.username),
    el("button", { id: "compose-button", class: "primary", onclick: () => go("compose", state.folder) }, "Compose"),
    el("button", { id: "logout", onclick: () => logout() }, "Log out"),
  );
  const nav = el("nav", { id: "folders", class: "folders", "aria-label": "Folders" });
  const main = el("main", { id: "main", class: "main" });
  const status = el("p", { id: "status", class: "status", role: "status" });
  fill(root, header, el("div", { class: "body" }, nav, el("div", { class: "content" }, status, main)));
}

function setStatus(text, error = false) {
  state.status = text;
  const node = document.getElementById("status");
  if (!node) return;
  fill(node, text);
  node.classList.toggle("error", error);
}

function report(err) {
  if (err instanceof ApiError && err.status === 401) return; // the login form is up
  setStatus(err.message || String(err), true);
}

// ---- folders

async function loadFolders(withForm = true) {
  const folders = await session.call("GET", "/backend/mailbox/folders");
  const changed = JSON.stringify(folders) !== JSON.stringify(state.folders);
  state.folders = folders;
  if (changed || withForm) renderFolders(withForm);
}

function flatFolders(list = state.folders, depth = 0, out = []) {
  for (const f of list || []) {
    out.push({ ...f, depth });
    flatFolders(f.children, depth + 1, out);
  }
  return out;
}

// Folders that hold mail (the shared-folders root is only a heading).
function mailFolders() {
  return flatFolders().filter((f) => f.type !== "SharedRoot");
}

function folderName(key) {
  const f = flatFolders().find((x) => x.key === key);
  return f ? f.name : key;
}

// The tree is drawn again on every poll; the form to manage folders only
// when the folders or the open folder changed, so that typing in it is
// never lost.
function renderFolders(withForm = true) {
  const nav = document.getElementById("folders");
  if (!nav) return;
  if (!nav.firstChild) {
    nav.append(
      el("div", { id: "folder-tree" }),
      el("details", { class: "manage" }, el("summary", {}, "Manage folders"), el("div", { id: "folder-manage" })),
    );
  }
  const tree = (list) =>
    el(
      "ul",
      {},
      (list || []).map((f) =>
        el(
          "li",
          {},
          f.type === "SharedRoot"
            ? el("span", { class: "folder-heading" }, f.name)
            : el(
                "a",
                {
                  href: pathOf("list", f.key),
                  class: "folder" + (f.key === state.folder && state.view !== "compose" ? " current" : ""),
                  "data-key": f.key,
                  onclick: (e) => {
                    e.preventDefault();
                    go("list", f.key).catch(report);
                  },
                },
                el("span", { class: "folder-name" }, f.name),
                f.unseen ? el("span", { class: "unseen" }, String(f.unseen)) : null,
              ),
          f.children && f.children.length ? tree(f.children) : null,
        ),
      ),
    );
  fill(document.getElementById("folder-tree"), tree(state.folders));
  if (withForm) renderFolderForm();
  const targets = document.getElementById("move-target");
  if (targets) {
    const value = targets.value;
    fill(targets, targetOptions(state.open ? state.open.folder : state.folder));
    if ([...targets.options].some((o) => o.value === value)) targets.value = value;
  }
}

// The folders a message of this folder can go to.
function targetOptions(from) {
  return mailFolders()
    .filter((f) => f.key !== from)
    .map((f) => el("option", { value: f.key }, `${"· ".repeat(f.depth)}${f.name}`));
}

function renderFolderForm() {
  const current = flatFolders().find((f) => f.key === state.folder);
  const name = el("input", { id: "folder-name", name: "name", placeholder: "Folder name", required: true });
  const parent = el(
    "select",
    { id: "folder-parent", "aria-label": "Create inside" },
    el("option", { value: "" }, "At the top"),
    mailFolders()
      .filter((f) => f.type !== "Shared")
      .map((f) => el("option", { value: f.key }, `Inside ${"· ".repeat(f.depth)}${f.name}`)),
  );
  const form = el(
    "form",
    {
      id: "folder-form",
      class: "folder-form",
      onsubmit: (e) => {
        e.preventDefault();
        createFolder(name.value.trim(), parent.value).catch(report);
      },
    },
    name,
    parent,
    el("button", { type: "submit" }, "Create folder"),
    current && current.type === ""
      ? el(
          "button",
          { type: "button", id: "folder-delete", class: "danger", onclick: () => deleteFolder(current).catch(report) },
          `Delete “${current.name}”`,
        )
      : null,
  );
  fill(document.getElementById("folder-manage"), form);
}

async function createFolder(name, rootFolderKey) {
  if (!name) return;
  await session.call("POST", "/backend/mailbox/folders", { name, rootFolderKey });
  setStatus(`Folder “${name}” created.`);
  await loadFolders();
}

async function deleteFolder(folder) {
  if (!confirm(`Delete the folder “${folder.name}”? Only an empty folder can be deleted.`)) return;
  await session.call("DELETE", "/backend/mailbox/folders", { folderKey: folder.key });
  setStatus(`Folder “${folder.name}” deleted.`);
  await loadFolders();
  await go("list", "INBOX");
}

// ---- the message list

async function loadList() {
  const folder = state.folder;
  const req = {
    key: folder,
    filter: { filterStatus: state.filter, search: state.search },
    sort: { field: "date", order: "desc" },
    pagination: { offset: state.offset, count: pageSize() },
  };
  const p = session.call("POST", "/backend/mailbox/mails", req);
  listLoading = p;
  const list = await p;
  if (listLoading !== p || folder !== state.folder) return; // a newer load or another folder
  const same = JSON.stringify(list) === JSON.stringify(state.list);
  state.list = list;
  // Rows drawn again only when they changed, so that a poll does not
  // pull a row from under the pointer.
  if (state.view === "list" && (!same || !document.querySelector("#mail-list li"))) renderRows();
}

function clearSelection() {
  state.batch = "none";
  state.selected = new Set();
}

function hasSelection() {
  return state.batch !== "none" || state.selected.size > 0;
}

// The ids and batch type of the selection as the server takes them:
// "none" is the rows the user ticked, "current" the rows of this page;
// "all", "unread" and "flagged" choose in the whole folder.
function selection() {
  if (state.batch === "none") return { ids: [...state.selected], batchType: "none" };
  if (state.batch === "current") return { ids: pageIds(), batchType: "current" };
  return { ids: [], batchType: state.batch };
}

function pageIds() {
  return ((state.list && state.list.items) || []).map((m) => m.id);
}

function chosen(m) {
  switch (state.batch) {
    case "all":
    case "current":
      return true;
    case "unread":
      return !m.seen;
    case "flagged":
      return m.flagged;
    default:
      return state.selected.has(m.id);
  }
}

function renderList() {
  const main = document.getElementById("main");
  const filter = el(
    "select",
    {
      id: "filter",
      "aria-label": "Show",
      onchange: () => {
        state.filter = filter.value;
        state.offset = 0;
        clearSelection();
        loadList().catch(report);
      },
    },
    el("option", { value: "" }, "All messages"),
    el("option", { value: "unread" }, "Unread"),
    el("option", { value: "flagged" }, "Flagged"),
  );
  filter.value = state.filter;
  const search = el("input", { id: "search", type: "search", placeholder: "Search", value: state.search });
  const searchForm = el(
    "form",
    {
      class: "search",
      onsubmit: (e) => {
        e.preventDefault();
        state.search = search.value.trim();
        state.offset = 0;
        clearSelection();
        loadList().catch(report);
      },
    },
    search,
  );
  const select = el(
    "select",
    {
      id: "select-batch",
      "aria-label": "Select",
      onchange: () => {
        state.batch = select.value || "none";
        state.selected = new Set();
        select.value = "";
        renderRows();
      },
    },
    el("option", { value: "" }, "Select…"),
    el("option", { value: "current" }, "This page"),
    el("option", { value: "all" }, "All in folder"),
    el("option", { value: "unread" }, "Unread"),
    el("option", { value: "flagged" }, "Flagged"),
    el("option", { value: "none" }, "None"),
  );
  const moveTo = el("select", { id: "move-target", "aria-label": "Folder" }, targetOptions(state.folder));
  const actions = el(
    "div",
    { id: "actions", class: "actions" },
    el("span", { id: "selection-note", class: "note" }),
    button("act-flag", "Flag", () => bulk("flag", true)),
    button("act-unflag", "Unflag", () => bulk("flag", false)),
    button("act-seen", "Mark read", () => bulk("seen", true)),
    button("act-unseen", "Mark unread", () => bulk("seen", false)),
    moveTo,
    button("act-move", "Move", () => bulkMove("move", moveTo.value)),
    button("act-copy", "Copy", () => bulkMove("copy", moveTo.value)),
    el(
      "button",
      { id: "act-delete", class: "danger", title: "Shift+Delete deletes for good", onclick: (e) => bulkDelete(e.shiftKey) },
      "Delete",
    ),
  );
  const pager = el(
    "select",
    { id: "page-size", "aria-label": "Messages a page", onchange: () => setPageSize(Number(pager.value)).catch(report) },
    pageSizeOptions(),
  );
  pager.value = String(pageSize());
  fill(
    main,
    el("h2", { id: "folder-title" }, folderName(state.folder)),
    el("div", { class: "toolbar" }, filter, searchForm, select),
    actions,
    el("ul", { id: "mail-list", class: "mail-list" }),
    el(
      "div",
      { class: "pager" },
      button("prev-page", "‹ Newer", () => turn(-1)),
      el("span", { id: "page-note" }),
      button("next-page", "Older ›", () => turn(1)),
      pager,
    ),
  );
  renderRows();
}

function button(id, text, onclick) {
  return el(
    "button",
    {
      id,
      type: "button",
      onclick: () => {
        const r = onclick();
        if (r && r.catch) r.catch(report);
      },
    },
    text,
  );
}

function turn(step) {
  const total = (state.list && state.list.pagination.total) || 0;
  const next = state.offset + step * pageSize();
  if (next < 0 || next >= total) return;
  state.offset = next;
  if (state.batch === "current") clearSelection();
  return loadList();
}

function renderRows() {
  const ul = document.getElementById("mail-list");
  if (!ul) return;
  const items = (state.list && state.list.items) || [];
  if (!state.list) {
    fill(ul, el("li", { class: "empty" }, "Loading…"));
  } else if (items.length === 0) {
    fill(ul, el("li", { class: "empty" }, "No messages."));
  } else {
    fill(ul, items.map(row));
  }
  const p = state.list ? state.list.pagination : { offset: 0, total: 0 };
  fill(
    document.getElementById("page-note"),
    p.total ? `${p.offset + 1}–${Math.min(p.offset + items.length, p.total)} of ${p.total}` : "",
  );
  document.getElementById("prev-page").disabled = state.offset === 0;
  document.getElementById("next-page").disabled = state.offset + pageSize() >= p.total;
  const labels = { all: "All messages of the folder", current: "This page", unread: "All unread", flagged: "All flagged" };
  const note =
    state.batch !== "none" ? labels[state.batch] : state.selected.size ? `${state.selected.size} selected` : "";
  fill(document.getElementById("selection-note"), note);
  document.getElementById("actions").classList.toggle("idle", !hasSelection());
}

function row(m) {
  const check = el("input", {
    type: "checkbox",
    class: "pick",
    "aria-label": "Select",
    checked: chosen(m),
    onchange: () => {
      if (state.batch !== "none") {
        state.selected = new Set(((state.list && state.list.items) || []).filter(chosen).map((x) => x.id));
        state.batch = "none";
      }
      if (check.checked) state.selected.add(m.id);
      else state.selected.delete(m.id);
      renderRows();
    },
  });
  // The list names people by name where they have one; the address is
  // in the tooltip.
  const people = state.folder === sentKey() ? m.to || [] : [m.from];
  const who = people.filter(Boolean).map((p) => p.name || p.email).join(", ");
  const whoFull = people.filter(Boolean).map(person).join(", ");
  return el(
    "li",
    { class: "mail" + (m.seen ? "" : " unread") + (m.flagged ? " flagged" : ""), "data-id": m.id },
    check,
    el("span", { class: "flag", title: m.flagged ? "Flagged" : "" }, m.flagged ? "★" : ""),
    el(
      "a",
      {
        class: "open",
        href: pathOf("message", state.folder, m.id),
        onclick: (e) => {
          e.preventDefault();
          go("message", state.folder, m.id).catch(report);
        },
      },
      el("span", { class: "from", title: whoFull }, who || "(no sender)"),
      el("span", { class: "subject" }, m.subject || "(no subject)"),
      el("time", { class: "date", datetime: m.date }, shortDate(m.date)),
    ),
  );
}

function folderOfType(type) {
  const f = flatFolders().find((x) => x.type === type);
  return f ? f.key : "";
}

function sentKey() {
  return folderOfType("Sent");
}

// ---- changes on the selection or on the open message

function target() {
  if (state.view === "message" && state.open) {
    return { folder: state.open.folder, ids: [state.open.id], batchType: "none" };
  }
  if (!hasSelection()) return null;
  return { folder: state.folder, ...selection() };
}

async function bulk(what, value) {
  const t = target();
  if (!t) return setStatus("Select messages first.", true);
  await session.call("POST", `/backend/mailbox/mails/${what}`, { ...t, value });
  await afterChange("");
}

async function bulkMove(what, toFolder) {
  const t = target();
  if (!t) return setStatus("Select messages first.", true);
  if (!toFolder) return setStatus("Choose a folder.", true);
  await session.call("POST", `/backend/mailbox/mails/${what}`, {
    ids: t.ids,
    fromFolder: t.folder,
    toFolder,
    batchType: t.batchType,
  });
  await afterChange(`${what === "move" ? "Moved" : "Copied"} to “${folderName(toFolder)}”.`, what === "move");
}

async function bulkDelete(forGood) {
  const t = target();
  if (!t) return setStatus("Select messages first.", true);
  await session.call("POST", "/backend/mailbox/mails/delete", { ...t, value: true, trueDelete: !!forGood });
  await afterChange(forGood ? "Deleted for good." : "Moved to Trash.", true);
}

// After a change: the list (and the folder counts) again; a message that
// left the folder closes.
async function afterChange(message, gone = false) {
  clearSelection();
  setStatus(message);
  if (state.view === "message" && state.open) {
    if (gone) return go("list", state.open.folder);
    await openMessage(state.open.folder, state.open.id, false);
  } else {
    await loadList();
    renderRows(); // the ticks go, whether the rows changed or not
  }
  await loadFolders();
}

function onKey(e) {
  if (e.key !== "Delete" || !session.active) return;
  const t = e.target;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
  if (state.view === "compose" || !target()) return;
  e.preventDefault();
  bulkDelete(e.shiftKey).catch(report);
}

// ---- one message

function closeMessage() {
  clearTimeout(seenTimer);
  seenTimer = null;
  state.open = null;
}

function dataURL(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// A Content-ID without its angle brackets, as cid: URLs name it.
function bare(contentID) {
  return contentID.replace(/^<|>$/g, "");
}

function attachmentPath(folder, id, part) {
  // A part number is digits joined with commas, which a path carries as
  // they are.
  const section = /^[0-9,]+$/.test(part) ? part : encodeURIComponent(part);
  return `/backend/mailbox/mails/${encodeURIComponent(folder)}/${id}/attachment/${section}`;
}

async function openMessage(folder, id, markLater = true) {
  closeMessage();
  state.view = "message";
  const main = document.getElementById("main");
  fill(main, el("p", { class: "empty" }, "Loading…"));
  let mail;
  try {
    mail = await session.call("GET", `/backend/mailbox/mails/${encodeURIComponent(folder)}/${id}`);
  } catch (err) {
    if (state.view === "message") fill(main, el("p", { class: "error" }, err.message));
    throw err;
  }
  if (state.view !== "message") return;
  state.open = { folder, id, mail };
  // Inline images by Content-ID, fetched with the token: the inline parts,
  // and parts sent as attachments that the HTML names all the same.
  const images = new Map();
  const html = (mail.body && mail.body.html && mail.body.html.content) || "";
  const named = (mail.attachments || []).filter((a) => a.contentID && html.includes(`cid:${bare(a.contentID)}`));
  await Promise.all(
    [...(mail.inlineAttachments || []), ...named].map(async (a) => {
      try {
        const blob = await session.call("GET", attachmentPath(folder, id, a.partNum), undefined, { as: "blob" });
        // The frame has no origin: a blob URL of this page's origin does
        // not load there, a data URL of the same bytes does.
        if (a.contentID) images.set(bare(a.contentID), await dataURL(blob));
      } catch (err) {
        report(err);
      }
    }),
  );
  if (!state.open || state.open.id !== id) return;
  renderMessage(folder, id, mail, images);
  if (markLater && !mail.seen) {
    seenTimer = setTimeout(() => {
      if (!state.open || state.open.id !== id) return;
      session
        .call("POST", "/backend/mailbox/mails/seen", { ids: [id], folder, value: true, batchType: "none" })
        .then(() => {
          mail.seen = true;
          return Promise.all([loadList(), loadFolders()]);
        })
        .catch(report);
    }, SEEN_AFTER_MS);
  }
}

function renderMessage(folder, id, mail, images) {
  const main = document.getElementById("main");
  const moveTo = el("select", { id: "move-target", "aria-label": "Folder" }, targetOptions(folder));
  const header = (label, value) => (value ? [el("dt", {}, label), el("dd", {}, value)] : []);
  const recipients = (list) => (list || []).map(person).join(", ");
  let body;
  if (mail.body && mail.body.html && mail.body.html.content) {
    body = el("iframe", {
      id: "mail-html",
      class: "mail-html",
      title: "Message",
      sandbox: SANDBOX,
      referrerpolicy: "no-referrer",
    });
    body.srcdoc = frameDocument(mail.body.html.content, images);
  } else {
    body = el("pre", { id: "mail-plain", class: "mail-plain" }, (mail.body && mail.body.plain && mail.body.plain.content) || "");
  }
  const files = (mail.attachments || []).map((a) =>
    el(
      "li",
      {},
      el(
        "button",
        { type: "button", class: "attachment", "data-part": a.partNum, onclick: () => download(folder, id, a).catch(report) },
        a.filename || "attachment",
      ),
      el("span", { class: "note" }, ` ${a.mimeType || ""} · ${size(a.size || 0)}`),
    ),
  );
  fill(
    main,
    el(
      "div",
      { class: "toolbar message-tools" },
      button("back", "‹ Back", () => go("list", folder)),
      button("act-flag", mail.flagged ? "Unflag" : "Flag", () => bulk("flag", !mail.flagged)),
      button("act-unseen", "Mark unread", () => bulk("seen", false)),
      moveTo,
      button("act-move", "Move", () => bulkMove("move", moveTo.value)),
      el(
        "button",
        { id: "act-delete", class: "danger", title: "Shift+Delete deletes for good", onclick: (e) => bulkDelete(e.shiftKey) },
        "Delete",
      ),
    ),
    el("article", { id: "message", class: "message", "data-id": id },
      el("h2", { id: "message-subject" }, mail.subject || "(no subject)"),
      el(
        "dl",
        { class: "headers" },
        header("From", person(mail.from)),
        header("To", recipients(mail.to)),
        header("Cc", recipients(mail.cc)),
        header("Date", longDate(mail.date)),
      ),
      files.length ? el("ul", { id: "attachments", class: "attachments" }, files) : null,
      body,
    ),
  );
}

async function download(folder, id, a) {
  const blob = await session.call("GET", attachmentPath(folder, id, a.partNum), undefined, { as: "blob" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: a.filename || "attachment", class: "hidden" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- compose

function renderCompose() {
  state.view = "compose";
  const main = document.getElementById("main");
  const status = el("p", { id: "compose-status", class: "status", role: "status" });
  const to = recipientField("to", "To");
  const cc = recipientField("cc", "Cc");
  const subject = el("input", { id: "compose-subject", name: "subject" });
  const text = el("textarea", { id: "compose-text", name: "plain", rows: 12 });
  const files = el("input", { id: "compose-files", name: "files", type: "file", multiple: true });
  const form = el(
    "form",
    { id: "compose", class: "compose", onsubmit: (e) => e.preventDefault() },
    el("h2", {}, "New message"),
    el("label", {}, "From", el("input", { id: "compose-from", value: session.username, readonly: true })),
    to.label,
    cc.label,
    el("label", {}, "Subject", subject),
    el("label", {}, "Message", text),
    el("label", {}, "Attachments", files),
    el(
      "div",
      { class: "actions" },
      el("button", { id: "send", type: "button", class: "primary", onclick: () => submit("send") }, "Send"),
      el("button", { id: "save-draft", type: "button", onclick: () => submit("draft") }, "Save draft"),
      el("button", { id: "cancel", type: "button", onclick: () => go("list", state.folder).catch(report) }, "Cancel"),
    ),
    status,
  );
  fill(main, form);
  to.input.focus();

  async function submit(kind) {
    const plain = text.value;
    const mail = {
      from: session.username,
      to: addresses(to.input.value),
      cc: addresses(cc.input.value),
      subject: subject.value,
      plain,
      html: paragraph(plain),
      bodyType: "text",
    };
    const body = new FormData();
    body.append("email", JSON.stringify(mail));
    for (const f of files.files) body.append("files", f, f.name);
    for (const b of form.querySelectorAll("button")) b.disabled = true;
    fill(status, kind === "send" ? "Sending…" : "Saving…");
    try {
      await session.call("POST", `/backend/mailbox/mails/${kind}`, body);
    } catch (err) {
      for (const b of form.querySelectorAll("button")) b.disabled = false;
      fill(status, err.message);
      status.classList.add("error");
      return;
    }
    await go("list", state.folder);
    setStatus(kind === "send" ? "Message sent." : "Draft saved.");
    loadFolders().catch(report);
  }
}

function addresses(text) {
  return text
    .split(/[,;]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

function paragraph(text) {
  const escaped = text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`).replace(/\r?\n/g, "<br>");
  return `<p>${escaped}</p>`;
}

// A recipients field with suggestions from the address books once the word
// being typed has three characters.
function recipientField(name, label) {
  const input = el("input", { id: `compose-${name}`, name, autocomplete: "off", placeholder: "name@example.org, …" });
  const list = el("ul", { id: `suggest-${name}`, class: "suggest", role: "listbox" });
  let timer = null;
  let asked = "";
  const word = () => input.value.split(/[,;]/).pop().trim();
  const pick = (a) => {
    const parts = input.value.split(/[,;]/).map((s) => s.trim()).filter(Boolean);
    parts.pop();
    parts.push(a.address);
    input.value = parts.join(", ") + ", ";
    fill(list, "");
    input.focus();
  };
  input.addEventListener("input", () => {
    clearTimeout(timer);
    const q = word();
    if (q.length < 3) {
      fill(list, "");
      return;
    }
    timer = setTimeout(async () => {
      asked = q;
      let found = [];
      try {
        found = await session.call("GET", `/backend/contacts/autocomplete?q=${encodeURIComponent(q)}`);
      } catch (err) {
        report(err);
        return;
      }
      if (asked !== word()) return; // typed on meanwhile
      fill(
        list,
        (found || []).slice(0, 10).map((a) =>
          el(
            "li",
            {},
            el(
              "button",
              { type: "button", class: "suggestion", "data-address": a.address, onmousedown: (e) => e.preventDefault(), onclick: () => pick(a) },
              a.name ? `${a.name} <${a.address}>` : a.address,
            ),
          ),
        ),
      );
    }, 250);
  });
  input.addEventListener("blur", () => setTimeout(() => fill(list, ""), 200));
  return { input, label: el("label", { class: "recipients" }, label, input, list) };
}

// ---- polling

function startPolling() {
  stopPolling();
  // A failed poll is shown until a later one goes through.
  let failed = false;
  poller = setInterval(() => {
    if (!session.active || state.view === "compose") return;
    Promise.all([loadList(), loadFolders(false)])
      .then(() => {
        if (failed) setStatus("");
        failed = false;
      })
      .catch((err) => {
        failed = true;
        report(err);
      });
  }, POLL_MS);
}

function stopPolling() {
  clearInterval(poller);
  poller = null;
}

start().catch(report);
