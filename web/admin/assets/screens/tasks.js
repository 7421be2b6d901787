// The background task queue of the settings database: the tasks in order
// of creation with their last error, and the delete of one task.
import { api, confirmAction, run, statusLine, table } from "/assets/ui.js";

const PAGE_SIZE = 20;
const BASE = "/backend/admin/settings/settings_db/bg_tasks";

export async function render({ main, el, fill, session }) {
  const status = statusLine("tasks-status");
  const listNode = el("div", { id: "task-list" });
  const pager = el("div", { class: "pager", id: "task-pager" });
  let page = 1;

  const load = async () => {
    const env = await session.api("GET", api.query(`${BASE}/tasks`, { page, size: PAGE_SIZE }));
    const tasks = env.result || [];
    const total = env.total || 0;
    if (!tasks.length) {
      fill(listNode, el("p", { class: "hint", id: "no-tasks" }, env.result === null ? "There is no settings database." : "No background task is waiting."));
    } else {
      fill(listNode, table("tasks", ["Task", "Module", "Created", "Updated", "Last error", ""], tasks.map((t) => {
        const del = el("button", { class: "danger task-delete" }, "Delete");
        del.addEventListener("click", async () => {
          if (!(await confirmAction(`Delete the task ${t.Method}?`, [`1 task (${t.Method} of ${t.ModuleID}, created ${t.CreatedAt}) is deleted and will not run again.`]))) return;
          await run(del, status, async () => {
            await session.api("DELETE", `${BASE}/task/${encodeURIComponent(t.ID)}`);
            status.ok(`Deleted the task ${t.Method}.`);
          });
          await load();
        });
        return el("tr", { class: "task", "data-id": t.ID }, el("td", {}, t.Method), el("td", {}, t.ModuleID),
          el("td", {}, t.CreatedAt), el("td", {}, t.UpdatedAt || ""), el("td", { class: "error" }, t.LastError), el("td", { class: "actions" }, del));
      })));
    }
    const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
    fill(pager,
      el("button", { class: "secondary", disabled: page <= 1, onclick: () => { page -= 1; load().catch((e) => status.error(e)); } }, "Previous"),
      el("span", {}, `Page ${page} of ${pages}`),
      el("button", { class: "secondary", disabled: page >= pages, onclick: () => { page += 1; load().catch((e) => status.error(e)); } }, "Next"));
  };
  fill(main, el("h1", {}, "Background tasks"), status.node, listNode, pager);
  try {
    await load();
  } catch (e) {
    status.error(e);
  }
}
