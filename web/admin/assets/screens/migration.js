// The migration mode of one domain: its virtual domain, the other servers
// that still hold mailboxes, and the addresses already moved here.
import { api, run, statusLine } from "/assets/ui.js";

export async function render({ main, session, el, fill }, [domain]) {
  const path = `${api.domain(domain)}/migration`;
  const status = statusLine("migration-status");
  let m;
  try {
    m = (await session.api("GET", path)).result;
  } catch (e) {
    fill(main, el("h1", {}, "Migration of ", domain), el("p", { class: "error" }, e.message));
    return;
  }
  const on = el("input", { type: "checkbox", id: "migration-enabled", role: "switch" });
  on.checked = m.Enabled;
  const vdom = el("input", { type: "text", id: "migration-vdomain", value: m.VirtualDomain });
  const servers = el("textarea", { id: "migration-servers", rows: "4" });
  servers.value = m.OtherServers.join("\n");
  const emails = el("textarea", { id: "migration-emails", rows: "6" });
  emails.value = m.LocalEmails.join("\n");
  const lines = (t) => t.value.split("\n").map((s) => s.trim()).filter((s) => s);
  const save = el("button", { type: "submit", id: "migration-save" }, "Save");
  const form = el("form", { id: "migration-form" },
    el("label", { class: "check switch" }, on, "Migration mode for this domain"),
    el("div", { class: "fields" },
      el("label", {}, "Virtual domain", vdom),
      el("label", {}, "Other servers (host, host:port, [IPv6]:port; one a line)", servers),
      el("label", {}, "Addresses already moved here (one a line)", emails)),
    el("div", { class: "actions" }, save), status.node);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await run(save, status, async () => {
      await session.api("POST", path, { Enabled: on.checked, VirtualDomain: vdom.value.trim(), OtherServers: lines(servers), LocalEmails: lines(emails) });
      const back = (await session.api("GET", path)).result;
      servers.value = back.OtherServers.join("\n");
      emails.value = back.LocalEmails.join("\n");
      status.ok(back.Enabled ? "Saved; entries the server does not take are left out." : "Migration mode is off.");
    });
  });
  fill(main, el("h1", {}, "Migration of ", domain), form);
}
