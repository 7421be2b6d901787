// The CIDR access of one domain: address pools (prefixes one a line), the
// pools each group may log in from, and the switch that enforces them.
import { api, bulkLine, confirmAction, run, statusLine, table } from "/assets/ui.js";

export async function render(ctx, [domain]) {
  const { main, session, el, fill } = ctx;
  const base = `${api.domain(domain)}/cidr_access`;
  const status = statusLine("cidr-status");
  const call = (method, path, body) => session.api(method, base + path, body);

  const enabled = el("input", { type: "checkbox", id: "cidr-enabled", role: "switch" });
  enabled.addEventListener("change", () => run(enabled, status, async () => {
    await call("POST", "/policy/enabled", { Enabled: enabled.checked });
    status.ok(enabled.checked ? "Logins are now limited to the pools of their groups." : "Logins are no longer limited.");
  }));

  const poolsBox = el("div", { id: "pools" });
  const policiesBox = el("div", { id: "policies" });
  let pools = [];

  const poolForm = (pool) => {
    const name = el("input", { type: "text", id: pool ? `pool-name-${pool.ID}` : "pool-name", value: pool ? pool.Name : "" });
    if (pool) name.readOnly = true;
    const ips = el("textarea", { id: pool ? `pool-ips-${pool.ID}` : "pool-ips", rows: "4" });
    ips.value = pool ? (pool.IPs || []).join("\n") : "";
    const save = el("button", { type: "submit", id: pool ? `pool-save-${pool.ID}` : "pool-add" }, pool ? "Save" : "Add pool");
    const form = el("form", { class: "inline" },
      el("label", {}, "Name", name),
      el("label", {}, "Networks and addresses (one a line)", ips), save);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      await run(save, status, async () => {
        const lines = ips.value.split("\n").map((s) => s.trim());
        while (lines.length && lines[lines.length - 1] === "") lines.pop();
        await call("POST", "/pools", { ID: pool ? pool.ID : 0, Name: name.value.trim(), IPs: lines });
        status.ok(pool ? `Pool ${pool.Name} saved.` : "Pool added.");
        await reload();
      });
    });
    return form;
  };

  // A deletion that names no pool (policy) takes every one of the domain:
  // counted by the server when the button is pressed.
  const deleteEvery = async (what, path) => {
    const all = ((await call("GET", path)).result || []).length;
    if (!all) return;
    const fate = what === "pool" ? () => "is deleted, and with it its place in every policy" : () => "is deleted; its group may then log in only while the switch is off";
    if (!(await confirmAction(`Delete every ${what}?`, [bulkLine({ found: all, all, query: "", one: what, many: what === "pool" ? "pools" : "policies", fate })]))) return;
    await run(null, status, async () => {
      await call("DELETE", path);
      status.ok(`${all} ${all === 1 ? what : what === "pool" ? "pools" : "policies"} deleted.`);
      await reload();
    });
  };
  const everyButton = (what, path, id) => el("button", { type: "button", class: "danger", id, onclick: () => deleteEvery(what, path).catch((e) => status.error(e)) },
    `Delete every ${what}`);

  const showPools = () => {
    fill(poolsBox, pools.length
      ? pools.map((p) => el("fieldset", { class: "extra", id: `pool-${p.ID}` },
          el("legend", {}, p.Name), poolForm(p),
          el("button", { type: "button", class: "danger", id: `pool-delete-${p.ID}`, onclick: async () => {
            if (!(await confirmAction("Delete a pool", [`The pool ${p.Name} and its place in every policy are removed.`]))) return;
            await run(null, status, async () => {
              await call("DELETE", "/pools", { ID: p.ID });
              status.ok(`Pool ${p.Name} deleted.`);
              await reload();
            });
          } }, "Delete"))).concat(el("div", { class: "actions" }, everyButton("pool", "/pools", "pools-delete-all")))
      : el("p", { class: "hint" }, "No pools yet."));
  };

  const showPolicies = async () => {
    const [policies, free] = await Promise.all([call("GET", "/policy"), call("GET", "/policy/avaliable_groups")]);
    const rows = (policies.result || []).map((p) => el("tr", {},
      el("td", {}, p.GroupName),
      el("td", {}, (p.Pools || []).map((x) => el("span", { class: "member" }, x.Name || String(x.ID)))),
      el("td", { class: "actions" }, el("button", { type: "button", class: "danger", onclick: async () => {
        if (!(await confirmAction("Delete a policy", [`The group ${p.GroupName} may then log in only while the switch is off.`]))) return;
        await run(null, status, async () => {
          await call("DELETE", "/policy", { GroupName: p.GroupName });
          status.ok(`Policy of ${p.GroupName} deleted.`);
          await reload();
        });
      } }, "Delete"))));
    const group = el("select", { id: "policy-group" }, (free.result || []).map((g) => el("option", { value: g }, g)));
    const choice = el("div", { class: "fields", id: "policy-pools" }, pools.map((p) => {
      const box = el("input", { type: "checkbox", value: String(p.ID), id: `policy-pool-${p.ID}` });
      return el("label", { class: "check" }, box, p.Name);
    }));
    const add = el("button", { type: "submit", id: "policy-add" }, "Add policy");
    const form = el("form", { class: "inline", id: "policy-form" }, el("label", {}, "Group", group), choice, add);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      await run(add, status, async () => {
        const chosen = [...choice.querySelectorAll("input:checked")].map((b) => ({ ID: Number(b.value) }));
        await call("POST", "/policy", { GroupName: group.value, Pools: chosen });
        status.ok(`Policy of ${group.value} added.`);
        await reload();
      });
    });
    fill(policiesBox,
      rows.length ? [table("policy-list", ["Group", "Pools", ""], rows), el("div", { class: "actions" }, everyButton("policy", "/policy", "policies-delete-all"))] : el("p", { class: "hint" }, "No policies yet."),
      el("h3", {}, "New policy"), form);
  };

  const reload = async () => {
    pools = (await call("GET", "/pools")).result || [];
    showPools();
    await showPolicies();
  };

  try {
    enabled.checked = (await call("GET", "/policy/enabled")).result === true;
    await reload();
  } catch (e) {
    fill(main, el("h1", {}, "CIDR access of ", domain), el("p", { class: "error" }, e.message));
    return;
  }
  fill(main, el("h1", {}, "CIDR access of ", domain),
    el("label", { class: "check switch" }, enabled, "Limit logins to the pools of the user's groups"),
    status.node,
    el("h2", {}, "Address pools"), poolsBox, el("h3", {}, "New pool"), poolForm(null),
    el("h2", {}, "Policies"), policiesBox);
}
