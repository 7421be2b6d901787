// The rule list editor, one screen for four lists: a domain's incoming and
// outgoing rules, the server's address rules, the user's own incoming rules.
// The list in order with move up and down, enable and disable, delete, and
// a form whose condition and action rows offer the kinds, operators and
// actions of the engine the list belongs to, with the folder, group and
// group-address choices the server gives.
import { api, confirmAction, run, statusLine, table } from "/assets/ui.js";

const ADDRESS_OPS = ["=", "!", "^", "$", "==", "!="];
const OP_TEXT = {
  "=": "contains", "!": "does not contain", "^": "starts with", "$": "ends with", "==": "is", "!=": "is not",
  "<": "less than", ">": "more than", "<=": "at most", ">=": "at least",
};
const HEADER_KEYS = ["Subject", "From", "To", "Cc"];

// An argument of a kind: an operator from a list, a header key, a text, or a
// choice of the server's folders, groups or group addresses.
const op = (ops) => ({ type: "op", ops });
const text = (label) => ({ type: "text", label });
const choice = (from, label) => ({ type: "choice", from, label });

const address = [op(ADDRESS_OPS), text("address or part of it")];
const group = [op(["==", "!="]), choice("groups", "group")];
const header = [{ type: "op", ops: HEADER_KEYS, plain: true }, op(ADDRESS_OPS), text("text")];
const body = [op(["=", "!"]), text("words")];
const rewrite = [text("pattern => replacement, * any text")];

const ENGINES = {
  incoming: {
    conditions: {
      all: [], from: address, to: address, header, body,
      size: [op(["<", ">", "="]), text("size, k or m for KiB or MiB")],
      date: [op(["=", ">=", "<="]), { type: "date" }],
      spam_score: [op(["=", "<=", ">="]), text("score")],
    },
    actions: {
      to_folder: [choice("folders", "folder")], copy_to_folder: [choice("folders", "folder")],
      mark_as_seen: [], mark_as_flagged: [],
      redirect_to: [text("address")], copy_to: [text("address")], reply_msg: [text("reply text")],
      reject: [], stop: [],
    },
  },
  outgoing: {
    conditions: { all: [], from: address, to: address, header, body, from_group: group, to_group: group },
    actions: {
      copy_to: [text("address")],
      transform_from_address: rewrite, transform_to_address: rewrite,
      transform_from_address_and_header: rewrite, transform_to_address_and_header: rewrite,
      premoderation: [text("moderator's address")],
      "send_via_smart-host": [{ type: "smarthost" }],
      reject_external: [], reject_any: [],
      reject_groups: [choice("groupEmails", "group address")],
      reject_in_group: [choice("groups", "group")],
      reject_external_count: [text("messages a day")], reject_internal_count: [text("messages a day")],
      allow_external: [], allow_groups: [], allow_in_group: [], allow_any: [],
      send_response: [text("notice text")],
      add_text_to_start: [text("text or HTML")], add_text_to_end: [text("text or HTML")],
    },
  },
  address: {
    conditions: { all: [], from: address, to: address, from_group: group, to_group: group },
    actions: { transform_from_address: rewrite, transform_to_address: rewrite },
  },
};

// The four instances: title, API base, engine and the choices they offer.
function instance(kind, domain) {
  if (kind === "incoming") {
    const base = `${api.domain(domain)}/incoming_rules`;
    return { title: `Incoming rules of ${domain}`, base, engine: "incoming", choices: { folders: `${base}/folders` } };
  }
  if (kind === "outgoing") {
    const base = `${api.domain(domain)}/outgoing_rules`;
    return { title: `Outgoing rules of ${domain}`, base, engine: "outgoing", choices: { groups: `${base}/groups`, groupEmails: `${base}/group_emails` } };
  }
  if (kind === "address") {
    return { title: "Address rules of the server", base: "/backend/admin/settings/address_rules", engine: "address", choices: { groups: null } };
  }
  const base = "/backend/user/incoming_rules";
  return { title: "My incoming rules", base, engine: "incoming", choices: { folders: `${base}/folders` } };
}

