// The webmail's side of the API under /backend: the login session (the
// access token lives in this module's memory only; the refresh token is an
// HttpOnly cookie the page never sees), its renewal, and calls that carry
// the token and read the problem-details bodies of failed replies.

// A failed call: the HTTP status and the server's own text.
export class ApiError extends Error {
  constructor(status, message) {
    super(message || `HTTP ${status}`);
    this.status = status;
  }
}

// The text of a problem-details reply: the first error entry when there is
// one (the whole error text the server gives), else its detail or title.
async function problem(res) {
  let body = null;
  try {
    body = await res.json();
  } catch (_) {
    body = null;
  }
  const first = body && Array.isArray(body.errors) && body.errors[0];
  const text = (first && first.message) || (body && (body.detail || body.title)) || "";
  return new ApiError(res.status, text.split("\n")[0] || `HTTP ${res.status}`);
}

// A hash of what stays the same for this browser across visits; sessions
// are bound to it. The window's size is left out: it changes with the
// window, and a changed fingerprint ends the session.
let fingerprintValue = null;
export async function fingerprint() {
  if (fingerprintValue) return fingerprintValue;
  const props = [
    navigator.userAgent,
    (navigator.languages || [navigator.language]).join(","),
    navigator.platform,
    String(navigator.hardwareConcurrency || ""),
    String(screen.colorDepth || ""),
    Intl.DateTimeFormat().resolvedOptions().timeZone || "",
  ].join("\n");
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(props));
  fingerprintValue = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  return fingerprintValue;
}

// Renew when the token would end within this many milliseconds.
const RENEW_BEFORE = 5000;

export class Session {
  constructor() {
    this.token = null;
    this.expires = 0;
    this.username = "";
    this.renewing = null;
    this.restartTS = null; // none seen yet
    // Set by the application: the session ended (renewal failed); a reply
    // carried a newer restart time than the one remembered.
    this.onEnded = () => {};
    this.onNewerRestart = () => {};
  }

  get active() {
    return !!this.token;
  }

  take(data) {
    this.token = data.accessToken;
    this.expires = Date.parse(data.expiresIn) || Date.now() + 60000;
    this.username = data.username || "";
  }

  drop() {
    this.token = null;
    this.expires = 0;
    this.username = "";
  }

  async login(username, password) {
    const res = await send("POST", "/backend/auth/zarn/login", {
      username,
      password,
      fingerprint: await fingerprint(),
    });
    if (!res.ok) throw await problem(res);
    this.take(await res.json());
  }

  // One renewal through the refresh cookie; concurrent callers share it.
  // False when the server refused it: the session is over.
  renew() {
    if (!this.renewing) {
      this.renewing = (async () => {
        const res = await send("POST", "/backend/auth/zarn/refresh", { fingerprint: await fingerprint() });
        if (!res.ok) return false;
        this.take(await res.json());
        return true;
      })()
        .catch(() => false)
        .finally(() => {
          this.renewing = null;
        });
    }
    return this.renewing;
  }

  async logout() {
    try {
      await send("POST", "/backend/auth/zarn/logout");
    } catch (_) {
      // The session ends on this side whatever the server says.
    }
    this.drop();
  }

  // A call of a protected operation. The token is renewed first when it is
  // about to end; a 401 gets one renewal and one retry. When renewal fails
  // the session is over and onEnded runs. Replies with a body come back
  // parsed (JSON) or as a Blob (as: "blob"); 204 gives null.
  async call(method, path, body, { as = "json" } = {}) {
    if (!this.token) throw new ApiError(401, "Not logged in");
    if (this.expires - Date.now() < RENEW_BEFORE && !(await this.renew())) return this.ended();
    let res = await send(method, path, body, this.token);
    if (res.status === 401) {
      if (!(await this.renew())) return this.ended();
      res = await send(method, path, body, this.token);
    }
    if (res.status === 401) return this.ended();
    this.restartTime(res);
    if (!res.ok) throw await problem(res);
    if (res.status === 204) return null;
    return as === "blob" ? res.blob() : res.json();
  }

  ended() {
    this.drop();
    this.onEnded();
    throw new ApiError(401, "The session has ended");
  }

  restartTime(res) {
    const text = res.headers.get("X-Orvo-TS");
    const ts = Number(text);
    if (text === null || text === "" || !Number.isFinite(ts)) return;
    // The first value is remembered: the settings were read at the login.
    const first = this.restartTS === null;
    if (!first && ts <= this.restartTS) return;
    this.restartTS = ts;
    if (!first) this.onNewerRestart();
  }
}

// One request; a body is sent as JSON, or as it is when it is a FormData.
async function send(method, path, body, token) {
  const init = { method, headers: { Accept: "application/json" }, credentials: "same-origin" };
  if (token) init.headers.Authorization = `Bearer ${token}`;
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(path, init);
  } catch (_) {
    throw new ApiError(0, "The server cannot be reached");
  }
}
