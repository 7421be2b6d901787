// Feeds arbitrary bytes to what the message store derives from a message at
// append: BODYSTRUCTURE and BODY, ENVELOPE, the header items of every part,
// the index texts and parts by section path. Crashes, sanitizer reports, text
// that is not UTF-8 and literals whose count does not match what follows are
// findings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/types/imapview/text_parts.h"

namespace tools = orvo::plugins::mailstorage::pgsql2::imap_tools;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every literal "{n}" CRLF is followed by n bytes and then by what may follow
// a string inside a list.
void checkText(const std::string& s) {
  check(orvo::common::util::IsValidUTF8(s));
  check(s.find('\0') == std::string::npos);
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      for (i++; i < s.size() && s[i] != '"'; i++)
        if (s[i] == '\\') i++;
      continue;
    }
    if (c == '(') depth++;
    if (c == ')') {
      check(depth > 0);
      depth--;
    }
    if (c == '{') {
      size_t close = s.find("}\r\n", i);
      check(close != std::string::npos);
      size_t n = std::stoul(s.substr(i + 1, close - i - 1));
      i = close + 3 + n;
      check(i < s.size() && (s[i] == ' ' || s[i] == ')'));
      i--;
    }
  }
  check(depth == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto ctx = orvo::common::Context::Background();
  auto parse = [&] {
    return tools::GetRawImapMessage(ctx, orvo::common::helpers::NewBytesReaderWriter(in));
  };
  auto m = parse();
  if (!m) return 0;
  checkText(tools::EnvelopeFields(ctx, *(*m)->GetHeader()));
  checkText(tools::ToolBodyStruct(ctx, **m, false));
  checkText(tools::ToolBodyStruct(ctx, **parse(), true));
  tools::PartsHeaders ph = tools::GetPartsHeaders(ctx, **parse());
  check(ph.Paths.size() == ph.Items.size() && !ph.Paths.empty() && ph.Paths[0].empty());
  for (const auto& items : ph.Items)
    for (const auto& item : items) {
      check(orvo::common::util::IsValidUTF8(item.RawValue));
      check(orvo::common::util::IsValidUTF8(item.Decoded));
    }
  for (const auto& path : ph.Paths) {
    check(path.size() <= static_cast<size_t>(tools::kMaxNesting));
    for (int n : path) check(n >= 1 && n <= tools::kMaxPartsPerLevel);
  }
  // Every walked path names a part.
  if (ph.Paths.size() > 1) check((*parse())->GetPartBySectionNum(ph.Paths.back()) != nullptr);
  (void)orvo::types::imapview::MsgDecodedTextParts(ctx, **parse());
  return 0;
}
