// A mailbox user's own page: how to connect mail, calendar and contacts
// clients, the mailbox's size, and whether the recovery folder is shown.
import { run, statusLine } from "/assets/ui.js";

export async function render({ main, session, el, fill }) {
  const status = statusLine("profile-status");
  let p;
  let shown;
  try {
    [p, shown] = await Promise.all([session.api("GET", "/backend/user/profile"), session.api("GET", "/backend/user/recovery_folder")]);
  } catch (e) {
    fill(main, el("h1", {}, "Your account"), el("p", { class: "error" }, e.message));
    return;
  }
  p = p.result;
  const facts = (id, rows) => el("dl", { class: "facts", id }, rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
  const mail = (id, title, b) => el("section", { class: "block", id },
    el("h2", {}, title),
    facts(`${id}-facts`, [["Server", b.Server], ["Port", String(b.Port)], ["Encryption", b.SSL || "STARTTLS or none"], ["Login", b.Login]]));
  const recovery = el("input", { type: "checkbox", id: "recovery-shown", role: "switch" });
  recovery.checked = shown.result === true;
  recovery.addEventListener("change", () => run(recovery, status, async () => {
    await session.api("POST", "/backend/user/recovery_folder", { Show: recovery.checked });
    status.ok(recovery.checked ? "The recovery folder is shown to mail clients." : "The recovery folder is hidden from mail clients.");
  }));
  fill(main, el("h1", {}, "Your account"),
    el("div", { class: "blocks" },
      mail("imap-block", "Incoming mail (IMAP)", p.ImapBlock),
      mail("smtp-block", "Outgoing mail (SMTP)", p.SmtpBlock),
      el("section", { class: "block", id: "dav-block" }, el("h2", {}, "Calendars and contacts"),
        facts("dav-facts", [["Calendars (CalDAV)", p.DavBlock.CalsUrl], ["Contacts (CardDAV)", p.DavBlock.BooksUrl], ["Login", p.DavBlock.Login]])),
      p.ClientBlock ? el("section", { class: "block", id: "client-block" }, el("h2", {}, "Webmail"),
        facts("client-facts", [["In the browser", p.ClientBlock.WebUrl], ["Desktop clients", p.ClientBlock.DesktopUrl]])) : null,
      el("section", { class: "block", id: "mailbox-block" }, el("h2", {}, "Mailbox"),
        p.MailboxBlock
          ? facts("mailbox-facts", [["Address", p.MailboxBlock.User], ["Messages", String(p.MailboxBlock.Count)], ["Size", p.MailboxBlock.Size]])
          : el("p", { class: "hint" }, "The mailbox figures cannot be read now."))),
    el("h2", {}, "Recovery folder"),
    el("label", { class: "check switch" }, recovery, "Show the folder of deleted messages to mail clients"),
    status.node);
}
