/*
 * Compares the table generated from the testdata folder with the files on disk, by sorted name and
 * by content.
 */
#include "internal/common/embed/embed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

ORVO_EMBEDDED_FS(embed_testdata)

namespace {
std::string ReadSource(const std::string& rel) {
  // Binary mode keeps line endings and other bytes unchanged.
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/internal/common/embed/testdata/" + rel,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(Embed, EveryFileByNameWithItsExactBytes) {
  const auto& fs = orvo::embedded::embed_testdata();
  std::vector<std::string_view> want = {"hello.txt", "sub/1_init up.sql", "sub/bin.dat",
                                        "sub/empty"};
  EXPECT_EQ(fs.Names(), want);
  for (auto name : want) {
    auto data = fs.Get(name);
    ASSERT_TRUE(data.has_value()) << name;
    EXPECT_EQ(std::string(*data), ReadSource(std::string(name))) << name;
  }
  // Sizes are checked apart from the contents, because ReadSource also returns an empty string
  // when a file cannot be opened.
  EXPECT_EQ(fs.Get("sub/bin.dat")->size(), 7u);
  EXPECT_EQ(fs.Get("sub/empty")->size(), 0u);
  EXPECT_FALSE(fs.Get("missing").has_value());
  // A folder or a shortened name sorts just before a real entry, so only the equality check in Get
  // rejects it.
  EXPECT_FALSE(fs.Get("sub").has_value());
  EXPECT_FALSE(fs.Get("hello.tx").has_value());
}
