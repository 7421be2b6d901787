// The security lists: the SMTP server's white and black lists of senders
// and of client addresses, and the addresses banned after failed logins.
// Each with a search, pages, adding (not the bans) and removing one entry,
// the entries a search finds or the whole list, after a confirmation that
// says how many.
import { api, bulkLine, confirmAction, run, statusLine, table } from "/assets/ui.js";

const PAGE_SIZE = 20;
const LISTS = {
  "white-senders": { title: "Sender white list", path: "white_list/email", param: "email", add: "sender address or pattern (*@example.com)" },
  "black-senders": { title: "Sender black list", path: "black_list/email", param: "email", add: "sender address or pattern (*@example.com)" },
  "white-ips": { title: "Address white list", path: "white_list/ip", param: "ip", add: "address or network (192.0.2.0/24)" },
  "black-ips": { title: "Address black list", path: "black_list/ip", param: "ip", add: "address or network (192.0.2.0/24)" },
  banned: { title: "Banned addresses", path: "blocked_ips", param: "ip", add: null },
};

export async function render({ main, el, fill, session, link }, [which = "black-ips"]) {
  const list = LISTS[which];
  if (!list) {
    fill(main, el("p", { class: "error" }, "There is no such list."));
    return;
  }
  const base = `/backend/admin/security/${list.path}`;
  const status = statusLine("security-status");
  const search = el("input", { id: "list-search", type: "search", placeholder: "part of an entry" });
  const searchForm = el("form", { class: "inline", id: "list-search-form" }, el("label", {}, "Search", search), el("button", { type: "submit", id: "list-find" }, "Search"));
  const listNode = el("div", { id: "list-entries" });
  const bulk = el("div", { class: "actions", id: "list-actions" });
  const pager = el("div", { class: "pager", id: "list-pager" });
  let page = 1;
  let query = "";

  const remove = async (button, title, lines, params) => {
    if (!(await confirmAction(title, lines, which === "banned" ? "Lift" : "Remove"))) return;
    await run(button, status, async () => {
      await session.api("DELETE", api.query(base, params));
      status.ok(`${title.replace(/\?$/, "")}: done.`);
    });
    await load();
  };

  // How many entries a removal by search takes, counted by the server now.
  // The ban list's total counts every ban whatever the search: its matches
  // are counted by their rows.
  const counted = async (q) => {
    if (which === "banned" && q) return ((await session.api("GET", api.query(base, { page: 1, size: 1000000, search: q }))).result || []).length;
    return (await session.api("GET", api.query(base, { page: 1, size: 1, search: q }))).total || 0;
  };
  const removeBulk = async (button) => {
    const q = query;
    let found;
    let all;
    try {
      [found, all] = await Promise.all([counted(q), counted("")]);
    } catch (e) {
      status.error(e);
      return;
    }
    const banned = which === "banned";
    const fate = (n) => (banned ? `${n === 1 ? "is" : "are"} lifted` : `${n === 1 ? "leaves" : "leave"} the ${list.title.toLowerCase()}`);
    const title = q ? `${banned ? "Lift the bans" : "Remove the entries"} matching "${q}"?` : banned ? "Lift every ban?" : `Empty the ${list.title.toLowerCase()}?`;
    await remove(button, title, [bulkLine({ found, all, query: q, one: banned ? "ban" : "entry", many: banned ? "bans" : "entries", fate })], q ? { search: q } : {});
  };

  const load = async () => {
    const env = await session.api("GET", api.query(base, { page, size: PAGE_SIZE, search: query }));
    const entries = env.result || [];
    const total = env.total || 0;
    // The ban list counts every ban, whatever the search.
    const found = which === "banned" && query ? null : total;
    if (!entries.length) {
      fill(listNode, el("p", { class: "hint", id: "list-empty" }, query ? "No entry matches the search." : "The list is empty."));
    } else {
      fill(listNode, table("entries", ["Entry", ""], entries.map((e) => {
        const del = el("button", { class: "danger entry-remove" }, which === "banned" ? "Lift ban" : "Remove");
        del.addEventListener("click", () => remove(del, which === "banned" ? `Lift the ban of ${e}?` : `Remove ${e}?`,
          [`1 entry, ${e}, leaves the ${list.title.toLowerCase()}.`], { [list.param]: e }));
        return el("tr", { class: "entry" }, el("td", { class: "entry-text" }, e), el("td", { class: "actions" }, del));
      })));
    }
    if (entries.length) {
      const label = query ? (found === null ? "Remove the entries found" : `Remove the ${found} found`) : which === "banned" ? "Lift every ban" : "Empty the list";
      const del = el("button", { class: "danger", id: query ? "remove-found" : "remove-all" }, label);
      del.addEventListener("click", () => removeBulk(del));
      fill(bulk, del);
    } else {
      fill(bulk);
    }
    const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
    fill(pager,
      el("button", { class: "secondary", id: "list-prev", disabled: page <= 1, onclick: () => { page -= 1; load().catch((e) => status.error(e)); } }, "Previous"),
      el("span", { id: "list-page" }, `Page ${page} of ${pages}, ${total} ${which === "banned" ? "bans" : "entries"}`),
      el("button", { class: "secondary", id: "list-next", disabled: page >= pages, onclick: () => { page += 1; load().catch((e) => status.error(e)); } }, "Next"));
  };

  let addForm = null;
  if (list.add) {
    const entry = el("input", { id: "list-add-entry", placeholder: list.add });
    addForm = el("form", { class: "inline", id: "list-add-form" }, el("label", {}, "Add", entry), el("button", { type: "submit", id: "list-add" }, "Add"));
    addForm.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const value = entry.value;
      run(addForm.querySelector("button"), status, async () => {
        await session.api("POST", api.query(base, { [list.param]: value }));
        entry.value = "";
        status.ok(`Added ${value.trim()}; it leaves the opposite list if it was there.`);
        await load();
      });
    });
  }
  searchForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    query = search.value;
    page = 1;
    load().catch((e) => status.error(e));
  });
  const tabs = el("ul", { class: "subnav", id: "security-lists" }, Object.entries(LISTS).map(([k, l]) =>
    el("li", { class: k === which ? "current" : null }, link(`/security/${k}`, l.title))));
  fill(main, el("h1", { id: "list-title" }, list.title), tabs, status.node, addForm, searchForm, bulk, listNode, pager);
  try {
    await load();
  } catch (e) {
    status.error(e);
  }
}
