// The public free-time page /sh/ft/<token>: the work days of the page's
// owner with their free windows, in the browser's own zone. No login: the
// token in the path is the page's only key.
import { el, openTokenPage, zoneText } from "/assets/shared/client.js";

function dayTitle(key) {
  // The key is a date of the viewer's zone; read and shown as a date in UTC
  // so that no zone moves it to the day before.
  const date = new Date(key + "T00:00:00Z");
  if (Number.isNaN(date.getTime())) return key;
  return new Intl.DateTimeFormat("ru-RU", { weekday: "short", day: "numeric", month: "long", timeZone: "UTC" }).format(date);
}

function monthTitle(key) {
  const date = new Date(key.slice(0, 7) + "-01T00:00:00Z");
  if (Number.isNaN(date.getTime())) return key.slice(0, 7);
  const text = new Intl.DateTimeFormat("ru-RU", { month: "long", year: "numeric", timeZone: "UTC" }).format(date);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function dayCard(key, windows) {
  const list = Array.isArray(windows) ? windows.filter((w) => w && w.Free) : [];
  return el("li", { class: "ft-day", "data-date": key },
    el("h3", {}, dayTitle(key)),
    list.length
      ? el("ul", { class: "ft-windows" }, list.map((w) => el("li", { class: "ft-window" }, `${w.Start} – ${w.End}`)))
      : el("p", { class: "ft-none" }, "Нет свободного времени"));
}

function calendar(result) {
  const days = result && typeof result.DayToData === "object" && result.DayToData ? result.DayToData : {};
  const keys = Object.keys(days).sort();
  const months = [];
  for (const key of keys) {
    const month = key.slice(0, 7);
    if (!months.length || months[months.length - 1].month !== month) months.push({ month, keys: [] });
    months[months.length - 1].keys.push(key);
  }
  const span = result && result.TwoMonthRestriction ? "два месяца" : "шесть месяцев";
  return el("div", { class: "ft-page", id: "free-time" },
    el("header", { class: "ft-head" },
      el("h1", {}, "Свободное время"),
      el("p", { class: "ft-hint", id: "ft-span" }, `Рабочие дни на ${span} вперёд. Время указано в вашем часовом поясе (${zoneText()}).`)),
    keys.length
      ? months.map((m) => el("section", { class: "ft-month", "data-month": m.month },
        el("h2", {}, monthTitle(m.keys[0])),
        el("ul", { class: "ft-days" }, m.keys.map((k) => dayCard(k, days[k])))))
      : el("p", { class: "ft-none", id: "ft-empty" }, "Рабочих дней не найдено."));
}

export function render(root, token) {
  return openTokenPage(root, {
    title: "Свободное время",
    style: "/assets/free_time.css",
    url: `/backend/shared/free_time/${encodeURIComponent(token)}?timezone=${new Date().getTimezoneOffset()}`,
    prefix: "ft",
    show: calendar,
  });
}
