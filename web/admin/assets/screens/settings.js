// The main settings of the server: one form of every group of the page,
// each field with its unit; switches are check boxes, lists one entry a
// line. Saving sends the whole form; what the server refuses is named in
// the status line and nothing of it is stored.
import { run, statusLine } from "/assets/ui.js";

// [group, key, label]; the unit is part of the label.
const FIELDS = [
  ["Main", "ServerName", "Server name (host name)"],
  ["Main", "WebInboxCn", "Display name of the inbox"],
  ["Main", "MsgSizeLimit", "Largest message (MiB)"],
  ["Main", "Vardir", "Data directory (path, used as the server's user)"],
  ["IMAP", "IMAPListenIP", "Listen address"],
  ["IMAP", "IMAPListenPort", "Port with STARTTLS"],
  ["IMAP", "IMAPSListenPort", "Port with implicit TLS"],
  ["IMAP", "IMAPMaxClients", "Connections at once"],
  ["SMTP", "SMTPListenIP", "Listen address"],
  ["SMTP", "SMTPListenPort", "Port with STARTTLS"],
  ["SMTP", "SMTPSListenPort", "Port with implicit TLS"],
  ["SMTP", "SMTPMaxClients", "Connections at once"],
  ["LMTP", "LMTPDelivery", "Deliver local mail over LMTP"],
  ["LMTP", "LMTPHost", "LMTP server host"],
  ["LMTP", "LMTPPort", "LMTP server port"],
  ["Queue", "QueueConcurrentJobs", "Deliveries at once"],
  ["Queue", "QueueJobTtlMinutes", "Time limit of a queue run (minutes)"],
  ["Antispam", "MilterScan", "Pass incoming mail through the milter"],
  ["Antispam", "MilterHostPort", "Milter address (host:port)"],
  ["Antispam", "MilterNetTimeout", "Milter time-out (seconds)"],
  ["Antispam", "SpamScoreMimeHeader", "Header field of the spam score"],
  ["Auth", "MasterUserSep", "Master-user separator"],
  ["Auth", "AllowCrossDomainSharedAccess", "Sharing across mail domains"],
  ["Auth", "AuthNeedTLS", "Logins only over TLS"],
  ["Auth", "AuthSecurity", "Ban addresses after failed logins"],
  ["Auth", "FailedAuthLookupMinutes", "Failures counted over (minutes)"],
  ["Auth", "BanTimeMinutes", "Ban length (minutes)"],
  ["Auth", "MaxFailedAuthAttempts", "Failures before a ban"],
  ["Auth", "FailedAuthWhitelist", "Never banned (address or network, one a line)"],
  ["SSL", "TLSMinVer", "Lowest TLS version (1.0, 1.2 or 1.3)"],
  ["SSL", "SslCert", "Certificate file (path, read as the server's user)"],
  ["SSL", "SslKey", "Key file (path, read as the server's user)"],
  ["MailSending", "RemoteTLSMinVer", "Lowest TLS version of outgoing SMTP (1.0, 1.2 or 1.3)"],
  ["MailSending", "UseOnlySecureCiphers", "Only secure cipher suites outgoing"],
  ["MailSending", "SmtpAllowPlainForDomains", "Domains that may receive without TLS (one a line)"],
  ["MailSending", "SettQueueSendTimeoutSec", "Outgoing SMTP time-out (seconds)"],
  ["SMTPSessions.Access", "SmtpAcl", "Apply the white and black lists"],
  ["SMTPSessions.Access", "FullallowedHosts", "Hosts exempt from the sender checks (one a line)"],
  ["SMTPSessions.Access", "AllowEmptySenderForFullallowedHosts", "Empty sender from those hosts"],
  ["SMTPSessions.Greylist", "CheckGreylist", "Greylisting"],
  ["SMTPSessions.Greylist", "GreylistSkipDomains", "Sender domains never greylisted (one a line)"],
  ["SMTPSessions.Greylist", "GreylistRecordLifetimeHours", "Life of a greylist record (hours)"],
  ["SMTPSessions.Greylist", "WhitelistRecordLifetimeHours", "Life of a passed record (hours)"],
  ["SMTPSessions.Greylist", "CleanExpiredGreyrecordsIntervalSec", "Cleaning interval (seconds)"],
  ["SMTPSessions.DNSBL", "CheckDnsbl", "DNS block list check"],
  ["SMTPSessions.DNSBL", "DnsblListedAtThreshold", "Listings that refuse a client"],
  ["SMTPSessions.SPF", "BlockSpfFailedSenders", "Refuse senders that fail SPF"],
  ["SMTPSessions.SPF", "AllowSPFNoneOrNeutral", "Accept SPF results none and neutral"],
  ["DAVServices", "DAVPortHTTP", "DAV server port, HTTP"],
  ["DAVServices", "DAVPortHTTPS", "DAV server port, HTTPS"],
  ["Reports", "AllowNotifyExternalUsers", "Delivery notices to outside senders"],
  ["Reports", "RetryBeforeNotify", "Failed tries before the first delay notice"],
  ["Logging", "LogConnOpenClose", "Log connections opened and closed"],
  ["Migration", "MigrationMode", "Migration mode (server-wide)"],
  ["Zarn", "Enabled", "Webmail and desktop clients (from the next restart)"],
];

