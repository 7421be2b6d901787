// The DKIM key of one domain: the zone line to publish (copyable), a new key
// of a chosen selector and size, and the removal after a confirmation.
import { api, confirmAction, copyBlock, run, statusLine } from "/assets/ui.js";

export async function render({ main, session, el, fill }, [domain]) {
  const path = `${api.domain(domain)}/dkim`;
  const status = statusLine("dkim-status");
  const lineBox = el("div", { id: "dkim-line" });
  let line = "";
  const remove = el("button", { type: "button", class: "danger", id: "dkim-remove" }, "Remove the key");
  const show = () => {
    fill(lineBox, line
      ? [el("p", {}, "Publish this record in the zone of ", domain, ":"), copyBlock("dkim-zone-line", line)]
      : el("p", { class: "hint", id: "dkim-none" }, "The domain has no DKIM key: its mail goes unsigned."));
    remove.hidden = !line;
  };
  const selector = el("input", { type: "text", id: "dkim-selector", value: "mail" });
  const bits = el("select", { id: "dkim-bits" }, ["1024", "2048", "3072", "4096"].map((b) => el("option", { value: b }, `${b} bits`)));
  bits.value = "2048";
  const make = el("button", { type: "submit", id: "dkim-create" }, "Make a new key");
  const form = el("form", { class: "inline", id: "dkim-form" },
    el("label", {}, "Selector", selector), el("label", {}, "Key size", bits), make);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (line && !(await confirmAction("Replace the DKIM key", [`The key of ${domain} is replaced; mail is signed with the new one at once, so publish its record first.`], "Replace"))) return;
    await run(make, status, async () => {
      line = (await session.api("POST", path, { Selector: selector.value.trim(), Bits: Number(bits.value) })).result;
      show();
      status.ok("New key made.");
    });
  });
  remove.addEventListener("click", async () => {
    if (!(await confirmAction("Remove the DKIM key", [`Mail of ${domain} goes unsigned from now on.`], "Remove"))) return;
    await run(remove, status, async () => {
      await session.api("DELETE", path);
      line = "";
      show();
      status.ok("Key removed.");
    });
  });
  try {
    line = (await session.api("GET", path)).result || "";
  } catch (e) {
    fill(main, el("h1", {}, "DKIM of ", domain), el("p", { class: "error" }, e.message));
    return;
  }
  fill(main, el("h1", {}, "DKIM of ", domain), lineBox, el("div", { class: "actions" }, remove),
    el("h2", {}, "New key"), form, status.node);
  show();
}
