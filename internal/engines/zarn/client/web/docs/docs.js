// Lists the operations of the API description by tag. Every value of the
// description is put into the page as text.

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function render(doc) {
  document.getElementById("title").textContent = doc.info?.title ?? "API";
  document.getElementById("version").textContent = "Version " + (doc.info?.version ?? "");
  const byTag = new Map();
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const [method, op] of Object.entries(item)) {
      const tag = (op.tags && op.tags[0]) || "";
      if (!byTag.has(tag)) byTag.set(tag, []);
      byTag.get(tag).push({ path, method, op });
    }
  }
  const root = document.getElementById("ops");
  for (const [tag, ops] of byTag) {
    const sec = el("section");
    sec.append(el("h2", tag || "—"));
    for (const { path, method, op } of ops) {
      const d = el("details");
      const s = el("summary");
      s.append(el("span", method.toUpperCase(), "method"), el("span", path, "path"),
               el("span", op.summary ? "  " + op.summary : ""));
      d.append(s);
      if (op.description) d.append(el("p", op.description));
      d.append(el("p", "operationId: " + op.operationId));
      const rest = {};
      for (const k of ["parameters", "requestBody", "responses"]) if (op[k]) rest[k] = op[k];
      d.append(el("pre", JSON.stringify(rest, null, 2)));
      sec.append(d);
    }
    root.append(sec);
  }
  const schemas = doc.components?.schemas ?? {};
  if (Object.keys(schemas).length) {
    const sec = el("section");
    sec.append(el("h2", "Schemas"));
    for (const [name, schema] of Object.entries(schemas)) {
      const d = el("details");
      d.append(el("summary", name), el("pre", JSON.stringify(schema, null, 2)));
      sec.append(d);
    }
    root.append(sec);
  }
}

const status = document.getElementById("status");
try {
  const r = await fetch("/backend/openapi.json");
  if (!r.ok) throw new Error("HTTP " + r.status);
  render(await r.json());
  status.remove();
} catch (e) {
  status.textContent = "The API description could not be loaded: " + e.message;
}
