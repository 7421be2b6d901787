// One user directory of a domain: its settings (checked before they are
// saved), and the users, groups, memberships and redirects it stores.
import { api, breakable, confirmAction, recordFields, run, statusLine, table } from "/assets/ui.js";
import { KINDS } from "/assets/screens/directories.js";

const SKIP = ["PluginName", "PluginDesc", "SourceID", "MailDomain", "Name", "UseInGal"];
const PASSWORDS = ["Pass", "ConnectPassword"];

export async function render(ctx, [domain, sid]) {
  const { main, el, fill, session } = ctx;
  const base = `${api.domain(domain)}/userdb/${encodeURIComponent(sid)}`;
  const status = statusLine("provider-status");
  let s;
  try {
    s = (await session.api("GET", `${base}/settings`)).result;
  } catch (e) {
    fill(main, el("h1", {}, "User directory"), el("p", { class: "error" }, e.message));
    return;
  }
  const name = el("input", { id: "provider-name", value: s.Name });
  const gal = el("input", { type: "checkbox", id: "provider-gal" });
  gal.checked = s.UseInGal;
  const email = el("input", { id: "provider-test-email", placeholder: "someone@" + domain });
  const params = recordFields(s.Params, { skip: SKIP, passwords: PASSWORDS, idPrefix: "p" });
  const body = () => ({ Type: s.Type, Name: name.value, UseInGal: gal.checked, Email: email.value, Params: params.read(s.Params) });
  const check = el("button", { type: "button", id: "check-provider", class: "secondary" }, "Check");
  const save = el("button", { type: "submit", id: "save-provider" }, "Check and save");
  const remove = el("button", { type: "button", id: "delete-provider", class: "danger" }, "Delete directory");
  check.addEventListener("click", () => run(check, status, async () => {
    await session.api("POST", `${base}/settings/check`, body());
    status.ok("The directory answers with these settings.");
  }));
  remove.addEventListener("click", async () => {
    if (!(await confirmAction(`Delete the directory ${s.Name}?`, [`The directory ${s.Name} no longer serves ${domain}; the data in it stays where it is.`]))) return;
    const done = await run(remove, status, () => session.api("DELETE", base));
    if (done) ctx.navigate(`/domains/${encodeURIComponent(domain)}/userdb`);
  });
  const form = el("form", { id: "provider-form" },
    el("label", {}, "Name", name), el("label", { class: "check" }, gal, "Part of the global address list"),
    params.node, el("label", {}, "Address to look up in the check", email),
    el("div", { class: "actions" }, check, save, remove));
  // A directory just added holds the plugin's defaults, not a connection
  // anybody entered: its lists are read once its settings are saved.
  let fresh = new URLSearchParams(location.search).has("new");
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const saved = await run(save, status, async () => {
      await session.api("POST", `${base}/settings/check`, body());
      await session.api("POST", `${base}/settings`, body());
      status.ok("Saved.");
      return true;
    });
    if (!saved && fresh) return;
    if (fresh) {
      fresh = false;
      history.replaceState(null, "", location.pathname);
    }
    await again();
  });

  const users = el("section", { id: "users" });
  const groups = el("section", { id: "groups" });
  const redirects = el("section", { id: "redirects" });
  fill(main, el("h1", {}, s.Name, " ", el("span", { class: "hint" }, KINDS[s.Type] || s.Type, " directory of ", breakable(domain))),
    form, status.node, users, groups, redirects);
  const sections = { users, groups, redirects };
  // In turn: the groups name their members from the users read first. A
  // directory that does not answer says so once, in the users' section.
  const again = async () => {
    if (!(await showUsers())) {
      fill(groups);
      fill(redirects);
      return;
    }
    await showGroups();
    await showRedirects();
  };

  const list = async (what) => {
    try {
      return (await session.api("GET", `${base}/${what}`)).result || [];
    } catch (e) {
      fill(sections[what], el("h2", {}, what[0].toUpperCase() + what.slice(1)),
        el("p", { class: "error", id: `${what}-error` }, "The directory does not answer: ", e.message));
      return null;
    }
  };
  let userList = [];
  let groupList = [];

  async function showUsers() {
    const got = await list("users");
    if (got === null) return false;
    userList = got;
    const st = statusLine("users-status");
    let editing = null;
    const f = {
      Email: el("input", { id: "user-email", required: true }),
      Password: el("input", { id: "user-password", type: "password", autocomplete: "new-password" }),
      DisplayName: el("input", { id: "user-name", required: true }),
      Quota: el("input", { id: "user-quota", type: "number", value: "0" }),
      AlternateEmails: el("textarea", { id: "user-alternates", rows: "2" }),
    };
    const submit = el("button", { type: "submit", id: "save-user" }, "Add user");
    const hint = el("span", { class: "hint", id: "user-password-hint" });
    const form = el("form", { class: "grid", id: "user-form" },
      el("label", {}, "Address", f.Email), el("label", {}, "Password", f.Password, hint),
      el("label", {}, "Display name", f.DisplayName), el("label", {}, "Quota (MB)", f.Quota),
      el("label", {}, "Other addresses (one per line)", f.AlternateEmails), submit);
    const edit = (u) => {
      editing = u;
      f.Email.value = u.Email;
      f.Password.value = "";
      fill(hint, "Leave empty to keep the stored password.");
      f.DisplayName.value = u.DisplayName;
      f.Quota.value = String(u.Quota);
      f.AlternateEmails.value = (u.AlternateEmails || []).join("\n");
      fill(submit, "Save user");
    };
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const u = { Uid: editing ? editing.Uid : "", Email: f.Email.value, Password: f.Password.value, DisplayName: f.DisplayName.value,
        Quota: Number(f.Quota.value || 0), AlternateEmails: f.AlternateEmails.value.split("\n").map((x) => x.trim()).filter((x) => x) };
      if (await run(submit, st, () => session.api("POST", `${base}/users`, u))) await again();
    });
    const rows = userList.map((u) => {
      const e = el("button", { class: "secondary", "data-user": u.Email, "data-action": "edit" }, "Edit");
      const d = el("button", { class: "danger", "data-user": u.Email, "data-action": "delete" }, "Delete");
      e.addEventListener("click", () => edit(u));
      d.addEventListener("click", async () => {
        if (!(await confirmAction(`Delete the user ${u.Email}?`, [`${u.Email} can no longer log in; the mailbox stays until it is deleted.`]))) return;
        if (await run(d, st, () => session.api("DELETE", `${base}/users`, { Uid: u.Uid }))) await again();
      });
      return el("tr", { "data-user": u.Email }, el("td", { class: "address" }, u.Email), el("td", {}, u.DisplayName), el("td", {}, String(u.Quota)),
        el("td", {}, (u.AlternateEmails || []).join(", ")), el("td", { class: "actions" }, e, d));
    });
    fill(users, el("h2", {}, "Users"),
      rows.length ? table("user-table", ["Address", "Display name", "Quota (MB)", "Other addresses", ""], rows) : el("p", { class: "hint" }, "No users."),
      form, st.node);
    return true;
  }

  async function showGroups() {
    const got = await list("groups");
    if (got === null) return;
    groupList = got;
    const st = statusLine("groups-status");
    const gName = el("input", { id: "group-name", required: true });
    const gEmail = el("input", { id: "group-email" });
    const submit = el("button", { type: "submit", id: "save-group" }, "Add group");
    const form = el("form", { class: "inline", id: "group-form" }, el("label", {}, "Name", gName), el("label", {}, "Address", gEmail), submit);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (await run(submit, st, () => session.api("POST", `${base}/groups`, { Name: gName.value, Email: gEmail.value }))) await again();
    });
    const userName = (id) => (userList.find((u) => u.Uid === id) || { Email: id }).Email;
    const groupName = (id) => (groupList.find((g) => g.Gid === id) || { Name: id }).Name;
    const rows = groupList.map((g) => {
      const members = el("div", {},
        (g.MemberUsers || []).map((id) => el("span", { class: "member" }, userName(id),
          el("button", { class: "link", "aria-label": `Remove ${userName(id)} from ${g.Name}`, onclick: async (ev) => {
            if (await run(ev.target, st, () => session.api("POST", `${base}/groups/${encodeURIComponent(g.Gid)}/user`, { Ids: [id], Action: "delete" }))) await again();
          } }, "×"))),
        (g.MemberGroups || []).map((id) => el("span", { class: "member" }, groupName(id),
          el("button", { class: "link", "aria-label": `Remove ${groupName(id)} from ${g.Name}`, onclick: async (ev) => {
            if (await run(ev.target, st, () => session.api("POST", `${base}/groups/${encodeURIComponent(g.Gid)}/group`, { Ids: [id], Action: "delete" }))) await again();
          } }, "×"))));
      const pick = el("select", { "data-group": g.Name, "aria-label": `Member to add to ${g.Name}` },
        el("option", { value: "" }, "add a member…"),
        userList.map((u) => el("option", { value: `user:${u.Uid}` }, u.Email)),
        groupList.filter((o) => o.Gid !== g.Gid).map((o) => el("option", { value: `group:${o.Gid}` }, "group ", o.Name)));
      pick.addEventListener("change", async () => {
        if (!pick.value) return;
        const [kind, id] = [pick.value.slice(0, pick.value.indexOf(":")), pick.value.slice(pick.value.indexOf(":") + 1)];
        if (await run(pick, st, () => session.api("POST", `${base}/groups/${encodeURIComponent(g.Gid)}/${kind}`, { Ids: [id], Action: "add" }))) await again();
      });
      const d = el("button", { class: "danger", "data-group": g.Name, "data-action": "delete" }, "Delete");
      d.addEventListener("click", async () => {
        if (!(await confirmAction(`Delete the group ${g.Name}?`, [`The group ${g.Name} and its memberships are removed.`]))) return;
        if (await run(d, st, () => session.api("DELETE", `${base}/groups`, { Gid: g.Gid }))) await again();
      });
      return el("tr", { "data-group": g.Name }, el("td", {}, g.Name), el("td", {}, g.Email), el("td", {}, members, pick), el("td", { class: "actions" }, d));
    });
    fill(groups, el("h2", {}, "Groups"),
      rows.length ? table("group-table", ["Name", "Address", "Members", ""], rows) : el("p", { class: "hint" }, "No groups."), form, st.node);
  }

  async function showRedirects() {
    const got = await list("redirects");
    if (got === null) return;
    const st = statusLine("redirects-status");
    const rEmail = el("input", { id: "redirect-email", required: true });
    const rName = el("input", { id: "redirect-name" });
    const rTo = el("textarea", { id: "redirect-to", rows: "2" });
    const submit = el("button", { type: "submit", id: "save-redirect" }, "Add redirect");
    const form = el("form", { class: "grid", id: "redirect-form" }, el("label", {}, "Address", rEmail), el("label", {}, "Name", rName),
      el("label", {}, "Destinations (one per line)", rTo), submit);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const r = { Email: rEmail.value, Name: rName.value, Destinations: rTo.value.split("\n").map((x) => x.trim()).filter((x) => x) };
      if (await run(submit, st, () => session.api("POST", `${base}/redirects`, r))) await again();
    });
    const rows = got.map((r) => {
      const d = el("button", { class: "danger", "data-redirect": r.Email }, "Delete");
      d.addEventListener("click", async () => {
        if (!(await confirmAction(`Delete the redirect ${r.Email}?`, [`Mail to ${r.Email} is no longer passed on.`]))) return;
        if (await run(d, st, () => session.api("DELETE", `${base}/redirects`, { Rid: r.Rid }))) await again();
      });
      return el("tr", {}, el("td", {}, r.Email), el("td", {}, r.Name), el("td", {}, (r.Destinations || []).join(", ")), el("td", { class: "actions" }, d));
    });
    fill(redirects, el("h2", {}, "Redirects"),
      rows.length ? table("redirect-table", ["Address", "Name", "Destinations", ""], rows) : el("p", { class: "hint" }, "No redirects."), form, st.node);
  }
  if (fresh) {
    fill(users, el("p", { class: "hint", id: "provider-new" },
      "Enter the connection of this directory and save it; its users, groups and redirects show here once it answers."));
    return;
  }
  await again();
}
