// The dashboard: mailbox counts, the services and each domain's DNS lines.
import { breakable, copyBlock, table } from "/assets/ui.js";

export async function render({ main, session, el, fill, link }) {
  const d = (await session.api("GET", "/backend/admin/dashboard")).result;
  const facts = (id, rows) => el("dl", { class: "facts", id }, rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, breakable(String(v)))]));
  const mail = (b) => [["Server", b.Server], ["Port", b.Port], ["Encryption", b.SSL || "none"]];
  fill(main,
    el("h1", {}, "Dashboard"),
    el("div", { class: "blocks" },
      el("section", { class: "block" }, el("h2", {}, "Mailboxes"),
        facts("mailbox-block", [["In use", d.MailboxBlock.Used], ["Archived", d.MailboxBlock.Archived]])),
      el("section", { class: "block" }, el("h2", {}, "Delivery queue"),
        facts("queue-block", [["Store", d.SmtpQueueBlock.Type || "none"], ["Host", d.SmtpQueueBlock.Host]])),
      el("section", { class: "block" }, el("h2", {}, "Anti-spam"),
        facts("antispam-block", [["Type", d.AntispamBlock.Type], ["Enabled", d.AntispamBlock.Enabled ? "yes" : "no"], ["Host", d.AntispamBlock.Host]])),
      el("section", { class: "block" }, el("h2", {}, "Calendars and contacts"),
        facts("dav-block", [["CalDAV", d.DavBlock.CalsUrl], ["CardDAV", d.DavBlock.BooksUrl]])),
      el("section", { class: "block" }, el("h2", {}, "SMTP"), facts("smtp-block", mail(d.SmtpBlock))),
      el("section", { class: "block" }, el("h2", {}, "IMAP"), facts("imap-block", mail(d.ImapBlock)))),
    el("h2", {}, "Domains"),
    d.Domains.length
      ? table("dashboard-domains", ["Domain", "Mail storage", "User directories"],
          d.Domains.map((b) => el("tr", {},
            el("td", { class: "address" }, link(`/domains/${encodeURIComponent(b.Domain)}`, b.Domain)),
            el("td", {}, b.MailStorage),
            el("td", {}, b.UserDBProviders ? b.UserDBProviders.map((p) => el("div", {}, p)) : el("span", { class: "hint" }, "none")))))
      : el("p", { class: "hint" }, "No mail domain yet."),
    d.Domains.map((b) => el("section", { class: "dns" },
      el("h3", {}, "DNS records of ", breakable(b.Domain)),
      b.DNS ? copyBlock(`dns-${b.Domain}`, b.DNS) : el("p", { class: "hint" }, "The records could not be made for this domain."))));
}
