// The complete bytes of the messages the system writes itself: notices and
// replies (plain), mails with a plain and an HTML version, calendar
// invitations and the webmail's mails with attachments. Lines end with CRLF;
// bodies are base64 in lines of 76 characters. Values written into header
// fields cannot start fields of their own: line breaks in them become folds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::common::helpers {

struct HTMLMessageAttachment {
  std::string Filename;     // the Content-Disposition file name
  std::string ContentType;  // the whole value of the part's Content-Type
  std::string Body;
};

using MessageTime = std::chrono::system_clock::time_point;

// A base64 text cut into lines of 76 characters joined by CRLF.
std::string LineFeededBase64(std::string_view text);

// The date in the RFC 5322 form at the server's local offset
// ("Tue, 05 Mar 2024 14:07:09 +0300").
std::string MessageDate(MessageTime t);

std::string NewSimpleMessage(std::string_view from, const std::vector<std::string>& to,
                             std::string_view subject, std::string_view msg, MessageTime date);

std::string NewHTMLMessage(std::string_view from, const std::vector<std::string>& to,
                           std::string_view subject, std::string_view html, std::string_view plain,
                           MessageTime date);

// Dated now; the calendar data travels as the text/calendar alternative and
// as the attachment invite.ics.
std::string NewCalendarInviteMessage(std::string_view title, std::string_view from,
                                     const std::vector<std::string>& to,
                                     std::string_view calendarData, std::string_view html,
                                     std::string_view plain);

// Dated now; no Cc field without copy recipients.
std::string NewHTMLMessageWithAttachments(std::string_view from, const std::vector<std::string>& to,
                                          const std::vector<std::string>& cc,
                                          std::string_view subject, std::string_view html,
                                          std::string_view plain,
                                          const std::vector<HTMLMessageAttachment>& attachments);

}  // namespace orvo::common::helpers
