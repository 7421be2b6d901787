// The storage entry of one domain: the main database and the additional
// ones, checked before they are saved, and the rename of an access key.
import { api, breakable, recordFields, run, statusLine } from "/assets/ui.js";

const SKIP = ["PluginName", "PluginDesc", "Domain", "MultiStorageConnects", "SmartHost", "StorageNotReady", "Pass"];
const LABELS = {
  Host: "Host (or socket folder)", Port: "Port", MboxesDb: "Database", User: "User", MaxConn: "Connections at most",
  AccessKey: "Access key", MailboxDistributionPattern: "Mailboxes placed here (pattern)", RecoveryEnabled: "Recovery folder",
  DefaultUserQuota: "Default quota (MB)", TrashAdditionalQuota: "Extra quota of the trash (MB)",
  QuotaNotifyThreshold: "Quota warning at (%)",
};

export async function render(ctx, [domain]) {
  const { main, session, el, fill } = ctx;
  const status = statusLine("storage-status");
  let page;
  try {
    page = (await session.api("GET", `${api.domain(domain)}/mailstorage/settings`)).result;
  } catch (e) {
    fill(main, el("h1", {}, "Storage of ", domain), el("p", { class: "error" }, e.message));
    return;
  }
  const entry = page.Settings;
  // The main password first, then the other fields of the record.
  const connection = recordFields({ Host: entry.Host, Port: entry.Port, MboxesDb: entry.MboxesDb, User: entry.User, Pass: "" },
    { passwords: ["Pass"], labels: { ...LABELS, Pass: "Password" }, idPrefix: "main" });
  const rest = recordFields(entry, { skip: [...SKIP, "Host", "Port", "MboxesDb", "User"], labels: LABELS, idPrefix: "main" });

  const extras = [];
  const extraList = el("div", { id: "extra-databases" });
  const addExtra = (db) => {
    const f = recordFields(db, { passwords: ["Pass"], labels: { ...LABELS, Pass: "Password" }, idPrefix: `extra${extras.length}` });
    const item = { base: db, fields: f, removed: false };
    const box = el("fieldset", { class: "extra" }, el("legend", {}, "Additional database ", db.AccessKey || "(new)"), f.node,
      el("button", { type: "button", class: "danger", onclick: () => {
        item.removed = true;
        box.remove();
      } }, "Remove"));
    extras.push(item);
    extraList.append(box);
  };
  (entry.MultiStorageConnects || []).forEach(addExtra);
  const newExtra = el("button", { type: "button", class: "secondary", id: "add-extra", onclick: () => addExtra({
    AccessKey: "", Host: entry.Host, Port: entry.Port, MboxesDb: "", User: entry.User, Pass: "", MaxConn: entry.MaxConn, MailboxDistributionPattern: "",
  }) }, "Add a database");

  const smart = entry.SmartHost || { Host: "", Port: 25, User: "", Pass: "" };
  const smartOn = el("input", { type: "checkbox", id: "smarthost-on" });
  smartOn.checked = !!entry.SmartHost;
  const smartFields = recordFields(smart, { passwords: ["Pass"], labels: { Pass: "Password" }, idPrefix: "smarthost" });

  const collect = () => ({
    ...rest.read(entry),
    ...connection.read({}),
    StorageNotReady: false,
    MultiStorageConnects: extras.filter((x) => !x.removed).map((x) => x.fields.read(x.base)),
    SmartHost: smartOn.checked ? smartFields.read(smart) : null,
  });
  const check = el("button", { type: "button", id: "check-storage", class: "secondary" }, "Check");
  const save = el("button", { type: "submit", id: "save-storage" }, "Check and save");
  check.addEventListener("click", () => run(check, status, async () => {
    await session.api("POST", `${api.domain(domain)}/mailstorage/settings/check`, { Type: page.Type, Settings: collect() });
    status.ok("The databases answer with these settings.");
  }));
  const form = el("form", { id: "storage-form" },
    el("h2", {}, "Main database"), connection.node, rest.node,
    el("h2", {}, "Additional databases"), extraList, newExtra,
    el("h2", {}, "Relay for outgoing mail"), el("label", { class: "check" }, smartOn, "Send through a relay"), smartFields.node,
    el("div", { class: "actions" }, check, save));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await run(save, status, async () => {
      const body = { Type: page.Type, Settings: collect() };
      await session.api("POST", `${api.domain(domain)}/mailstorage/settings/check`, body);
      await session.api("POST", `${api.domain(domain)}/mailstorage/settings`, body);
      status.ok("Saved.");
    });
  });

  const keys = [entry.AccessKey, ...(entry.MultiStorageConnects || []).map((m) => m.AccessKey)];
  const oldKey = el("select", { id: "old-key" }, keys.map((k) => el("option", { value: k }, k)));
  const newKey = el("input", { id: "new-key", required: true });
  const rename = el("button", { type: "submit", id: "rename-key" }, "Rename key");
  const keyForm = el("form", { class: "inline", id: "key-form" }, el("label", {}, "Access key", oldKey), el("label", {}, "New key", newKey), rename);
  keyForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const done = await run(rename, status, () => session.api("POST", `${api.domain(domain)}/mailstorage/settings/change_access_key`, { old: oldKey.value, new: newKey.value }));
    if (done) await render(ctx, [domain]);
  });
  fill(main, el("h1", {}, "Storage of ", breakable(domain)), el("p", { class: "hint" }, "Kind: ", page.Type), form, status.node,
    el("h2", {}, "Rename an access key"), keyForm);
}
