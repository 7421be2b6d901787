/*
 * Turns bytes of unknown encoding into UTF-8 in three steps: guess the charset from a prefix,
 * decode the whole input under that name, then drop NULs and broken sequences. Input detected as
 * UTF-8 skips the decoding and goes straight to the cleaning.
 */
#include "internal/common/util/mailnet/utf8conv.h"

#include <uchardet.h>

#include <memory>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::common::util::mailnet {

namespace {

constexpr std::size_t kDetectBytes = 1024;

std::string Detect(std::string_view data) {
  std::unique_ptr<struct uchardet, decltype(&uchardet_delete)> ud(uchardet_new(), &uchardet_delete);
  if (!ud) return {};
  // The cut may split a multi-byte character, but it shortens only this local view, so the
  // conversion still gets the full input.
  data = data.substr(0, kDetectBytes);
  if (uchardet_handle_data(ud.get(), data.data(), data.size()) != 0) return {};
  uchardet_data_end(ud.get());
  const char* name = uchardet_get_charset(ud.get());
  return name ? name : "";
}

}  // namespace

std::string CleanUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = DecodeRune(s);
    // A broken byte shows as kRuneError with width 1, while a genuine U+FFFD is three bytes wide
    // and is kept. "a\xffb" becomes "ab".
    if (!(r.width == 1 && r.r == kRuneError) && r.r != 0) out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out;
}

Utf8Text ToUtf8(std::string_view data) {
  Utf8Text res;
  res.charset = Detect(data);
  if (res.charset.empty()) {
    res.err = trace::Error("Charset not detected.");
    return res;
  }
  if (ToLower(res.charset) == "utf-8") {
    res.text = CleanUTF8(data);
    return res;
  }
  auto decoded = rawmessage::DecodeDetectedCharset(res.charset, data);
  if (!decoded) {
    res.err = trace::Trace(decoded.error());
    return res;
  }
  res.text = CleanUTF8(*decoded);
  return res;
}

}  // namespace orvo::common::util::mailnet