export async function render(ctx, params) {
  const { main, el, fill, session } = ctx;
  const path = location.pathname;
  const kind = path.endsWith("/incoming_rules") ? "incoming" : path.endsWith("/outgoing_rules") ? "outgoing" : path === "/settings/address_rules" ? "address" : "own";
  const inst = instance(kind, params[0]);
  const engine = ENGINES[inst.engine];
  const status = statusLine("rules-status");
  const listNode = el("div", { id: "rules-list" });
  const formNode = el("div", { id: "rule-editor" });
  const choices = { folders: [], groups: [], groupEmails: [] };
  let rules = [];

  for (const [key, url] of Object.entries(inst.choices)) {
    if (!url) continue;
    try {
      choices[key] = (await session.api("GET", url)).result || [];
    } catch (e) {
      status.error(e);
    }
  }

  const summary = (rows, kinds) => (rows || []).filter((r) => r.length).map((r) => {
    const [name, ...args] = r;
    const argKinds = kinds[String(name).toLowerCase()] || [];
    return [name, ...args.map((a, i) => (argKinds[i] && argKinds[i].type === "op" && !argKinds[i].plain ? OP_TEXT[a] || a : a))].join(" ");
  });

  const show = (list) => {
    rules = list || [];
    if (!rules.length) {
      fill(listNode, el("p", { class: "hint", id: "no-rules" }, "No rules yet."));
      return;
    }
    const rows = rules.map((r, idx) => {
      const up = el("button", { class: "secondary rule-up", title: "Move up", disabled: idx === 0 }, "↑");
      const down = el("button", { class: "secondary rule-down", title: "Move down", disabled: idx === rules.length - 1 }, "↓");
      const toggle = el("button", { class: "secondary rule-toggle" }, r.Disabled ? "Enable" : "Disable");
      const edit = el("button", { class: "secondary rule-edit" }, "Edit");
      const del = el("button", { class: "danger rule-delete" }, "Delete");
      up.addEventListener("click", () => change(up, "POST", api.query(`${inst.base}/move`, { idx, direction: "up" })));
      down.addEventListener("click", () => change(down, "POST", api.query(`${inst.base}/move`, { idx, direction: "down" })));
      toggle.addEventListener("click", () => change(toggle, "POST", api.query(`${inst.base}/enable`, { idx, enabled: r.Disabled ? "true" : "false" })));
      edit.addEventListener("click", () => openForm(idx));
      del.addEventListener("click", async () => {
        if (!(await confirmAction(`Delete the rule ${r.Name || `number ${idx + 1}`}?`, [`Rule ${idx + 1} of ${rules.length} is removed from the list.`]))) return;
        await change(del, "DELETE", api.query(inst.base, { idx }));
      });
      const cond = r.Condition || { Op: "and", Conditions: [] };
      return el("tr", { class: r.Disabled ? "rule disabled" : "rule", "data-idx": String(idx) },
        el("td", {}, String(idx + 1)),
        el("td", { class: "rule-name" }, r.Name),
        el("td", { class: "rule-conditions" }, summary(cond.Conditions, engine.conditions).join(cond.Op === "or" ? " or " : " and ")),
        el("td", { class: "rule-actions" }, summary(r.Action ? r.Action.Actions : [], engine.actions).join("; ")),
        el("td", { class: "rule-state" }, r.Disabled ? "disabled" : "enabled"),
        el("td", { class: "actions" }, up, down, toggle, edit, del));
    });
    fill(listNode, table("rules", ["#", "Name", "When", "Then", "State", ""], rows));
  };

  const change = (button, method, url, body) => run(button, status, async () => {
    show((await session.api(method, url, body)).result);
    return true;
  });

  // One row of the form: a kind and its arguments.
  const argInput = (argKind, value) => {
    if (argKind.type === "op") {
      const s = el("select", { class: "arg" }, argKind.ops.map((o) => el("option", { value: o }, argKind.plain ? o : `${OP_TEXT[o] || o} (${o})`)));
      if (value !== undefined && argKind.ops.includes(value)) s.value = value;
      return s;
    }
    if (argKind.type === "choice" && argKind.from === "folders") {
      const s = el("select", { class: "arg", "aria-label": argKind.label }, choices.folders.map(([shown, name]) => el("option", { value: name }, shown)));
      if (value !== undefined) {
        if (![...s.options].some((o) => o.value === value)) s.append(el("option", { value }, value));
        s.value = value;
      }
      return s;
    }
    const attrs = { class: "arg", type: argKind.type === "date" ? "date" : "text", placeholder: argKind.label || "" };
    if (argKind.type === "choice") {
      attrs.list = `choice-${argKind.from}`;
      attrs.placeholder = argKind.label;
    }
    if (argKind.type === "smarthost") attrs.placeholder = "user:password@host:port (an empty password keeps the stored one)";
    const input = el("input", attrs);
    input.value = value === undefined ? "" : value;
    return input;
  };

  const kindRow = (cls, kinds, entry) => {
    const names = Object.keys(kinds);
    const kindSel = el("select", { class: "kind" }, names.map((n) => el("option", { value: n }, n.replaceAll("_", " "))));
    const args = el("span", { class: "args" });
    const remove = el("button", { type: "button", class: "link remove-row", title: "Remove" }, "✕");
    const row = el("div", { class: `row ${cls}` }, kindSel, args, remove);
    const setKind = (values) => fill(args, (kinds[kindSel.value] || values.map(() => text(""))).map((argKind, i) => argInput(argKind, values[i])));
    const [first, ...rest] = entry || [names[0]];
    const known = names.find((n) => n === String(first).toLowerCase());
    if (!known) kindSel.append(el("option", { value: first }, first));
    kindSel.value = known || first;
    setKind(rest);
    kindSel.addEventListener("change", () => setKind([]));
    remove.addEventListener("click", () => row.remove());
    row.read = () => [kindSel.value, ...[...args.querySelectorAll(".arg")].map((a) => a.value)];
    return row;
  };

  const openForm = (idx) => {
    const r = idx === -1 ? { Name: "", Disabled: false, Condition: { Op: "and", Conditions: [] }, Action: { Actions: [] } } : rules[idx];
    const name = el("input", { id: "rule-name", value: r.Name });
    const opSel = el("select", { id: "rule-op" }, el("option", { value: "and" }, "all conditions hold"), el("option", { value: "or" }, "any condition holds"));
    opSel.value = (r.Condition && r.Condition.Op) === "or" ? "or" : "and";
    const disabled = el("input", { type: "checkbox", id: "rule-disabled" });
    disabled.checked = !!r.Disabled;
    const conds = el("div", { id: "rule-conditions" }, ((r.Condition && r.Condition.Conditions) || []).filter((c) => c.length).map((c) => kindRow("cond-row", engine.conditions, c)));
    const acts = el("div", { id: "rule-actions" }, ((r.Action && r.Action.Actions) || []).filter((a) => a.length).map((a) => kindRow("act-row", engine.actions, a)));
    const addCond = el("button", { type: "button", class: "secondary", id: "add-condition", onclick: () => conds.append(kindRow("cond-row", engine.conditions)) }, "Add condition");
    const addAct = el("button", { type: "button", class: "secondary", id: "add-action", onclick: () => acts.append(kindRow("act-row", engine.actions)) }, "Add action");
    const save = el("button", { type: "submit", id: "rule-save" }, idx === -1 ? "Add rule" : "Save rule");
    const cancel = el("button", { type: "button", class: "secondary", id: "rule-cancel", onclick: () => fill(formNode) }, "Cancel");
    const lists = ["groups", "groupEmails"].map((k) => el("datalist", { id: `choice-${k}` }, choices[k].map((v) => el("option", { value: v }))));
    const form = el("form", { class: "rule-form", id: "rule-form" },
      el("h2", {}, idx === -1 ? "New rule" : `Rule ${idx + 1}`),
      el("label", {}, "Name", name),
      el("label", {}, "When", opSel), conds, addCond,
      el("h3", {}, "Then"), acts, addAct,
      el("label", { class: "check" }, disabled, "Disabled"),
      lists,
      el("div", { class: "actions" }, save, cancel));
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const body = {
        Name: name.value, Disabled: disabled.checked, Idx: idx,
        Condition: { Op: opSel.value, Conditions: [...conds.querySelectorAll(".cond-row")].map((row) => row.read()) },
        Action: { Actions: [...acts.querySelectorAll(".act-row")].map((row) => row.read()) },
      };
      if (await change(save, "POST", inst.base, body)) {
        fill(formNode);
        status.ok(`Saved ${body.Name || "the rule"}.`);
      }
    });
    fill(formNode, form);
    name.focus();
  };

  const add = el("button", { id: "rule-add", onclick: () => openForm(-1) }, "New rule");
  fill(main, el("h1", { id: "rules-title" }, inst.title),
    el("p", { class: "hint" }, "Rules apply from the top down, each to the message as the rules above left it."),
    status.node, listNode, el("div", { class: "actions" }, add), formNode);
  try {
    show((await session.api("GET", inst.base)).result);
  } catch (e) {
    status.error(e);
  }
}
