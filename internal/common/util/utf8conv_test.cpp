/*
 * Checks that ToUtf8 recognises the charset of Russian text, converts it to UTF-8 and reports the
 * charset it found. Encode makes the legacy input with iconv from the same UTF-8 sample that the
 * result is compared with.
 */
#include "internal/common/util/utf8conv.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include "internal/common/util/text.h"

namespace orvo::common::util {
namespace {

std::string Encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  // iconv needs its output space up front; four bytes for each input byte is ample for the
  // single-byte charsets used here, and the unused tail is cut off below.
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

const std::string kRussian =
    "Добрый день! Напоминаем, что завтра в десять часов утра состоится общее собрание "
    "сотрудников отдела продаж. Просим не опаздывать и взять с собой отчёты за квартал.";

TEST(ToUtf8, DetectsAndConverts) {
  for (const char* cs : {"WINDOWS-1251", "KOI8-R"}) {
    auto res = ToUtf8(Encode(kRussian, cs));
    ASSERT_FALSE(res.err) << cs << ": " << res.err.Text();
    // Only the spelling of the name is compared, not its case.
    EXPECT_EQ(ToLower(res.charset), ToLower(cs));
    EXPECT_EQ(res.text, kRussian) << cs;
  }
}

TEST(ToUtf8, UTF8LosesNulAndInvalidBytes) {
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty.
  auto res = ToUtf8(kRussian + std::string("\0", 1) + "\xff" + " конец");
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.charset, "UTF-8");
  EXPECT_EQ(res.text, kRussian + " конец");
}

TEST(ToUtf8, NothingToDetect) {
  auto res = ToUtf8("");
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.text, "");
  EXPECT_EQ(res.charset, "");
}

}  // namespace
}  // namespace orvo::common::util
