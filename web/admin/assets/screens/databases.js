// The two databases the server needs first: the settings database and the
// delivery queue's database. Each shows its connection (the password never:
// an empty one keeps the stored one), tests a connection and saves it only
// after the test passed. A saved connection is used from the next start of
// the server's pass (the restart button).
import { recordFields, run, statusLine } from "/assets/ui.js";

const KINDS = [
  { id: "settings-db", title: "Settings database", base: "/backend/admin/settings/settings_db/settings", type: "pgsqlSettingsDB",
    after: "Saved: every node of the cluster (or this node, when it has no settings database yet) uses it after the next restart." },
  { id: "queue-db", title: "Delivery queue database", base: "/backend/admin/settings/smtp_queue/settings", type: "pgsqlSmtpQueue",
    after: "Saved: the delivery queue uses it after the next restart." },
];

async function section({ el, fill, session }, kind) {
  const status = statusLine(`${kind.id}-status`);
  const node = el("section", { class: "block", id: kind.id }, el("h2", {}, kind.title));
  let rec = (await session.api("GET", kind.base)).result;
  const isNew = !rec.Type;
  if (isNew) rec = (await session.api("GET", `${kind.base}/new?type=${encodeURIComponent(kind.type)}`)).result;
  const fields = recordFields(rec.ConnParams, { passwords: ["Pass"], skip: ["PluginName"], idPrefix: kind.id });
  const read = () => ({ Type: rec.Type, ConnParams: fields.read(rec.ConnParams) });
  const check = el("button", { type: "button", class: "secondary", id: `${kind.id}-check` }, "Check");
  const save = el("button", { type: "submit", id: `${kind.id}-save` }, "Check and save");
  check.addEventListener("click", () => run(check, status, async () => {
    await session.api("POST", `${kind.base}/check`, read());
    status.ok("The connection works.");
  }));
  const form = el("form", { id: `${kind.id}-form` }, fields.node, el("div", { class: "actions" }, check, save));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    run(save, status, async () => {
      const body = read();
      await session.api("POST", `${kind.base}/check`, body);
      await session.api("POST", kind.base, body);
      status.ok(kind.after);
    });
  });
  fill(node, el("h2", {}, kind.title),
    isNew ? el("p", { class: "hint" }, "None is configured yet: the fields hold the defaults.") : null,
    form, status.node);
  return node;
}

export async function render(ctx) {
  const { main, el, fill } = ctx;
  fill(main, el("h1", {}, "Databases"));
  for (const kind of KINDS) {
    try {
      main.append(await section(ctx, kind));
    } catch (e) {
      main.append(el("p", { class: "error" }, `${kind.title}: ${e.message}`));
    }
  }
}
