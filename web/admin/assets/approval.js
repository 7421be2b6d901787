// The public approval page /sh/ev/ap/<token>: an outside participant of a
// planned event reads what it is about and ticks the hours that suit, or
// declines. No login: the token in the path is the participant's only key.
import { el, fill, openTokenPage, zoneText } from "/assets/shared/client.js";

// Hours of a day offered for ticking, in the participant's own zone.
const FIRST_HOUR = 8;
const LAST_HOUR = 20;

const pad = (n) => String(n).padStart(2, "0");
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const slotText = (key, h) => `${key}|${pad(h)}:00 - ${pad(h + 1)}:00`;

function durationText(mins) {
  const m = Number(mins) || 0;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  const parts = [];
  if (h) parts.push(`${h} ч`);
  if (rest || !h) parts.push(`${rest} мин`);
  return parts.join(" ");
}

// The agenda may be written as HTML: only its text is shown. The parsed
// document is inert (nothing in it loads or runs).
function agendaText(message) {
  const text = typeof message === "string" ? message : "";
  if (!/[<&]/.test(text)) return text;
  const doc = new DOMParser().parseFromString(text, "text/html");
  for (const n of doc.body.querySelectorAll("script, style, template, noscript")) n.remove();
  for (const n of doc.body.querySelectorAll("br")) n.replaceWith("\n");
  for (const n of doc.body.querySelectorAll("p, div, li, tr, h1, h2, h3, h4")) n.append("\n");
  return doc.body.textContent || "";
}

function dayTitle(d) {
  const text = new Intl.DateTimeFormat("ru-RU", { weekday: "short", day: "numeric", month: "long" }).format(d);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The days offered: from the first day of the period in the browser's zone,
// one day, a week, or up to the same date of the next month.
function offeredDays(event) {
  const from = event.ApprovalStartTime ? new Date(event.ApprovalStartTime) : new Date();
  const first = Number.isNaN(from.getTime()) ? new Date() : from;
  const start = new Date(first.getFullYear(), first.getMonth(), first.getDate());
  let end;
  if (event.ApprovalSearchDepth === "day") end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 1);
  else if (event.ApprovalSearchDepth === "month") end = new Date(start.getFullYear(), start.getMonth() + 1, start.getDate());
  else end = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 7);
  const days = [];
  for (let d = start; d < end; d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) days.push(d);
  return days;
}

// A stored slot "YYYY-MM-DD|HH:MM - HH:MM" as the day and its hours; an
// entry of another form as it is.
function slotTitle(slot) {
  const m = /^(\d{4})-(\d{2})-(\d{2})\|(\d{2}:\d{2}) - (\d{2}:\d{2})$/.exec(String(slot));
  if (!m) return String(slot);
  return `${dayTitle(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])))}, ${m[4]} – ${m[5]}`;
}

function summary(event) {
  const agenda = agendaText(event.Message).trim();
  return el("section", { class: "ap-event" },
    el("h1", { id: "ap-subject" }, event.Subject || "Без названия"),
    el("dl", { class: "ap-facts" },
      el("dt", {}, "Организатор"), el("dd", { id: "ap-organizer" }, event.Creator || ""),
      el("dt", {}, "Длительность"), el("dd", { id: "ap-duration" }, durationText(event.DurationMins))),
    el("h2", {}, "Повестка"),
    el("p", { class: "ap-agenda", id: "ap-agenda" }, agenda || "Повестка не указана."));
}

function earlier(answer) {
  if (!answer || !answer.Timezone) return null;
  const slots = Array.isArray(answer.FtData) ? answer.FtData : [];
  return el("div", { class: "ap-earlier", id: "ap-earlier" },
    el("h2", {}, "Ваш прежний ответ"),
    slots.length
      ? el("ul", {}, slots.map((s) => el("li", {}, slotTitle(s))))
      : el("p", {}, "Вы ответили, что не можете участвовать."),
    el("p", { class: "ap-hint" }, "Новый ответ заменит прежний."));
}

function done(slots) {
  return el("div", { class: "ap-done", id: "ap-done", role: "status" },
    el("h2", {}, "Спасибо, ваш ответ сохранён"),
    slots.length
      ? el("ul", {}, slots.map((s) => el("li", {}, slotTitle(s))))
      : el("p", {}, "Организатор узнает, что вы не можете участвовать."));
}

function page(token, result) {
  const event = (result && result.event) || {};
  const answer = (result && result.ft_data) || {};
  const before = new Set(answer.Timezone && Array.isArray(answer.FtData) ? answer.FtData : []);
  const message = el("p", { class: "error", id: "ap-message", role: "alert" });
  const submit = el("button", { type: "submit", id: "ap-submit" }, "Отправить");
  const decline = el("button", { type: "button", class: "danger", id: "ap-decline" }, "Не могу участвовать");
  const boxes = [];
  const days = offeredDays(event).map((d) => {
    const key = dateKey(d);
    const hours = [];
    for (let h = FIRST_HOUR; h < LAST_HOUR; h++) {
      const value = slotText(key, h);
      const box = el("input", { type: "checkbox", class: "ap-slot", value, checked: before.has(value) });
      boxes.push(box);
      hours.push(el("li", {}, el("label", { class: "ap-hour" }, box, `${pad(h)}:00 – ${pad(h + 1)}:00`)));
    }
    return el("li", { class: "ap-day", "data-date": key }, el("h3", {}, dayTitle(d)), el("ul", { class: "ap-hours" }, hours));
  });
  const result_ = el("div", { id: "ap-result" });
  const form = el("form", { class: "ap-form", id: "ap-form" },
    el("h2", {}, "Когда вам удобно?"),
    el("p", { class: "ap-hint", id: "ap-zone" }, `Отметьте часы, в которые вы свободны. Время указано в вашем часовом поясе (${zoneText()}).`),
    el("ul", { class: "ap-days" }, days),
    message,
    el("div", { class: "ap-actions" }, submit, decline));

  async function send(slots) {
    submit.disabled = decline.disabled = true;
    fill(message);
    let res;
    let env = null;
    try {
      res = await fetch(`/backend/shared/events/approval/${encodeURIComponent(token)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ intervals: slots, timezone: String(new Date().getTimezoneOffset()) }),
      });
      env = await res.json();
    } catch (_) {
      fill(message, "Сервер не ответил. Попробуйте ещё раз позже.");
      submit.disabled = decline.disabled = false;
      return;
    }
    if (!res.ok || (env && env.error)) {
      fill(message, (env && env.error) || `Ошибка ${res.status}`);
      submit.disabled = decline.disabled = false;
      return;
    }
    fill(result_, done(slots));
    form.hidden = true;
    const prev = document.getElementById("ap-earlier");
    if (prev) prev.remove();
    result_.scrollIntoView({ block: "nearest" });
  }

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const slots = boxes.filter((b) => b.checked).map((b) => b.value);
    if (!slots.length) {
      fill(message, "Отметьте хотя бы один час или нажмите «Не могу участвовать».");
      return;
    }
    send(slots);
  });
  decline.addEventListener("click", () => send([]));

  return el("div", { class: "ap-page", id: "approval" },
    el("header", { class: "ap-head" }, el("p", { class: "ap-kicker" }, "Согласование времени мероприятия")),
    summary(event),
    earlier(answer),
    form,
    result_);
}

export function render(root, token) {
  return openTokenPage(root, {
    title: "Согласование времени мероприятия",
    style: "/assets/approval.css",
    url: `/backend/shared/events/approval/${encodeURIComponent(token)}`,
    prefix: "ap",
    show: (result) => page(token, result),
  });
}
