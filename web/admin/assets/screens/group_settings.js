// The calendar settings and the webmail settings: small records of their own
// group, saved whole.
import { recordFields, run, statusLine } from "/assets/ui.js";

const PAGES = {
  calendars: {
    title: "Calendar settings",
    labels: {
      AllowFreebusy: "New calendars answer free-busy queries",
      ShowFromNWeeks: "New calendars show from (weeks before today)",
      ShowToNWeeks: "New calendars show to (weeks after today)",
      SenderLP: "Local part of the calendar mail sender",
    },
  },
  zarn: {
    title: "Webmail settings",
    labels: {
      WebHttpPort: "Webmail port, HTTP", WebHttpsPort: "Webmail port, HTTPS",
      DesktopHttpPort: "Desktop clients port, HTTP", DesktopHttpsPort: "Desktop clients port, HTTPS",
      MaxSessionsPerUser: "Sessions per user (0: no limit)",
    },
    hint: "Ports take effect after the next restart; the webmail itself is switched on in the main settings.",
  },
};

export async function render({ main, session, el, fill }, [which]) {
  const def = PAGES[which];
  const path = `/backend/admin/settings/${which}`;
  const status = statusLine(`${which}-status`);
  let record;
  try {
    record = (await session.api("GET", path)).result;
  } catch (e) {
    fill(main, el("h1", {}, def.title), el("p", { class: "error" }, e.message));
    return;
  }
  const fields = recordFields(record, { labels: def.labels, idPrefix: which });
  const save = el("button", { type: "submit", id: `save-${which}` }, "Save");
  const form = el("form", { id: `${which}-form` }, fields.node,
    def.hint ? el("p", { class: "hint" }, def.hint) : null,
    el("div", { class: "actions" }, save), status.node);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await run(save, status, async () => {
      await session.api("POST", path, fields.read(record));
      status.ok("Saved.");
    });
  });
  fill(main, el("h1", {}, def.title), form);
}
