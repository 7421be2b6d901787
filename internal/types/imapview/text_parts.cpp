/*
 * Gathers message texts in one forward pass: each part is checked by its header and decoded before
 * the next is requested. A part that fails to decode is logged and left out, so callers cannot
 * match results to parts by index.
 */
#include "internal/types/imapview/text_parts.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/util/mailnet/utf8conv.h"

namespace orvo::types::imapview {

std::vector<std::string> MsgDecodedTextParts(const common::Context&, ImapMessage& msg) {
  namespace journal = common::journal;
  using common::util::mailnet::CleanUTF8;
  std::vector<std::string> texts;
  auto take = [&](ImapMessage& part) {
    auto text = part.GetDecodedText();
    if (!text) {
      journal::Debug(fmt::format("GetDecodedText failed: {}", text.error().Text()));
      return;
    }
    texts.push_back(CleanUTF8(*text));
  };
  auto reader = msg.MultipartReader();
  if (!reader) {
    take(msg);
    return texts;
  }
  // Parts are read as they come: moving on discards the part before.
  for (;;) {
    auto part = reader->NextPart();
    // A read error ends the walk like the normal end does; texts gathered so far are kept.
    if (!part || !*part) break;
    auto header = (*part)->GetHeader();
    if (!header || !header->ContentType().first.type.starts_with("text/")) continue;
    std::string disposition;
    // With repeated fields the last value wins. The search below is case-sensitive and covers the
    // whole value, file name included.
    if (auto fields = header->FieldsByKey("Content-Disposition"))
      while (fields->Next()) disposition = fields->Value();
    if (disposition.find("attachment") != std::string::npos) continue;
    take(**part);
  }
  return texts;
}

}  // namespace orvo::types::imapview
