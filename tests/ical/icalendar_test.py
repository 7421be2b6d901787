"""The codec rewrites iCalendar objects so that python3-icalendar reads the
rewritten text to the same component tree as the original, and refuses
malformed objects with a clear message."""

import os
import subprocess
import unittest

import icalendar

REWRITE = os.environ.get("ORVO_ICAL_REWRITE", "ical_rewrite")

LONG = ("ab\u00e9" * 70)[:145] + "x" * 5  # the line is about 200 octets


def lines(*ls):
    return "".join(l + "\r\n" for l in ls)


CORPUS = {
    "event with time zone and alarms": lines(
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Orvo test//EN",
        "BEGIN:VTIMEZONE",
        "TZID:Europe/Moscow",
        "BEGIN:STANDARD",
        "DTSTART:19700101T000000",
        "TZOFFSETFROM:+0300",
        "TZOFFSETTO:+0300",
        "TZNAME:MSK",
        "END:STANDARD",
        "END:VTIMEZONE",
        "BEGIN:VEVENT",
        "UID:event-1@example.org",
        "DTSTAMP:20240101T090000Z",
        "DTSTART;TZID=Europe/Moscow:20240110T100000",
        "DTEND;TZID=Europe/Moscow:20240110T110000",
        "SUMMARY:\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u043f\u043e "
        "\u043f\u0440\u043e\u0435\u043a\u0442\u0443 \u2014 \u043e\u0431\u0441\u0443\u0436\u0434\u0435\u043d\u0438\u0435",
        "DESCRIPTION:A long description that is folded over several lines because",
        "  it is longer than seventy-five octets\\, with an escaped comma\\nand a ne",
        "\twline",
        'ORGANIZER;CN="Doe, Jane";SENT-BY="mailto:boss@example.org":mailto:jane@e',
        " xample.org",
        "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.org",
        'ATTENDEE;MEMBER="mailto:team@example.org","mailto:dev@example.org";CN="a;b:c":mailto:carol@example.org',
        "X-ORVO-NOTE;X-KIND=test:value with: colon; semicolon",
        "X-LONG:" + LONG,
        "CATEGORIES:WORK,PROJECT",
        "BEGIN:VALARM",
        "ACTION:DISPLAY",
        "TRIGGER:-PT15M",
        "DESCRIPTION:Reminder",
        "END:VALARM",
        "BEGIN:VALARM",
        "ACTION:AUDIO",
        "TRIGGER;RELATED=END:PT0S",
        "END:VALARM",
        "END:VEVENT",
        "END:VCALENDAR",
    ),
    "lower-case names and bare line feeds": (
        "begin:vcalendar\nversion:2.0\nprodid:-//x//y\nbegin:vtodo\n"
        "uid:todo-1\nsummary;language=ru:\u0417\u0430\u0434\u0430\u0447\u0430\n"
        "due;value=date:20240301\nend:vtodo\nend:vcalendar\n"
    ),
    "free-busy reply": lines(
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Orvo test//EN",
        "METHOD:REPLY",
        "BEGIN:VFREEBUSY",
        "UID:fb-1",
        "DTSTAMP:20240101T000000Z",
        "ORGANIZER:mailto:jane@example.org",
        "ATTENDEE:mailto:bob@example.org",
        "FREEBUSY;FBTYPE=BUSY:20240102T100000Z/20240102T110000Z",
        "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20240103T100000Z/PT1H",
        "END:VFREEBUSY",
        "END:VCALENDAR",
    ),
}


def rewrite(text):
    return subprocess.run(
        [REWRITE], input=text.encode("utf-8"), capture_output=True, timeout=60
    )


def tree(comp):
    """A component as plain values: name, properties by name in order (each
    its serialised value and its parameters), children in order."""
    props = []
    for name, value in comp.items():
        values = value if isinstance(value, list) else [value]
        props.append(
            (
                name.upper(),
                [(v.to_ical(), sorted((k.upper(), str(p)) for k, p in v.params.items())) for v in values],
            )
        )
    return (comp.name, props, [tree(c) for c in comp.subcomponents])


class CodecAgainstPythonIcalendar(unittest.TestCase):
    def test_rewritten_objects_read_to_the_same_tree(self):
        for name, text in CORPUS.items():
            with self.subTest(name):
                done = rewrite(text)
                self.assertEqual(done.returncode, 0, done.stderr)
                out = done.stdout
                for line in out.split(b"\r\n")[:-1]:
                    self.assertLessEqual(len(line), 75, line)
                    self.assertNotIn(b"\n", line)
                    line.decode("utf-8")  # no character was cut by a fold
                self.assertTrue(out.endswith(b"\r\n"))
                theirs = icalendar.Calendar.from_ical(text)
                ours = icalendar.Calendar.from_ical(out.decode("utf-8"))
                self.assertEqual(tree(ours), tree(theirs))

    def test_what_python_reads_from_the_rewritten_event(self):
        out = rewrite(CORPUS["event with time zone and alarms"]).stdout.decode("utf-8")
        cal = icalendar.Calendar.from_ical(out)
        ev = cal.walk("VEVENT")[0]
        carol = ev["ATTENDEE"][1]
        self.assertEqual(str(carol.params["CN"]), "a;b:c")
        self.assertEqual(list(carol.params["MEMBER"]), ["mailto:team@example.org", "mailto:dev@example.org"])
        self.assertEqual(str(ev["ORGANIZER"].params["CN"]), "Doe, Jane")
        self.assertEqual(str(ev["X-LONG"]), LONG)
        self.assertEqual(
            str(ev["DESCRIPTION"]),
            "A long description that is folded over several lines because it is longer "
            "than seventy-five octets, with an escaped comma\nand a newline",
        )
        self.assertEqual(len(ev.walk("VALARM")), 2)
        self.assertEqual(len(cal.walk("VTIMEZONE")), 1)

    def test_malformed_objects_fail_with_a_clear_message(self):
        cases = {
            "no END": (lines("BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1", "END:VEVENT"),
                       "ical: missing END:VCALENDAR"),
            "line without a colon": (lines("BEGIN:VCALENDAR", "SUMMARY Lunch", "END:VCALENDAR"),
                                     'ical: line 2: no ":" in the content line'),
            "bad fold": (lines(" BEGIN:VCALENDAR", "END:VCALENDAR"),
                         "ical: line 1: a folded line continues no content line"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                done = rewrite(text)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr.decode().strip(), message)


if __name__ == "__main__":
    unittest.main()
