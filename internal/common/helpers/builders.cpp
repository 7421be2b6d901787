/*
 * Builds complete mail messages as strings, with CRLF line ends and base64 bodies. The simple
 * builder writes one text part; the others start with MultipartHead, add the plain and HTML parts
 * through AlternativeParts, and then close the boundaries themselves. Multipart messages nest at
 * most two deep, and an inner boundary is closed before the outer one goes on. Nothing is shared
 * between calls, but the date depends on the local time zone and the boundaries are drawn anew for
 * each message.
 */
#include "internal/common/helpers/builders.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/mimemessage/header.h"
#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/rawmessage/writer.h"
#include "internal/common/util/rfc3339.h"

namespace orvo::common::helpers {

namespace {

using mimemessage::SafeFieldValue;

// The result has no line break at its end; callers add one where a boundary line follows.
std::string Base64Body(std::string_view data) {
  return LineFeededBase64(jsoncodec::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

std::string Recipients(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return SafeFieldValue(out);
}

// The display-name encoding of the subject; its surrounding quotes go unless
// the subject itself is quoted.
std::string EncodedSubject(std::string_view subject) {
  std::string enc = rawmessage::EncodeRFC2047(subject);
  // Stripping below would also take quotes that belong to the subject, so a subject with a quote
  // at either end is returned as encoded.
  if (subject.starts_with('"') || subject.ends_with('"')) return enc;
  auto b = enc.find_first_not_of('"');
  // Empty or nothing but quotes: without this check, substr would get npos as its start and throw.
  if (b == std::string::npos) return {};
  // For an encoded "Hi" with its quotes, b is 1 and the last kept index is 2, so two characters
  // remain.
  return enc.substr(b, enc.find_last_not_of('"') - b + 1);
}

// A file name inside the double quotes of a parameter.
std::string QuotedParam(std::string_view s) {
  std::string out;
  for (char c : SafeFieldValue(s)) {
    // A bare quote would end the parameter early and a bare backslash would escape what follows,
    // so a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The file name parameter of an attachment: between double quotes, or RFC
// 2231-encoded when it holds line breaks, other controls or bytes outside
// ASCII, which a quoted value cannot carry.
std::string FileNameParam(std::string_view name) {
  // FormatMediaParam serves to decide whether the extended form is needed. Its other results are
  // dropped, so that a plain name is always put in quotes, even where a bare token would do.
  std::string p = rawmessage::FormatMediaParam("filename", name);
  if (p.starts_with("filename*=")) return p;
  return fmt::format("filename=\"{}\"", QuotedParam(name));
}

// The plain and the HTML alternative, each a base64 part; htmlType is the
// whole Content-Type line of the HTML part.
void AlternativeParts(std::string& m, const std::string& boundary, std::string_view plain,
                      std::string_view html,
                      std::string_view htmlType = "Content-Type: text/html; charset=utf-8\r\n") {
  // Writes the parts but not the closing boundary, so that a caller can add another alternative,
  // as the calendar invite does. The caller must write the closing line.
  m += fmt::format("--{}\r\n", boundary);
  // Plain text comes first because readers of multipart/alternative prefer the last part they can
  // show.
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  // The line break before a boundary line belongs to that boundary; without it the boundary would
  // run on from the base64 text and not be recognised.
  m += Base64Body(plain) + "\r\n";
  m += fmt::format("--{}\r\n", boundary);
  m += htmlType;
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Body(html) + "\r\n";
}

// The fields every multipart builder begins with.
std::string MultipartHead(MessageTime date, std::string_view from,
                          const std::vector<std::string>& to, const std::vector<std::string>* cc,
                          std::string_view subject, std::string_view type,
                          const std::string& boundary) {
  std::string m;
  m += fmt::format("Date: {}\r\n", MessageDate(date));
  m += fmt::format("From: {}\r\n", SafeFieldValue(from));
  m += fmt::format("To: {}\r\n", Recipients(to));
  // Cc is left out both for a null pointer, from builders that take no copies, and for an empty
  // list.
  if (cc && !cc->empty()) m += fmt::format("Cc: {}\r\n", Recipients(*cc));
  m += fmt::format("Subject:  {}\r\n", EncodedSubject(subject));
  m += "MIME-Version: 1.0\r\n";
  // The boundary is written without quotes, so it must hold only characters allowed in a bare
  // parameter value. The blank line ends the header, and parts can follow directly.
  m += fmt::format("Content-Type: {}; boundary={}\r\n\r\n", type, boundary);
  return m;
}

}  // namespace

// Breaks the text into lines of 76 characters, the longest MIME allows for base64. Breaks go
// between lines only: 152 characters give two lines with one CRLF, and empty text stays empty.
std::string LineFeededBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2);
  for (std::size_t i = 0; i < text.size(); i += 76) {
    if (i) out += "\r\n";
    out += text.substr(i, 76);
  }
  return out;
}

// Gives the mail header form of the date in local time, with English names whatever the locale,
// such as "Tue, 14 Nov 2023 22:13:20 +0000" where the offset is zero.
std::string MessageDate(MessageTime t) {
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is asked for t itself, not for the present moment, so it can follow the date being
  // written.
  auto off = util::LocalOffset(t);
  // Adding the offset first lets the calendar arithmetic below, which knows no zones, yield the
  // local day and hour.
  auto local = floor<seconds>(t) + off;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  auto mins = duration_cast<minutes>(off).count();
  // The sign is taken off before dividing, since / and % would each keep it: -210 minutes becomes
  // '-', 210, then 03 and 30, written -0330.
  char sign = mins < 0 ? '-' : '+';
  if (mins < 0) mins = -mins;
  // c_encoding counts from Sunday as 0, matching kDays; months count from 1, hence the
  // subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), sign,
                     mins / 60, mins % 60);
}

std::string NewSimpleMessage(std::string_view from, const std::vector<std::string>& to,
                             std::string_view subject, std::string_view msg, MessageTime date) {
  // The receivers never relied on an order of these fields.
  std::array<std::pair<std::string_view, std::string>, 7> fields = {{
      {"Date", MessageDate(date)},
      {"From", SafeFieldValue(from)},
      {"To", Recipients(to)},
      {"Subject", EncodedSubject(subject)},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/plain; charset=\"utf-8\""},
      {"Content-Transfer-Encoding", "base64"},
  }};
  std::string m;
  for (const auto& [name, value] : fields) m += fmt::format("{}: {}\r\n", name, value);
  // The empty line separates header from body. The body is the last thing in the message and gets
  // no final line break.
  m += "\r\n";
  m += Base64Body(msg);
  return m;
}

std::string NewHTMLMessage(std::string_view from, const std::vector<std::string>& to,
                           std::string_view subject, std::string_view html, std::string_view plain,
                           MessageTime date) {
  std::string b = rawmessage::RandomBoundary();
  std::string m = MultipartHead(date, from, to, nullptr, subject, "multipart/alternative", b);
  // Passes its own Content-Type line for the HTML part in place of the default; it must end in
  // CRLF, as AlternativeParts adds none.
  AlternativeParts(m, b, plain, html, "Content-Type:text/html; charset=utf-8;\r\n");
  m += fmt::format("--{}--\r\n", b);
  return m;
}

std::string NewCalendarInviteMessage(std::string_view title, std::string_view from,
                                     const std::vector<std::string>& to,
                                     std::string_view calendarData, std::string_view html,
                                     std::string_view plain) {
  // The outer and inner levels need different boundaries, or a reader would take an inner part's
  // start for an outer one.
  std::string b1 = rawmessage::RandomBoundary();
  std::string b2 = rawmessage::RandomBoundary();
  std::string m = MultipartHead(std::chrono::system_clock::now(), from, to, nullptr, title,
                                "multipart/mixed", b1);
  m += fmt::format("--{}\r\nContent-Type: multipart/alternative; boundary={}\r\n\r\n", b1, b2);
  AlternativeParts(m, b2, plain, html);
  // The calendar data goes in twice: as a third alternative that mail programs can show as an
  // invitation, and as an attached invite.ics. Empty data leaves out both, and the message carries
  // only the plain and HTML parts.
  if (!calendarData.empty()) {
    m += fmt::format("--{}\r\n", b2);
    m += "Content-Type:text/calendar; charset=utf-8; method=REQUEST\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += Base64Body(calendarData) + "\r\n";
    // The alternatives must be closed here, before the outer boundary opens the attachment;
    // otherwise the attachment would fall inside them.
    m += fmt::format("--{}--\r\n", b2);
    m += fmt::format("--{}\r\n", b1);
    m += "Content-Type: application/ics; name=\"invite.ics\"\r\n";
    m += "Content-Disposition: attachment; filename=\"invite.ics\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += Base64Body(calendarData) + "\r\n";
  } else {
    // Without calendar data the inner level still has to be closed.
    m += fmt::format("--{}--\r\n", b2);
  }
  m += fmt::format("--{}--\r\n", b1);
  return m;
}

std::string NewHTMLMessageWithAttachments(std::string_view from, const std::vector<std::string>& to,
                                          const std::vector<std::string>& cc,
                                          std::string_view subject, std::string_view html,
                                          std::string_view plain,
                                          const std::vector<HTMLMessageAttachment>& attachments) {
  std::string b1 = rawmessage::RandomBoundary();
  std::string b2 = rawmessage::RandomBoundary();
  // Passing the address of cc lets MultipartHead decide whether the field appears.
  std::string m = MultipartHead(std::chrono::system_clock::now(), from, to, &cc, subject,
                                "multipart/mixed", b1);
  m += fmt::format("--{}\r\nContent-Type: multipart/alternative; boundary={}\r\n\r\n", b1, b2);
  AlternativeParts(m, b2, plain, html);
  m += fmt::format("--{}--\r\n", b2);
  // Attachments follow in the order given, each a part of the outer level. With none, the message
  // is still multipart/mixed, holding just the alternatives.
  for (const auto& a : attachments) {
    m += fmt::format("--{}\r\n", b1);
    m += fmt::format("Content-Type: {}\r\n", SafeFieldValue(a.ContentType));
    m += fmt::format("Content-Disposition: attachment; {}\r\n", FileNameParam(a.Filename));
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += Base64Body(a.Body) + "\r\n";
  }
  m += fmt::format("--{}--\r\n", b1);
  return m;
}

}  // namespace orvo::common::helpers
