/*
 * Pins the header edits down to the byte: inputs are literals with explicit CRLFs and results are
 * compared whole, so a change to a line that should stay would show. The last test covers values
 * with line breaks, first on SafeFieldValue itself and then through the three edits that write a
 * value. It reads those results back with GetKeyFromHeader, which would find a second field if the
 * value had opened one.
 */
#include "internal/common/mimemessage/header.h"

#include <gtest/gtest.h>

namespace orvo::common::mimemessage {
namespace {

using Values = std::vector<std::string>;

TEST(HeaderBytes, FindsTheEmptyLine) {
  std::string msg = "From: a@b\r\nTo: c@d\r\n\r\nbody\r\n";
  auto [hdr, end] = GetHeaderBytesAndEndPtr(msg);
  EXPECT_EQ(hdr, "From: a@b\r\nTo: c@d");
  // The position is that of the CRLF that ends the last field, not of the body, so the rest of the
  // message begins with both CRLFs.
  EXPECT_EQ(msg.substr(end), "\r\n\r\nbody\r\n");

  // A message that begins with the empty line, one that has none, and an empty one give the same
  // answer.
  for (std::string_view none : {"\r\n\r\nbody", "From: a@b\r\nno empty line", ""}) {
    auto [h, e] = GetHeaderBytesAndEndPtr(none);
    EXPECT_EQ(h, "") << none;
    EXPECT_EQ(e, 0u) << none;
  }
}

TEST(HeaderGet, FoldedValuesAndKeyMatching) {
  std::string hdr =
      "Subject: first part\r\n"
      "  second part  \t\r\n"
      "SUBJECT:   shouted  \r\n"
      "Subject : not a field of the key\r\n"
      "X-Subject: other\r\n"
      "\r\n"
      " continuation after an empty line";
  // The letter case of the key does not matter, but a blank before the colon or a longer name
  // prevents a match. The empty line closes the field before it, so the indented line after it
  // joins no value.
  EXPECT_EQ(GetKeyFromHeader(hdr, "subject"), (Values{"first part\n  second part", "shouted"}));
  EXPECT_EQ(GetKeyFromHeader(hdr, "Missing"), Values{});
}

TEST(HeaderDel, DropsFieldsWithTheirContinuations) {
  std::string hdr =
      "Received: from a\r\n"
      "\tby b\r\n"
      "From: x@y\r\n"
      "Received: from c\r\n"
      " by d\r\n"
      " with e\r\n"
      "Subject: s\r\n"
      " folded\r\n"
      "received: from f\r\n"
      "To: z@w";
  // " folded" stays because it follows a field that is kept; the continuations of the two folded
  // Received fields go with them.
  EXPECT_EQ(DelKeyFromHeader(hdr, "Received"),
            "From: x@y\r\n"
            "Subject: s\r\n"
            " folded\r\n"
            "To: z@w");
  // A trailing CRLF stays, and its absence too.
  EXPECT_EQ(DelKeyFromHeader("A: 1\r\nB: 2\r\n", "a"), "B: 2\r\n");
  // Removing the last field also removes the CRLF before it, since separators stand between lines.
  EXPECT_EQ(DelKeyFromHeader("A: 1\r\nB: 2", "b"), "A: 1");
}

TEST(HeaderReplace, OnlyTheCountedField) {
  std::string hdr = "From: one\r\n folded\r\nTo: t\r\nfrom: two";
  EXPECT_EQ(ReplaceKeyInHeader(hdr, "From", 1, "new"), "From: new\r\nTo: t\r\nfrom: two");
  // The new line spells the key as the caller passed it, so "from" becomes "From".
  EXPECT_EQ(ReplaceKeyInHeader(hdr, "From", 2, "new"),
            "From: one\r\n folded\r\nTo: t\r\nFrom: new");
  // Fields are counted from 1 and there are two here, so none of these indexes matches.
  for (int index : {0, -1, 3}) EXPECT_EQ(ReplaceKeyInHeader(hdr, "From", index, "new"), hdr);
  EXPECT_EQ(ReplaceKeyInHeader("From: a", "From", 2, "b"), "From: a");
}

TEST(HeaderMessageID, AddedOnlyWhenMissing) {
  EXPECT_EQ(AddMessageIDifNotExists("From: a\r\nMessage-Id: <x@y>", "q@h"),
            "From: a\r\nMessage-Id: <x@y>");
  // A field without a blank after the colon counts as present too.
  EXPECT_EQ(AddMessageIDifNotExists("From: a\r\nMESSAGE-ID:<x@y>", "q@h"),
            "From: a\r\nMESSAGE-ID:<x@y>");
  EXPECT_EQ(AddMessageIDifNotExists("From: a", "q@h"), "From: a\r\nMessage-ID: <q@h>");
  // A header passed with its final CRLF gets the field after an empty line.
  EXPECT_EQ(AddMessageIDifNotExists("From: a\r\n", "q@h"), "From: a\r\n\r\nMessage-ID: <q@h>");
}

TEST(HeaderPrepend, NewFirstField) {
  EXPECT_EQ(PrependHeaderByKey("From: a", "Delivered-To", "b@c"), "Delivered-To: b@c\r\nFrom: a");
}

// Values handed to the edits come from mail and from users; a line break in
// one must not open a field of its own.
TEST(HeaderInjection, LineBreaksInValuesBecomeFolds) {
  struct Case {
    std::string_view value, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nBcc: victim@x", "a\r\n Bcc: victim@x"},
      {"a\nBcc: victim@x", "a\r\n Bcc: victim@x"},
      {"a\rBcc: victim@x", "a\r\n Bcc: victim@x"},
      {"a\r\n\r\nbody", "a\r\n body"},
      {"a\r\n \r\n\tb", "a\r\n\tb"},
      {"already\r\n folded", "already\r\n folded"},
      {"trailing\r\n", "trailing"},
      {"\nleading", "\r\n leading"},
  };
  // A lone CR or LF counts as a break like CRLF. Several breaks in a row must shrink to one fold,
  // as an empty line between them would end the header.
  for (auto& c : cases) EXPECT_EQ(SafeFieldValue(c.value), c.want) << c.value;

  std::string hdr = "Subject: s\r\nTo: t";
  auto replaced = ReplaceKeyInHeader(hdr, "Subject", 1, "[tag] s\r\nBcc: victim@x");
  // The text is still there, but on an indented line, which reads as part of the field above it.
  EXPECT_EQ(GetKeyFromHeader(replaced, "Bcc"), Values{});
  EXPECT_EQ(GetKeyFromHeader(replaced, "Subject"), Values{"[tag] s\n Bcc: victim@x"});
  auto prepended = PrependHeaderByKey(hdr, "X-Tag", "v\nBcc: victim@x");
  EXPECT_EQ(GetKeyFromHeader(prepended, "Bcc"), Values{});
  // The field becomes "Message-ID: <id@h>\r\n Bcc: victim@x>": the closing bracket comes after the
  // whole value.
  auto withID = AddMessageIDifNotExists(hdr, "id@h>\r\nBcc: victim@x");
  EXPECT_EQ(GetKeyFromHeader(withID, "Bcc"), Values{});
}

}  // namespace
}  // namespace orvo::common::mimemessage
