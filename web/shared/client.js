// The pieces the administration frontend and the webmail share: DOM building
// that puts every server value in as text, the reply envelope, the access
// token (kept in memory only) with its renewal through the refresh cookie,
// the login form, and the opening of the pages anyone with a link may see.

// el("p", {class: "x"}, "text", child): strings become text nodes, never
// markup; attributes are set as attributes, "on*" keys as listeners.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// Replaces the children of a node.
export function fill(node, ...children) {
  node.replaceChildren();
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export const RESTARTING = "Server is restarting";

// A failed call: the envelope's error text and the HTTP status.
export class ApiError extends Error {
  constructor(status, message) {
    super(message || `HTTP ${status}`);
    this.status = status;
  }
}

// A random identifier of this browser, kept across visits: sessions are
// bound to it.
export function fingerprint() {
  const key = "orvo.fingerprint";
  let fp = null;
  try {
    fp = localStorage.getItem(key);
  } catch (_) {
    fp = null;
  }
  if (!fp) {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    fp = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    try {
      localStorage.setItem(key, fp);
    } catch (_) {
      // Private windows without storage get a fingerprint per page.
    }
  }
  return fp;
}

// One login session against a server's API: realm "ui" for the
// administration interface, "zarn" for the webmail.
export class Session {
  constructor({ realm = "ui", base = "" } = {}) {
    this.realm = realm;
    this.base = base;
    this.token = null; // in memory only: a reload drops it
    this.expires = 0;
    this.username = "";
    this.isAdmin = false;
    this.refreshing = null;
    this.onLoggedOut = () => {};
    this.onRestarting = () => {};
  }

  authPath(what) {
    return `${this.base}/backend/auth/${this.realm}/${what}`;
  }

  // Sends a request and reads the envelope; failures come back as ApiError
  // with the envelope's text.
  async raw(method, path, body, headers = {}) {
    // X-Requested-With: the server takes no write that a plain form of
    // another site could send.
    const init = {
      method,
      headers: { Accept: "application/json", "X-Requested-With": "XMLHttpRequest", ...headers },
      credentials: "same-origin",
    };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(this.base + path, init);
    } catch (e) {
      throw new ApiError(0, "The server cannot be reached");
    }
    let env = null;
    try {
      env = await res.json();
    } catch (_) {
      env = null;
    }
    if (res.status === 503 && env && env.error === RESTARTING) {
      this.onRestarting();
      throw new ApiError(503, RESTARTING);
    }
    if (!res.ok || !env || env.error) {
      throw new ApiError(res.status, (env && env.error) || `HTTP ${res.status}`);
    }
    return env;
  }

  take(data) {
    this.token = data.accessToken;
    this.expires = Date.parse(data.expiresIn) || Date.now() + 240000;
    this.username = data.username;
    this.isAdmin = !!data.isAdmin;
    this.mark(true);
  }

  // The refresh cookie is out of the page's reach: a mark of its own says
  // whether this browser logged in and has not logged out since, so that a
  // page loaded without a session does not ask for a renewal the server
  // can only refuse. Without storage every load asks.
  mark(on) {
    const key = `orvo.session.${this.realm}`;
    try {
      if (on) localStorage.setItem(key, "1");
      else localStorage.removeItem(key);
    } catch (_) {
      // No storage: nothing to mark.
    }
  }

  marked() {
    try {
      return localStorage.getItem(`orvo.session.${this.realm}`) === "1";
    } catch (_) {
      return true;
    }
  }

  async login(username, password) {
    const env = await this.raw("POST", `/backend/auth/${this.realm}/login`, {
      username,
      password,
      fingerprint: fingerprint(),
    });
    this.take(env.result);
    return env.result;
  }

  // One renewal through the refresh cookie; concurrent callers share it.
  refresh() {
    if (!this.refreshing && !this.marked()) return Promise.resolve(false);
    if (!this.refreshing) {
      this.refreshing = this.raw("POST", `/backend/auth/${this.realm}/refresh`, { fingerprint: fingerprint() })
        .then((env) => {
          this.take(env.result);
          return true;
        })
        .catch((e) => {
          if (e.message === RESTARTING) throw e;
          this.drop();
          return false;
        })
        .finally(() => {
          this.refreshing = null;
        });
    }
    return this.refreshing;
  }

  drop() {
    this.mark(false);
    this.token = null;
    this.expires = 0;
    this.username = "";
    this.isAdmin = false;
  }

  async logout() {
    try {
      await this.raw("POST", `/backend/auth/${this.realm}/logout`);
    } catch (_) {
      // The session ends on this side whatever the server says.
    }
    this.drop();
  }

  // A call of a guarded route: the token goes along; an expired token or a
  // 401 gets one renewal and one retry before the session is given up.
  async api(method, path, body) {
    let renewed = false;
    if (!this.token || this.expires - Date.now() < 5000) {
      renewed = true;
      if (!(await this.refresh())) {
        this.onLoggedOut();
        throw new ApiError(401, "Unauthorized");
      }
    }
    for (;;) {
      try {
        return await this.raw(method, path, body, { Authorization: `Bearer ${this.token}` });
      } catch (e) {
        if (e.status !== 401 || renewed) {
          if (e.status === 401) {
            this.drop();
            this.onLoggedOut();
          }
          throw e;
        }
        renewed = true;
        if (!(await this.refresh())) {
          this.onLoggedOut();
          throw e;
        }
      }
    }
  }
}

