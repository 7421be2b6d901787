// The permanent deletion of mails in every mailbox of one domain: a filter,
// find only or delete, and the job's progress.
import { api, confirmAction, poll, progressBar, run, statusLine } from "/assets/ui.js";

const KINDS = [
  ["header", "Header field contains words"],
  ["body", "Text contains words"],
  ["date", "Date (YYYY-MM-DD)"],
  ["size", "Size (bytes, or with K, M)"],
  ["all", "Every message"],
];

export async function render({ main, session, el, fill }, [domain]) {
  const path = `${api.domain(domain)}/mails_perm_deletion`;
  const status = statusLine("deletion-status");
  const bar = progressBar("deletion-progress");
  const messages = (n) => `${n} ${n === 1 ? "message" : "messages"}`;
  const progress = el("div", { id: "deletion-state" });
  const show = (r) => {
    if (!r || (!r.Error && !r.Active && r.Percent !== 100)) return fill(progress);
    fill(progress, bar.node);
    if (r.Error) return bar.done("Failed: ", r.Error);
    if (r.Active) return bar.set(r.Percent, `Working: ${messages(r.Count)} so far`);
    return bar.set(100, `Done: ${messages(r.Count)}`);
  };
  const op = el("select", { id: "deletion-op" }, el("option", { value: "and" }, "All conditions"), el("option", { value: "or" }, "Any condition"));
  const rows = el("div", { id: "deletion-conditions" });
  const addRow = (c = ["header", "subject", "=", ""]) => {
    const kind = el("select", { class: "cond-kind" }, KINDS.map(([k, t]) => el("option", { value: k }, t)));
    kind.value = c[0];
    const args = el("input", { type: "text", class: "cond-args", value: c.slice(1).join(" "), "aria-label": "Condition" });
    const row = el("div", { class: "inline" }, kind, args,
      el("button", { type: "button", class: "link", onclick: () => row.remove() }, "Remove"));
    rows.append(row);
  };
  const conditions = () => [...rows.children].map((row) => {
    const kind = row.querySelector(".cond-kind").value;
    const args = row.querySelector(".cond-args").value.trim();
    if (kind === "all") return ["all"];
    if (kind === "header") {
      const [field, neg, ...words] = args.split(/\s+/);
      return ["header", field || "", neg || "=", words.join(" ")];
    }
    const [first, ...rest] = args.split(/\s+/);
    return [kind, first || "", rest.join(" ")];
  });
  const watch = () => poll(async () => (await session.api("GET", path)).result, (r) => !r || !r.Active, show);
  const start = async (onlyFind, button) => {
    if (!onlyFind && !(await confirmAction("Delete mails for good", [`Every message of every mailbox of ${domain} that matches the filter is deleted; it cannot be brought back.`]))) return;
    await run(button, status, async () => {
      await session.api("POST", path, { Condition: { Op: op.value, Conditions: conditions() }, OnlyFind: onlyFind });
      await watch();
    });
  };
  const find = el("button", { type: "button", id: "deletion-find", class: "secondary" }, "Find only");
  const del = el("button", { type: "button", id: "deletion-start", class: "danger" }, "Delete");
  find.addEventListener("click", () => start(true, find));
  del.addEventListener("click", () => start(false, del));
  let current = null;
  try {
    current = (await session.api("GET", path)).result;
  } catch (e) {
    fill(main, el("h1", {}, "Permanent deletion in ", domain), el("p", { class: "error" }, e.message));
    return;
  }
  if (current && current.Condition) {
    op.value = current.Condition.Op || "and";
    (current.Condition.Conditions || []).forEach((c) => addRow(c));
  }
  if (!rows.children.length) addRow();
  fill(main, el("h1", {}, "Permanent deletion in ", domain),
    el("p", { class: "hint" }, "Header conditions: field, = or !, words (subject = invoice). Date and size: operator and value (<= 2024-01-31, > 10M)."),
    el("label", {}, "Combine", op), rows,
    el("button", { type: "button", class: "secondary", onclick: () => addRow() }, "Add condition"),
    el("div", { class: "actions" }, find, del), progress, status.node);
  show(current);
  if (current && current.Active) watch().catch((e) => status.error(e));
}
