// One mail domain as the server meta data lists it: its user directories.
export async function render({ main, meta, el, fill }, [name]) {
  const d = (meta.Domains || []).find((x) => x.Name === name);
  if (!d) {
    fill(main, el("h1", { id: "domain-name" }, name), el("p", { class: "error" }, "There is no such mail domain."));
    return;
  }
  const providers = d.UDBProviders.length
    ? el("table", { class: "list", id: "providers" },
        el("thead", {}, el("tr", {}, el("th", {}, "Name"), el("th", {}, "Source"), el("th", {}, "Type"))),
        el("tbody", {}, d.UDBProviders.map((p) => el("tr", {}, el("td", {}, p.Name), el("td", {}, p.SID), el("td", {}, p.Type)))))
    : el("p", { class: "hint" }, "No user directory serves this domain.");
  fill(main,
    el("h1", { id: "domain-name" }, d.Name),
    d.IsRenaming ? el("p", { class: "tag" }, "This domain is being renamed.") : null,
    el("h2", {}, "User directories"),
    providers);
}
