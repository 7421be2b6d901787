// The domain list: add a domain, rename one (with its progress until done
// or failed), delete one.
import { api, ask, confirmAction, poll, progressBar, run, statusLine, table } from "/assets/ui.js";

export async function render(ctx, _params, note = null) {
  const { main, session, el, fill, link, reloadMeta } = ctx;
  const status = statusLine("domains-status");
  const meta = await reloadMeta();
  const name = el("input", { id: "new-domain", name: "domain", placeholder: "example.com", required: true });
  const add = el("button", { type: "submit", id: "add-domain" }, "Add domain");
  const form = el("form", { class: "inline", id: "add-domain-form" }, el("label", {}, "New domain", name), add);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const env = await run(add, status, () => session.api("POST", "/backend/admin/domains/add", { Domain: name.value, Type: "pgStorage" }));
    if (!env) return;
    await reloadMeta();
    ctx.navigate(`/domains/${encodeURIComponent(env.result)}/storage`);
  });

  const rename = async (d, button, cell) => {
    const to = await ask(`Rename ${d}`, "New name", d, [`Every mailbox of ${d} moves to the new name.`]);
    if (to === null || to.trim() === "" || to.trim().toLowerCase() === d) return;
    await run(button, status, async () => {
      await session.api("POST", api.query(`${api.domain(d)}/rename`, { to: to.trim() }));
      const state = progressBar(`rename-state-${d}`);
      state.set(null, "renaming…");
      fill(cell, state.node);
      const last = await poll(async () => (await session.api("GET", `${api.domain(d)}/rename`)).result,
        (r) => r === null || r.error !== "",
        (r) => (r === null ? state.done("renamed") : r.error ? state.done(`failed: ${r.error}`) : state.set(null, "renaming…")));
      if (last === null) await render(ctx, [], `${d} is now ${to.trim().toLowerCase()}.`);
      else status.error(new Error(`The rename of ${d} failed: ${last.error}`));
    });
  };
  const remove = async (d, button) => {
    const yes = await confirmAction(`Delete ${d}?`, [
      `The domain ${d}, its storage settings and its user directories are removed from the settings.`,
      "The mailboxes and their mail stay in the storage databases.",
    ]);
    if (!yes) return;
    const done = await run(button, status, () => session.api("DELETE", api.domain(d)));
    if (!done) return;
    await render(ctx, [], `${d} was deleted.`);
  };

  const rows = meta.Domains.map((d) => {
    const state = el("td", {});
    if (d.IsRenaming) {
      const bar = progressBar(`rename-state-${d.Name}`);
      bar.set(null, "renaming…");
      state.append(bar.node);
    }
    const renameButton = el("button", { class: "secondary", "data-domain": d.Name, "data-action": "rename" }, "Rename");
    const deleteButton = el("button", { class: "danger", "data-domain": d.Name, "data-action": "delete" }, "Delete");
    renameButton.addEventListener("click", () => rename(d.Name, renameButton, state));
    deleteButton.addEventListener("click", () => remove(d.Name, deleteButton));
    return el("tr", { "data-domain": d.Name },
      el("td", { class: "address" }, link(`/domains/${encodeURIComponent(d.Name)}`, d.Name)),
      el("td", {}, String(d.UDBProviders.length)),
      state,
      el("td", { class: "actions" }, renameButton, deleteButton));
  });
  fill(main,
    el("h1", {}, "Domains"),
    form,
    status.node,
    rows.length ? table("domain-table", ["Domain", "User directories", "State", ""], rows) : el("p", { class: "hint", id: "no-domains" }, "No mail domain yet."));
  if (note) status.ok(note);
}
