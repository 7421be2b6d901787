// All log output of the server: one sink with a priority and an area prefix,
// and one small function per area. Output goes to the system journal or to
// standard output as the INI file says; debug lines only when it asks.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/trace/error.h"

namespace orvo::common::journal {

// Mirrors of the INI switches, set once the INI file has been read. Before
// that: journal output, no debug lines.
void SetTargetType(int targetType);  // 0 journal, 1 standard output, other: nothing
void SetDebug(bool on);
int TargetType();
bool DebugOn();

// The message as text: a text unchanged, an error's full text (a traced
// error with its trail), any other value in its natural form.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? s : ""; }
inline std::string ToText(const orvo::Error& e) { return e ? e.Text() : "<nil>"; }
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view> &&
         !std::is_same_v<std::decay_t<T>, orvo::Error>) std::string ToText(const T& v) {
  return fmt::format("{}", v);
}

// One journal entry with exactly the fields PRIORITY and MESSAGE, whatever
// the INI file says; errors are ignored.
void SendToJournal(int priority, const std::string& text);

// The one sink.
void Log(int priority, std::string_view prefix, std::string_view message);

template <class M>
void Debug(const M& msg) {
  if (DebugOn()) Log(4, "DEBUG", ToText(msg));
}

#define ORVO_AREA_LOG1(Name, Prio, Prefix) \
  template <class M>                       \
  void Name(const M& msg) {                \
    Log(Prio, Prefix, ToText(msg));        \
  }
#define ORVO_AREA_LOG2(Name, Prio, PrefixFmt)           \
  template <class M>                                    \
  void Name(std::string_view id, const M& msg) {        \
    Log(Prio, fmt::format(PrefixFmt, id), ToText(msg)); \
  }

ORVO_AREA_LOG2(SMTPSessionInfo, 6, "SMTP session SID={}")
ORVO_AREA_LOG2(SMTPSessionWarn, 4, "SMTP session SID={}")
ORVO_AREA_LOG2(IMAPSessionInfo, 6, "IMAP session SID={}")
ORVO_AREA_LOG2(IMAPSessionWarn, 4, "IMAP session SID={}")
ORVO_AREA_LOG2(QueueMessageInfo, 6, "SMTP queue MID={}")
ORVO_AREA_LOG2(GreylistInfo, 6, "Greylist SID={}")
ORVO_AREA_LOG2(WhitelistInfo, 6, "Whitelist SID={}")
ORVO_AREA_LOG2(BlacklistWarn, 4, "Blacklist SID={}")
ORVO_AREA_LOG2(DAVInfo, 6, "DAV user={}")
ORVO_AREA_LOG2(DAVWarning, 4, "DAV user={}")
ORVO_AREA_LOG1(HTTPServerError, 3, "HTTP")
ORVO_AREA_LOG1(HTTPSServerError, 3, "HTTPS")
ORVO_AREA_LOG1(SystemInfo, 6, "System")
ORVO_AREA_LOG1(SystemError, 3, "System error")
ORVO_AREA_LOG1(SecurityWarn, 4, "Security")
ORVO_AREA_LOG1(WEBInfo, 6, "WEB")
ORVO_AREA_LOG1(WEBWarning, 4, "WEB")
ORVO_AREA_LOG1(SharedAccessInfo, 6, "Shared access")
ORVO_AREA_LOG1(MailsPermDeletionInfo, 6, "Mails permament deletion")

#undef ORVO_AREA_LOG1
#undef ORVO_AREA_LOG2

template <class M>
void RulesProcessInfo(std::string_view mid, std::string_view lp, std::string_view dom,
                      const M& msg) {
  Log(6, fmt::format("Rules process MID={}", mid), fmt::format("({}@{}) {}", lp, dom, ToText(msg)));
}
template <class M>
void RulesProcessWarn(std::string_view mid, std::string_view lp, std::string_view dom,
                      const M& msg) {
  Log(4, fmt::format("Rules process MID={}", mid), fmt::format("({}@{}) {}", lp, dom, ToText(msg)));
}
template <class M>
void GlobalRulesProcessInfo(std::string_view mid, std::string_view rcpt, const M& msg) {
  Log(6, fmt::format("Global rules process MID={}", mid),
      fmt::format("({}) {}", rcpt, ToText(msg)));
}
template <class M>
void GlobalRulesProcessWarn(std::string_view mid, std::string_view rcpt, const M& msg) {
  Log(4, fmt::format("Global rules process MID={}", mid),
      fmt::format("({}) {}", rcpt, ToText(msg)));
}
template <class M>
void MilterInfo(std::string_view queueID, std::string_view from, const std::vector<std::string>& to,
                const M& msg) {
  Log(6, "Milter scanner",
      fmt::format("(queue_id: [{}] from: [{}] to: [{}]) {}", queueID, from, fmt::join(to, ", "),
                  ToText(msg)));
}
template <class M>
void MilterWarn(std::string_view queueID, std::string_view from, const std::vector<std::string>& to,
                const M& msg) {
  Log(4, "Milter scanner",
      fmt::format("(queue_id: [{}] from: [{}] to: [{}]) {}", queueID, from, fmt::join(to, ", "),
                  ToText(msg)));
}
template <class M>
void ServiceWarning(const M& msg, std::string_view svc) {
  Log(4, svc, ToText(msg));
}

}  // namespace orvo::common::journal
