// The administration frontend's shell: the login page, the frame with the
// domains of the server meta data, the restart state, and the screens, one
// module each under screens/, chosen by the page's path.
import { el, fill, Session, loginForm, ApiError, RESTARTING } from "/assets/shared/client.js";
import { breakable } from "/assets/ui.js";

// Each screen module exports render(ctx, params) and fills ctx.main. A new
// screen is one more line here and one more module.
const screens = [
  { path: /^\/$/, load: () => import("/assets/screens/home.js") },
  { path: /^\/dashboard$/, load: () => import("/assets/screens/dashboard.js") },
  { path: /^\/domains$/, load: () => import("/assets/screens/domains.js") },
  { path: /^\/domains\/([^/]+)$/, load: () => import("/assets/screens/domain.js") },
  { path: /^\/domains\/([^/]+)\/storage$/, load: () => import("/assets/screens/storage.js") },
  { path: /^\/domains\/([^/]+)\/mailboxes$/, load: () => import("/assets/screens/mailboxes.js") },
  { path: /^\/domains\/([^/]+)\/userdb$/, load: () => import("/assets/screens/directories.js") },
  { path: /^\/domains\/([^/]+)\/userdb\/([^/]+)$/, load: () => import("/assets/screens/provider.js") },
  { path: /^\/settings$/, load: () => import("/assets/screens/settings.js") },
  { path: /^\/settings\/(calendars|zarn)$/, load: () => import("/assets/screens/group_settings.js") },
  { path: /^\/domains\/([^/]+)\/cidr$/, load: () => import("/assets/screens/cidr.js") },
  { path: /^\/domains\/([^/]+)\/migration$/, load: () => import("/assets/screens/migration.js") },
  { path: /^\/domains\/([^/]+)\/dkim$/, load: () => import("/assets/screens/dkim.js") },
  { path: /^\/domains\/([^/]+)\/deletion$/, load: () => import("/assets/screens/deletion.js") },
  { path: /^\/profile$/, load: () => import("/assets/screens/profile.js") },
  { path: /^\/domains\/([^/]+)\/(incoming|outgoing)_rules$/, load: () => import("/assets/screens/rules.js") },
  { path: /^\/settings\/address_rules$/, load: () => import("/assets/screens/rules.js") },
  { path: /^\/rules$/, load: () => import("/assets/screens/rules.js") },
  { path: /^\/queue$/, load: () => import("/assets/screens/queue.js") },
  { path: /^\/settings\/databases$/, load: () => import("/assets/screens/databases.js") },
  { path: /^\/settings\/bg_tasks$/, load: () => import("/assets/screens/tasks.js") },
  { path: /^\/security(?:\/([a-z-]+))?$/, load: () => import("/assets/screens/security.js") },
];

// Pages anyone with the link may open, without a login; they are served by
// the DAV web server too, whose own pages are no administration server.
const publicPages = [
  { path: /^\/sh\/ft\/([^/]+)$/, load: () => import("/assets/free_time.js") },
  { path: /^\/sh\/ev\/ap\/([^/]+)$/, load: () => import("/assets/approval.js") },
];

const root = document.getElementById("app");
const session = new Session({ realm: "ui" });
let meta = null;
let restarting = false;

// A path of this application to return to after the login: only a local
// path, never another host.
function safeRedirect(value) {
  if (!value || !value.startsWith("/") || value.startsWith("//") || value.startsWith("/\\")) return null;
  return value;
}

function currentPath() {
  const params = new URLSearchParams(location.search);
  const back = safeRedirect(params.get("redirect"));
  return back || location.pathname;
}

export function navigate(path) {
  history.pushState(null, "", path);
  show();
}

function link(path, ...text) {
  return el("a", { href: path, onclick: (ev) => {
    ev.preventDefault();
    navigate(path);
  } }, ...text);
}

async function start() {
  const path = currentPath();
  for (const p of publicPages) {
    const m = path.match(p.path);
    if (!m) continue;
    history.replaceState(null, "", path);
    const mod = await p.load();
    let token = m[1];
    try {
      token = decodeURIComponent(token);
    } catch (_) {
      // A broken escape names no page; the server says so.
    }
    return mod.render(root, token);
  }
  session.onLoggedOut = () => {
    if (!restarting) showLogin();
  };
  session.onRestarting = () => showRestarting();
  let ping;
  try {
    ping = await session.raw("GET", "/backend/ping");
  } catch (e) {
    if (e.message === RESTARTING) return;
    ping = null;
  }
  if (!ping || ping.result !== true) {
    fill(root, el("div", { class: "notice", id: "not-admin" },
      el("h1", {}, "Not an administration server"),
      el("p", {}, "This address does not answer as an Orvo administration server.")));
    return;
  }
  // A reload drops the access token; the refresh cookie brings the session
  // back without the password.
  if (await session.refresh().catch(() => false)) return enter();
  showLogin();
}

