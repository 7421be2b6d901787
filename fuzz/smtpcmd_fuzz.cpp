// Feeds arbitrary bytes to the SMTP command splitter and to what MAIL and
// RCPT make of their parameters: the MAIL parameters (SIZE), the IDNA form
// of the address's domain and the address parser. Crashes and sanitizer
// reports are findings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/common/rawmessage/address.h"
#include "internal/common/util/idna.h"
#include "internal/engines/mail/parsers/smtp.h"

namespace {

namespace parsers = orvo::engines::mail::parsers;

std::string_view TrimBlanksAndQuotes(std::string_view s) {
  constexpr std::string_view set = " '\"";
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

void Address(std::string_view a) {
  a = TrimBlanksAndQuotes(a);
  if (a.empty() || a == "<>") return;
  auto unicode = orvo::common::util::IdnaAddressDomainToUnicode(a);
  if (!unicode) return;
  std::ignore = orvo::common::rawmessage::ParseAddress(*unicode);
  std::ignore = orvo::common::util::IdnaAddressDomainToPunycode(*unicode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each line of the input is one command line, as the session reads them.
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    auto cmd = parsers::SmtpInput(line);
    if (!cmd) continue;
    if (cmd->Cmd == "mail") {
      auto p = parsers::ParseMailParams(cmd->Params);
      if (auto* mail = std::get_if<parsers::MailParams>(&p)) Address(mail->Address);
    } else if (cmd->Cmd == "rcpt") {
      Address(cmd->Params);
    }
  }
  return 0;
}
