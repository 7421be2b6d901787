/*
 * Compiles patterns with PCRE2 and returns matches as byte offsets or as maps from group name to
 * text. Compile collects the group names once, indexed by group number, and FindSubmatchIndex
 * sizes its result by that list, so ToMap can pair the two by index. An empty offset vector means
 * no match to all callers here. Each search allocates its own match data, so searches share no
 * scratch space.
 */
#include "internal/common/helpers/regex.h"

// Must come before pcre2.h: it maps the generic pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "internal/common/noerrors/noerrors.h"
#include "internal/common/util/text.h"

namespace orvo::common::helpers {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::vector<std::string> names;
  ~Impl() { pcre2_code_free(code); }
};

orvo::Result<Regex> Regex::Compile(std::string_view pattern) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  // The options read pattern and text as UTF-8, let a text with invalid sequences still be
  // searched, and keep a dollar sign from matching before a final line feed.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY,
                                   &errcode, &erroff, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    return orvo::Fail(orvo::NewError(fmt::format("error parsing regexp: {} at offset {}: {}",
                                                 reinterpret_cast<const char*>(msg), erroff,
                                                 util::GoQuote(pattern))));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it still matches, only slower
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  uint32_t groups = 0, count = 0, entrySize = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  impl->names.assign(groups + 1, "");
  for (uint32_t i = 0; i < count; i++) {
    // Each table entry is the group number in two bytes, high byte first, then the zero-terminated
    // name: bytes 0 and 2 before a name assign it to group 2.
    PCRE2_SPTR e = table + i * entrySize;
    uint32_t n = (uint32_t(e[0]) << 8) | e[1];
    if (n <= groups) impl->names[n] = reinterpret_cast<const char*>(e + 2);
  }
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto r = Compile(pattern);
  if (!r) noerrors::Panic(r.error());
  return *r;
}

std::vector<std::pair<size_t, size_t>> Regex::FindSubmatchIndex(std::string_view text,
                                                                size_t start) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  // Passing start as an offset, not cutting the text, lets anchors and lookbehind see what
  // precedes it. A negative rc covers both no match and a matching error.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       0, md.get(), nullptr);
  if (rc < 0) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::vector<std::pair<size_t, size_t>> out(impl_->names.size(),
                                             {std::string_view::npos, std::string_view::npos});
  // rc counts the groups up to the highest that took part.
  for (size_t i = 0; i < out.size() && i < static_cast<size_t>(rc); i++)
    if (ov[2 * i] != PCRE2_UNSET) out[i] = {ov[2 * i], ov[2 * i + 1]};
  return out;
}

const std::vector<std::string>& Regex::SubexpNames() const { return impl_->names; }

bool Regex::MatchString(std::string_view text) const { return !FindSubmatchIndex(text).empty(); }

namespace {
// A group that took no part is stored as an empty string, just like one that matched nothing. The
// whole match and unnamed groups share one key, where the highest number wins.
GroupMap ToMap(const Regex& re, std::string_view text,
               const std::vector<std::pair<size_t, size_t>>& m) {
  GroupMap out;
  const auto& names = re.SubexpNames();
  for (size_t i = 0; i < m.size(); i++) {
    std::string v;
    if (m[i].first != std::string_view::npos)
      v = std::string(text.substr(m[i].first, m[i].second - m[i].first));
    out[names[i]] = std::move(v);
  }
  return out;
}
}  // namespace

GroupMap ReGroupsToMap(const Regex& re, std::string_view text) {
  auto m = re.FindSubmatchIndex(text);
  if (m.empty()) return {};
  return ToMap(re, text, m);
}

std::vector<GroupMap> ReGroupsToMapMultiple(const Regex& re, std::string_view text) {
  std::vector<GroupMap> out;
  size_t pos = 0;
  // No match can start at npos, so an empty match at the very beginning counts. For a* on baac the
  // loop accepts the empty match at 0 and aa at 1 to 3, rejects the empty one at 3 because aa
  // ended there, and accepts the one at 4.
  size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    auto m = re.FindSubmatchIndex(text, pos);
    if (m.empty()) break;
    bool accept = true;
    if (m[0].second == pos) {
      // An empty match right after the previous match does not count; the
      // search goes on one character further.
      if (m[0].first == prevEnd) accept = false;
      // Stepping by a whole character keeps the next offset off the middle of a UTF-8 sequence. At
      // the end of the text, adding 1 takes pos past the size and ends the loop.
      pos += pos < text.size() ? util::DecodeRune(text.substr(pos)).width : 1;
    } else {
      pos = m[0].second;
    }
    prevEnd = m[0].second;
    if (accept) out.push_back(ToMap(re, text, m));
  }
  return out;
}

}  // namespace orvo::common::helpers