const TITLES = {
  Main: "Server", IMAP: "IMAP", SMTP: "SMTP", LMTP: "LMTP delivery", Queue: "Delivery queue",
  Antispam: "Milter", Auth: "Logins", SSL: "TLS", MailSending: "Sending to other servers",
  "SMTPSessions.Access": "SMTP sessions: access", "SMTPSessions.Greylist": "SMTP sessions: greylisting",
  "SMTPSessions.DNSBL": "SMTP sessions: DNS block lists", "SMTPSessions.SPF": "SMTP sessions: SPF",
  DAVServices: "Calendars and contacts (DAV)", Reports: "Delivery notices", Logging: "Logging",
  Migration: "Migration", Zarn: "Webmail",
};

function groupOf(page, path) {
  return path.split(".").reduce((o, k) => (o[k] = o[k] || {}), page);
}

export async function render({ main, session, el, fill }) {
  const status = statusLine("settings-status");
  let page;
  try {
    page = (await session.api("GET", "/backend/admin/settings/main")).result;
  } catch (e) {
    fill(main, el("h1", {}, "Main settings"), el("p", { class: "error" }, e.message));
    return;
  }
  const inputs = [];
  const sets = new Map();
  for (const [group, key, label] of FIELDS) {
    const value = groupOf(page, group)[key];
    const id = `s-${group.replace(".", "-")}-${key}`;
    let input;
    let kind;
    if (typeof value === "boolean") {
      kind = "bool";
      input = el("input", { type: "checkbox", id, name: key, role: "switch" });
      input.checked = value;
    } else if (typeof value === "number") {
      kind = "number";
      input = el("input", { type: "number", id, name: key, step: "1", value: String(value) });
    } else if (Array.isArray(value) || value === null) {
      kind = "list";
      input = el("textarea", { id, name: key, rows: "3" });
      input.value = (value || []).join("\n");
    } else {
      kind = "text";
      input = el("input", { type: "text", id, name: key, autocomplete: "off" });
      input.value = value;
    }
    inputs.push({ group, key, kind, input });
    if (!sets.has(group)) sets.set(group, []);
    sets.get(group).push(kind === "bool"
      ? el("label", { class: "check switch" }, input, label)
      : el("label", {}, label, input));
  }
  const read = () => {
    const out = JSON.parse(JSON.stringify(page));
    for (const { group, key, kind, input } of inputs) {
      const g = groupOf(out, group);
      if (kind === "bool") g[key] = input.checked;
      else if (kind === "number") g[key] = Number(input.value || 0);
      else if (kind === "list") {
        const lines = input.value.split("\n").map((s) => s.trim()).filter((s) => s);
        g[key] = lines.length ? lines : null;
      } else g[key] = input.value;
    }
    return out;
  };
  const save = el("button", { type: "submit", id: "save-settings" }, "Save");
  const form = el("form", { id: "settings-form" },
    [...sets].map(([group, rows]) => el("fieldset", { class: "group", id: `g-${group.replace(".", "-")}` },
      el("legend", {}, TITLES[group] || group), el("div", { class: "fields" }, rows))),
    el("p", { class: "hint" }, "Listen addresses and ports take effect after the next restart."),
    el("div", { class: "actions" }, save), status.node);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await run(save, status, async () => {
      const body = read();
      await session.api("POST", "/backend/admin/settings/main", body);
      page = body;
      status.ok("Saved.");
    });
  });
  fill(main, el("h1", {}, "Main settings"), form);
}
