// The delivery queue: its counters, a search over senders and recipients,
// pages of rows, and retry and delete of one row, of the search's rows, of
// every row waiting for a retry or (delete) of every row, each after a
// confirmation that says how many rows it touches.
import { api, bulkLine, confirmAction, run, statusLine, table } from "/assets/ui.js";

const PAGE_SIZE = 20;
const BASE = "/backend/admin/settings/smtp_queue/messages";

export async function render({ main, el, fill, session }) {
  const status = statusLine("queue-status");
  const counters = el("dl", { class: "facts", id: "queue-counters" });
  const search = el("input", { id: "queue-search", type: "search", placeholder: "words of a sender or recipient" });
  const searchForm = el("form", { class: "inline", id: "queue-search-form" },
    el("label", {}, "Search", search), el("button", { type: "submit", id: "queue-find" }, "Search"));
  const bulk = el("div", { class: "actions", id: "queue-actions" });
  const listNode = el("div", { id: "queue-list" });
  const pager = el("div", { class: "pager", id: "queue-pager" });
  let page = 1;
  let query = "";

  const rows = (n) => `${n} ${n === 1 ? "row" : "rows"}`;

  const act = async (button, title, lines, ok, method, url) => {
    if (!(await confirmAction(title, lines, ok))) return;
    await run(button, status, async () => {
      await session.api(method, url);
      status.ok(`${title.replace(/\?$/, "")}: done.`);
    });
    await load();
  };

  // A deletion by search, or of every row without one: the rows it takes
  // and all rows, counted by the server when the button is pressed.
  const deleteBulk = async (button, q) => {
    let found;
    let all;
    try {
      const env = await session.api("GET", api.query(BASE, { page: 1, size: 1, search: q }));
      all = env.result.Total;
      found = q ? env.total || 0 : all;
    } catch (e) {
      status.error(e);
      return;
    }
    const fate = (n) => `${n === 1 ? "is" : "are"} deleted with ${n === 1 ? "its message" : "their messages"} and not delivered`;
    await act(button, q ? `Delete the rows matching "${q}"?` : "Delete every row of the queue?",
      [bulkLine({ found, all, query: q, one: "row", many: "rows", fate })], "Delete", "POST", api.query(`${BASE}/delete`, { search: q }));
  };

  const load = async () => {
    const env = await session.api("GET", api.query(BASE, { page, size: PAGE_SIZE, search: query }));
    const st = env.result;
    const total = env.total || 0;
    fill(counters,
      el("dt", {}, "All rows"), el("dd", { id: "queue-total" }, String(st.Total)),
      el("dt", {}, "Not tried yet"), el("dd", { id: "queue-new" }, String(st.New)),
      el("dt", {}, "Waiting for a retry"), el("dd", { id: "queue-awaited" }, String(st.Awaited)),
      query ? [el("dt", {}, "Matching the search"), el("dd", { id: "queue-matching" }, String(total))] : null);

    const buttons = [];
    if (query && total) {
      const retry = el("button", { class: "secondary", id: "retry-search" }, `Retry the ${rows(total)} found`);
      const del = el("button", { class: "danger", id: "delete-search" }, `Delete the ${rows(total)} found`);
      retry.addEventListener("click", () => act(retry, `Retry the rows matching "${query}"?`,
        [`Of the ${rows(total)} matching the search, those waiting for a retry (at most ${total}) are tried at the next queue run.`], "Retry", "POST", api.query(`${BASE}/retry`, { search: query })));
      const q = query;
      del.addEventListener("click", () => deleteBulk(del, q));
      buttons.push(retry, del);
    } else if (!query && st.Total) {
      const delEvery = el("button", { class: "danger", id: "delete-all" }, `Delete all ${rows(st.Total)}`);
      delEvery.addEventListener("click", () => deleteBulk(delEvery, ""));
      buttons.push(delEvery);
    }
    if (st.Awaited) {
      const retryAll = el("button", { class: "secondary", id: "retry-awaiting" }, `Retry the ${rows(st.Awaited)} waiting`);
      const delAll = el("button", { class: "danger", id: "delete-awaiting" }, `Delete the ${rows(st.Awaited)} waiting`);
      retryAll.addEventListener("click", () => act(retryAll, "Retry every waiting row?",
        [`The ${rows(st.Awaited)} waiting for a retry are tried at the next queue run.`], "Retry", "POST", `${BASE}/retry`));
      delAll.addEventListener("click", () => act(delAll, "Delete every waiting row?",
        [`The ${rows(st.Awaited)} waiting for a retry are deleted with their messages; rows not tried yet stay.`], "Delete", "POST", `${BASE}/delete_awaiting`));
      buttons.push(retryAll, delAll);
    }
    fill(bulk, buttons);

    const messages = st.Messages || [];
    if (!messages.length) {
      fill(listNode, el("p", { class: "hint", id: "queue-empty" }, query ? "No row matches the search." : "The queue is empty."));
    } else {
      fill(listNode, table("queue-rows", ["Sender", "Recipient", "Received", "Next try", "Message-ID", ""], messages.map((m) => {
        const retry = el("button", { class: "secondary row-retry", disabled: !m.WillResend }, "Retry");
        const del = el("button", { class: "danger row-delete" }, "Delete");
        retry.addEventListener("click", () => act(retry, "Retry this row?",
          [`1 row, to ${m.Receiver} from ${m.Sender || "<>"}, is tried at the next queue run.`], "Retry", "POST", `${BASE}/retry/${encodeURIComponent(m.ID)}`));
        del.addEventListener("click", () => act(del, "Delete this row?",
          [`1 row, to ${m.Receiver} from ${m.Sender || "<>"}, is deleted with its message; it is not delivered.`], "Delete", "POST", `${BASE}/delete/${encodeURIComponent(m.ID)}`));
        return el("tr", { class: "queue-row", "data-id": m.ID },
          el("td", { class: "sender" }, m.Sender), el("td", { class: "receiver" }, m.Receiver),
          el("td", {}, m.Added), el("td", { class: "will-resend" }, m.WillResend),
          el("td", { class: "message-id" }, m.MessageId), el("td", { class: "actions" }, retry, del));
      })));
    }
    const pages = Math.max(1, Math.ceil((query ? total : st.Total) / PAGE_SIZE));
    if (page > pages) {
      page = pages;
      return load();
    }
    const prev = el("button", { class: "secondary", id: "queue-prev", disabled: page <= 1, onclick: () => { page -= 1; load().catch((e) => status.error(e)); } }, "Previous");
    const next = el("button", { class: "secondary", id: "queue-next", disabled: page >= pages, onclick: () => { page += 1; load().catch((e) => status.error(e)); } }, "Next");
    fill(pager, prev, el("span", { id: "queue-page" }, `Page ${page} of ${pages}`), next);
    return undefined;
  };

  searchForm.addEventListener("submit", (ev) => {
    ev.preventDefault();
    query = search.value.trim();
    page = 1;
    load().catch((e) => status.error(e));
  });
  const refresh = el("button", { class: "secondary", id: "queue-refresh", onclick: () => load().catch((e) => status.error(e)) }, "Refresh");
  fill(main, el("h1", {}, "Delivery queue"), status.node, counters, searchForm, el("div", { class: "actions" }, refresh), bulk, listNode, pager);
  try {
    await load();
  } catch (e) {
    status.error(e);
  }
}