// The login form: calls submit(username, password), which resolves when the
// login went through or rejects with the error to show.
export function loginForm({ title, submit }) {
  const user = el("input", { name: "username", autocomplete: "username", required: true });
  const pass = el("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const error = el("p", { class: "error", role: "alert", id: "login-error" });
  const button = el("button", { type: "submit" }, "Log in");
  const form = el(
    "form",
    { class: "login", id: "login-form" },
    el("h1", {}, title),
    el("label", {}, "User name", user),
    el("label", {}, "Password", pass),
    error,
    button,
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    button.disabled = true;
    fill(error);
    try {
      await submit(user.value, pass.value);
    } catch (e) {
      fill(error, e.message);
      pass.select();
    } finally {
      button.disabled = false;
    }
  });
  return form;
}

const NOT_FOUND = "Страница не найдена";

// The browser's zone as "UTC+03:00", for pages that show times in it.
export function zoneText() {
  const minutes = -new Date().getTimezoneOffset();
  const sign = minutes < 0 ? "−" : "+";
  const abs = Math.abs(minutes);
  const hh = String(Math.floor(abs / 60)).padStart(2, "0");
  const mm = String(abs % 60).padStart(2, "0");
  return `UTC${sign}${hh}:${mm}`;
}

// A page opened by a token in its link, without a login: its title and its
// own style sheet, "Загрузка…" while url answers, then show(result) of the
// envelope. A refusal shows the envelope's text (as text) in a notice whose
// id and class start with prefix ("<prefix>-error", "<prefix>-missing").
export async function openTokenPage(root, { title, style, url, prefix, show }) {
  document.title = title;
  if (!document.querySelector(`link[href="${style}"]`))
    document.head.append(el("link", { rel: "stylesheet", href: style }));
  const failure = (text) =>
    fill(root, el("div", { class: `notice ${prefix}-missing`, id: `${prefix}-error` },
      el("h1", {}, text || NOT_FOUND)));
  fill(root, el("p", { class: "loading" }, "Загрузка…"));
  let res;
  let env = null;
  try {
    res = await fetch(url, { cache: "no-store" });
    env = await res.json();
  } catch (_) {
    failure("Сервер не ответил. Обновите страницу позже.");
    return;
  }
  if (!res.ok || !env || env.error) {
    failure(env && env.error ? env.error : NOT_FOUND);
    return;
  }
  fill(root, show(env.result));
}
