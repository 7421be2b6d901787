// The start page: what the server meta data says about this server.
export async function render({ main, meta, session, el, fill }) {
  const yes = (v) => (v ? "yes" : "no");
  const rows = session.isAdmin
    ? [
        ["Version", meta.Version],
        ["Settings database", yes(meta.SettingsDBExist)],
        ["Delivery queue", yes(meta.SMTPQueueExist)],
        ["Migration mode", yes(meta.MigrationMode)],
        ["Background tasks", yes(meta.SettingsDBBGTasksSupport)],
        ["Webmail", yes(meta.ZarnEnabled)],
        ["Mail domains", String((meta.Domains || []).length)],
      ]
    : [["Version", meta.Version]];
  fill(main,
    el("h1", {}, session.isAdmin ? "Server" : "Your account"),
    el("dl", { class: "facts", id: "server-facts" }, rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)])),
    session.isAdmin && !meta.SettingsDBExist
      ? el("p", { class: "hint" }, "No settings database is configured yet.")
      : null);
}
