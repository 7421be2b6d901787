// One mail domain: its user directories as the server meta data lists them,
// and the ways to its storage, directories, mailboxes and rules.
import { breakable } from "/assets/ui.js";

export async function render({ main, meta, el, fill, link }, [name]) {
  const d = (meta.Domains || []).find((x) => x.Name === name);
  if (!d) {
    fill(main, el("h1", { id: "domain-name" }, name), el("p", { class: "error" }, "There is no such mail domain."));
    return;
  }
  const at = `/domains/${encodeURIComponent(d.Name)}`;
  const providers = d.UDBProviders.length
    ? el("div", { class: "scroll" }, el("table", { class: "list", id: "providers" },
        el("thead", {}, el("tr", {}, el("th", {}, "Name"), el("th", {}, "Source"), el("th", {}, "Type"))),
        el("tbody", {}, d.UDBProviders.map((p) => el("tr", {},
          el("td", {}, link(`${at}/userdb/${encodeURIComponent(p.SID)}`, p.Name)), el("td", {}, p.SID), el("td", {}, p.Type))))))
    : el("p", { class: "hint" }, "No user directory serves this domain.");
  fill(main,
    el("h1", { id: "domain-name" }, breakable(d.Name)),
    d.IsRenaming ? el("p", { class: "tag" }, "This domain is being renamed.") : null,
    el("ul", { class: "subnav", id: "domain-pages" },
      el("li", {}, link(`${at}/mailboxes`, "Mailboxes")),
      el("li", {}, link(`${at}/storage`, "Mail storage")),
      el("li", {}, link(`${at}/userdb`, "User directories")),
      el("li", {}, link(`${at}/cidr`, "CIDR access")),
      el("li", {}, link(`${at}/dkim`, "DKIM")),
      el("li", {}, link(`${at}/migration`, "Migration")),
      el("li", {}, link(`${at}/deletion`, "Permanent deletion")),
      el("li", {}, link(`${at}/incoming_rules`, "Incoming rules")),
      el("li", {}, link(`${at}/outgoing_rules`, "Outgoing rules"))),
    el("h2", {}, "User directories"),
    providers);
}