function showLogin() {
  if (restarting) return;
  meta = null;
  fill(root, el("div", { class: "login-page" },
    el("img", { src: "/assets/logo.svg", alt: "", class: "logo" }),
    loginForm({
      title: "Orvo administration",
      submit: async (user, pass) => {
        await session.login(user, pass);
        await enter();
      },
    })));
}

function showRestarting() {
  if (restarting) return;
  restarting = true;
  fill(root, el("div", { class: "notice", id: "restarting" },
    el("h1", {}, RESTARTING),
    el("p", {}, "The page comes back by itself once the server answers again.")));
  const poll = async () => {
    try {
      const res = await fetch("/backend/ping", { cache: "no-store" });
      const env = await res.json();
      if (res.ok && env.result === true) {
        location.reload();
        return;
      }
    } catch (_) {
      // Still down between two passes.
    }
    setTimeout(poll, 1000);
  };
  setTimeout(poll, 1000);
}

async function enter() {
  const back = safeRedirect(new URLSearchParams(location.search).get("redirect"));
  if (back) history.replaceState(null, "", back);
  if (session.isAdmin) {
    const env = await session.api("GET", "/backend/admin/server_meta");
    meta = env.result;
  } else {
    const env = await session.api("GET", "/backend/user/meta");
    meta = { Domains: [], Version: env.result.Version, user: true };
  }
  show();
}

function frame(main) {
  const domains = domainList();
  const restart = session.isAdmin
    ? el("button", { id: "restart", class: "danger", onclick: async () => {
      if (!confirm("Restart every node of the cluster now?")) return;
      try {
        await session.api("POST", "/backend/admin/restart");
        showRestarting();
      } catch (e) {
        if (e.message !== RESTARTING) alert(e.message);
      }
    } }, "Restart")
    : null;
  const logout = el("button", { id: "logout", onclick: async () => {
    await session.logout();
    history.replaceState(null, "", "/");
    showLogin();
  } }, "Log out");
  // On a narrow window the menu folds behind this button; every page shown
  // builds the frame anew, so following a link folds it again.
  const menu = el("button", { type: "button", class: "menu", id: "menu-button", "aria-controls": "nav", "aria-expanded": "false" }, "Menu");
  const box = el("div", { class: "frame" });
  menu.addEventListener("click", () => {
    const open = box.classList.toggle("menu-open");
    menu.setAttribute("aria-expanded", open ? "true" : "false");
  });
  return fill(box,
    el("header", {},
      el("img", { src: "/assets/logo.svg", alt: "", class: "logo small" }),
      el("span", { class: "brand" }, link("/", "Orvo")),
      el("span", { class: "who", id: "username" }, breakable(session.username)),
      menu, restart, logout),
    el("nav", { id: "nav" }, session.isAdmin ? [
      el("ul", { class: "pages" }, el("li", {}, link("/dashboard", "Dashboard")), el("li", {}, link("/domains", "Domains")),
        el("li", {}, link("/settings", "Main settings")), el("li", {}, link("/settings/calendars", "Calendar settings")),
        el("li", {}, link("/settings/zarn", "Webmail settings")),
        el("li", {}, link("/settings/address_rules", "Address rules")), el("li", {}, link("/security", "Security lists")),
        el("li", {}, link("/queue", "Delivery queue")), el("li", {}, link("/settings/databases", "Databases")),
        el("li", {}, link("/settings/bg_tasks", "Background tasks"))),
      el("h2", {}, "Domains"), domains] : el("ul", { class: "pages" }, el("li", {}, link("/profile", "Your account")), el("li", {}, link("/rules", "My rules")))),
    main);
}

// The server meta data read again (after a domain or a directory changed),
// with the frame's domain list brought up to date.
async function reloadMeta() {
  meta = (await session.api("GET", "/backend/admin/server_meta")).result;
  const list = document.getElementById("domain-list");
  if (list) list.replaceWith(domainList());
  return meta;
}

function domainList() {
  return el("ul", { class: "domains", id: "domain-list" },
    (meta.Domains || []).map((d) =>
      el("li", {}, link(`/domains/${encodeURIComponent(d.Name)}`, breakable(d.Name)),
        d.IsRenaming ? el("span", { class: "tag" }, "renaming") : null)));
}

async function show() {
  if (restarting) return;
  if (!session.token || !meta) return showLogin();
  const path = currentPath();
  const main = el("main", { id: "main" });
  fill(root, frame(main));
  // The domains may have changed since the list was read (on another page,
  // in another window): the frame's list follows without waiting for the
  // screen.
  if (session.isAdmin) reloadMeta().catch(() => {});
  for (const s of screens) {
    const m = path.match(s.path);
    if (!m) continue;
    try {
      const mod = await s.load();
      await mod.render({ main, session, meta, el, fill, link, navigate, ApiError, reloadMeta }, m.slice(1).map((v) => (v === undefined ? v : decodeURIComponent(v))));
    } catch (e) {
      if (e.message !== RESTARTING) fill(main, el("p", { class: "error" }, e.message));
    }
    return;
  }
  fill(main, el("p", { class: "error", id: "no-page" }, "There is no such page."));
}

window.addEventListener("popstate", () => show());
start();
