// The mailboxes of one domain: search and pages with message count, sizes
// and quota use; delete, archive and unarchive, empty the recovery folder
// of the selected ones; export, rename and move one, each with its progress.
import { api, ask, breakable, bulkLine, confirmAction, poll, progressBar, run, statusLine, table } from "/assets/ui.js";

const PAGE_SIZE = 20;

export async function render(ctx, [domain]) {
  const { main, el, fill, session } = ctx;
  const base = `${api.domain(domain)}/mailstorage/mailboxes`;
  const status = statusLine("mailboxes-status");
  const search = el("input", { id: "mailbox-search", type: "search", placeholder: "part of an address" });
  const find = el("button", { type: "submit", id: "mailbox-find" }, "Search");
  const searchForm = el("form", { class: "inline", id: "mailbox-search-form" }, el("label", {}, "Search", search), find);
  const listNode = el("div", { id: "mailbox-list" });
  const selectionBar = el("div", { class: "actions", id: "selection-actions" });
  const progress = el("div", { id: "mailbox-progress" });
  const bulkBar = el("div", { class: "actions", id: "mailbox-bulk" });
  let page = 1;
  let selected = new Set();
  let listing = null;

  // Without a named mailbox the server deletes every mailbox the search
  // finds (all of the domain's without one) that is not archived: those
  // are counted when the button is pressed.
  const unarchived = async (q) => {
    const boxes = (await session.api("GET", api.query(base, { search: q, page: 0 }))).result.Mailboxes;
    return { kept: boxes.filter((m) => m.Archived).length, gone: boxes.filter((m) => !m.Archived).length };
  };
  const deleteBulk = async (button, q) => {
    let found;
    let all;
    try {
      found = await unarchived(q);
      all = q ? await unarchived("") : found;
    } catch (e) {
      status.error(e);
      return;
    }
    const fate = (n) => `${n === 1 ? "is" : "are"} deleted with all ${n === 1 ? "its" : "their"} mail, for good`;
    const lines = [bulkLine({ found: found.gone, all: all.gone, query: q, one: "unarchived mailbox", many: "unarchived mailboxes", fate })];
    if (found.kept) lines.push(`${found.kept} archived ${found.kept === 1 ? "mailbox stays" : "mailboxes stay"}.`);
    if (!(await confirmAction(q ? `Delete the mailboxes matching "${q}"?` : `Delete every mailbox of ${domain}?`, lines))) return;
    await run(button, status, async () => {
      await session.api("DELETE", api.query(base, { search: q }));
      status.ok(`Deleted ${found.gone} ${found.gone === 1 ? "mailbox" : "mailboxes"}.`);
    });
    selected = new Set();
    await load();
  };

  const one = (email) => `${base}/${encodeURIComponent(email)}`;
  const eachSelected = async (button, make) => {
    const emails = [...selected];
    await run(button, status, async () => {
      for (const e of emails) await make(e);
      status.ok(`Done for ${emails.join(", ")}.`);
    });
    selected = new Set();
    await load();
  };

  const showSelection = () => {
    if (!selected.size) {
      fill(selectionBar);
      return;
    }
    const names = [...selected];
    const del = el("button", { class: "danger", id: "delete-selected" }, `Delete (${names.length})`);
    const arch = el("button", { class: "secondary", id: "archive-selected" }, "Archive");
    const unarch = el("button", { class: "secondary", id: "unarchive-selected" }, "Unarchive");
    const clear = el("button", { class: "secondary", id: "clear-recovery-selected" }, "Empty recovery folder");
    del.addEventListener("click", async () => {
      if (!(await confirmAction(`Delete ${names.length === 1 ? names[0] : `${names.length} mailboxes`}?`,
        ["These mailboxes and all their mail are deleted for good:", ...names]))) return;
      await eachSelected(del, (e) => session.api("DELETE", api.query(base, { email: e })));
    });
    arch.addEventListener("click", () => eachSelected(arch, (e) => session.api("POST", api.query(`${base}/set_archive`, { email: e, archive: "true" }))));
    unarch.addEventListener("click", () => eachSelected(unarch, (e) => session.api("POST", api.query(`${base}/set_archive`, { email: e, archive: "false" }))));
    clear.addEventListener("click", async () => {
      if (!(await confirmAction("Empty the recovery folders?", ["The recovery folders of these mailboxes are emptied for good:", ...names], "Empty"))) return;
      await eachSelected(clear, (e) => session.api("POST", api.query(`${base}/clear_recovery`, { email: e })));
    });
    fill(selectionBar, el("span", { class: "hint" }, `${names.length} selected:`), del, arch, unarch, clear);
  };

  const exportOne = async (email, button) => {
    const target = await ask(`Export ${email}`, "Folder on the server", "", [
      "The mailbox is written as a Maildir tree into this folder of the server, as the server's own user."]);
    if (target === null) return;
    await run(button, status, async () => {
      await session.api("POST", `${one(email)}/export`, { TargetFolder: target });
      const bar = progressBar("export-progress", `Exporting ${email}…`);
      bar.set(0, `Exporting ${email}…`);
      fill(progress, bar.node);
      const last = await poll(async () => (await session.api("GET", `${one(email)}/export`)).result,
        (i) => !i.Active, (i) => bar.set(i.Percent, `Exporting ${email} to ${i.TargetFolder || target}`, i.Error ? ` — failed: ${i.Error}` : ""));
      bar.done(last.Error ? `Export of ${email} failed: ${last.Error}` : `Export of ${email} done: ${last.TargetFolder || target}`);
    });
  };
  const renameOne = async (email, button) => {
    const local = email.slice(0, email.lastIndexOf("@"));
    const to = await ask(`Rename ${email}`, "New name (before the @)", local,
      [`The mailbox ${email} with its folders and mail gets the new address; it cannot be used until the rename is done.`,
        "The user directory keeps its own entry: change the user's address there as well."]);
    if (to === null || to.trim() === "" || to.trim().toLowerCase() === local.toLowerCase()) return;
    const target = `${to.trim()}@${domain}`.toLowerCase();
    await run(button, status, async () => {
      await session.api("POST", api.query(`${one(email)}/rename`, { to: to.trim() }));
      const bar = progressBar("rename-progress");
      bar.set(null, `Renaming ${email} to ${target}…`);
      fill(progress, bar.node);
      await poll(async () => (await session.api("GET", api.query(base, { search: target, page: 1, size: 5 }))).result,
        (r) => r.Mailboxes.some((m) => m.Email === target), () => {});
      bar.done(`${email} is now ${target}.`);
    });
    await load();
  };
  const moveOne = async (m, button, select) => {
    const key = select.value;
    if (!key) return;
    await run(button, status, async () => {
      const first = (await session.api("POST", api.query(`${one(m.Email)}/change_storage`, { new_access_key: key }))).result;
      const bar = progressBar("move-progress");
      bar.set(first.Percent, `Moving ${m.Email} to ${key}`);
      fill(progress, bar.node);
      const last = first.Active ? await poll(async () => (await session.api("GET", `${one(m.Email)}/change_storage`)).result,
        (i) => !i.Active, (i) => bar.set(i.Percent, `Moving ${m.Email} to ${key}`)) : first;
      if (last.Error) bar.done(`The move of ${m.Email} failed: ${last.Error}`);
      else bar.set(100, `${m.Email} is moving to ${key}; the list shows it once it is there.`);
      await poll(async () => (await session.api("GET", api.query(base, { search: m.Email, page: 1, size: 5 }))).result,
        (r) => last.Error || r.Mailboxes.some((x) => x.Email === m.Email && x.MultistorageAccessKey === key), () => {});
      if (!last.Error) bar.done(`${m.Email} is now in ${key}.`);
    });
    await load();
  };

  async function load() {
    const q = search.value.trim();
    const env = await session.api("GET", api.query(base, { search: q, page, size: PAGE_SIZE }));
    listing = env.result;
    const total = env.total || 0;
    if (total) {
      const del = el("button", { class: "danger", id: q ? "delete-found" : "delete-all" }, q ? "Delete the mailboxes found" : "Delete every mailbox");
      del.addEventListener("click", () => deleteBulk(del, q));
      fill(bulkBar, del);
    } else {
      fill(bulkBar);
    }
    const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
    const rows = listing.Mailboxes.map((m) => {
      const box = el("input", { type: "checkbox", "data-mailbox": m.Email, "aria-label": `Select ${m.Email}` });
      box.checked = selected.has(m.Email);
      box.addEventListener("change", () => {
        if (box.checked) selected.add(m.Email);
        else selected.delete(m.Email);
        showSelection();
      });
      const exp = el("button", { class: "secondary", "data-mailbox": m.Email, "data-action": "export" }, "Export");
      const ren = el("button", { class: "secondary", "data-mailbox": m.Email, "data-action": "rename" }, "Rename");
      exp.addEventListener("click", () => exportOne(m.Email, exp));
      ren.addEventListener("click", () => renameOne(m.Email, ren));
      const others = listing.MultistorageAccessKeys.filter((k) => k !== m.MultistorageAccessKey);
      let move = null;
      if (others.length) {
        const sel = el("select", { "data-mailbox": m.Email, "aria-label": `Database to move ${m.Email} to` },
          el("option", { value: "" }, "move to…"), others.map((k) => el("option", { value: k }, k)));
        const go = el("button", { class: "secondary", "data-mailbox": m.Email, "data-action": "move" }, "Move");
        go.addEventListener("click", () => moveOne(m, go, sel));
        move = [sel, go];
      }
      const figure = (v) => (v === null || v === undefined ? "—" : String(v));
      return el("tr", { "data-mailbox": m.Email },
        el("td", {}, box), el("td", { class: "address" }, m.Email, m.Archived ? el("span", { class: "tag" }, "archived") : null),
        el("td", { class: "count figure" }, figure(m.Count)), el("td", { class: "size figure" }, figure(m.Size)),
        el("td", { class: "figure" }, figure(m.Quota)), el("td", { class: "used figure" }, figure(m.QuotaUsed)),
        el("td", { class: "figure" }, figure(m.RecoverySize)),
        el("td", {}, m.MultistorageAccessKey), el("td", { class: "actions" }, exp, ren, move));
    });
    const prev = el("button", { class: "secondary", id: "page-prev", disabled: page <= 1 }, "Previous");
    const next = el("button", { class: "secondary", id: "page-next", disabled: page >= pages }, "Next");
    prev.addEventListener("click", () => { page -= 1; load(); });
    next.addEventListener("click", () => { page += 1; load(); });
    fill(listNode,
      rows.length
        ? table("mailbox-table", ["", "Address", "Messages", "Size", "Quota", "Used", "Recovery folder", "Database", ""], rows)
        : el("p", { class: "hint", id: "no-mailboxes" }, "No mailbox matches."),
      el("div", { class: "pager" }, prev, el("span", { id: "page-info" }, `Page ${page} of ${pages}, ${total} mailboxes`), next));
    showSelection();
  }
  searchForm.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    page = 1;
    selected = new Set();
    await run(find, status, load);
  });
  fill(main, el("h1", {}, "Mailboxes of ", breakable(domain)), searchForm, bulkBar, selectionBar, status.node, progress, listNode);
  await load();
}
