// The user directories of one domain: the list, and a new PostgreSQL or
// LDAP directory.
import { api, breakable, run, statusLine, table } from "/assets/ui.js";

export const KINDS = { pgsqlUserDB: "PostgreSQL", ldapUserDB: "LDAP" };

export async function render(ctx, [domain]) {
  const { main, el, fill, link, session, reloadMeta } = ctx;
  const meta = await reloadMeta();
  const d = meta.Domains.find((x) => x.Name === domain);
  const status = statusLine("userdb-status");
  const name = el("input", { id: "new-provider-name", required: true });
  const kind = el("select", { id: "new-provider-type" }, Object.entries(KINDS).map(([k, v]) => el("option", { value: k }, v)));
  const add = el("button", { type: "submit", id: "add-provider" }, "Add directory");
  const form = el("form", { class: "inline", id: "add-provider-form" }, el("label", {}, "Name", name), el("label", {}, "Kind", kind), add);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const env = await run(add, status, () => session.api("POST", `${api.domain(domain)}/userdb/add`, { Name: name.value, Type: kind.value }));
    // "new": the page asks for the connection first and reads nothing from
    // a directory that has none yet.
    if (env) ctx.navigate(`/domains/${encodeURIComponent(domain)}/userdb/${encodeURIComponent(env.result)}?new`);
  });
  const rows = d ? d.UDBProviders.map((p) => el("tr", {},
    el("td", {}, link(`/domains/${encodeURIComponent(domain)}/userdb/${encodeURIComponent(p.SID)}`, p.Name)),
    el("td", {}, KINDS[p.Type] || p.Type), el("td", {}, p.SID))) : [];
  fill(main, el("h1", {}, "User directories of ", breakable(domain)), form, status.node,
    rows.length ? table("provider-table", ["Name", "Kind", "Source"], rows) : el("p", { class: "hint" }, "No user directory serves this domain."));
}
