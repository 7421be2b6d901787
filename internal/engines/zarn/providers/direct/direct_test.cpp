/*
 * Checks the parts of the direct provider that work without a mailbox or a settings database:
 * address entries, the order of form validation, the desktop operations and login. The first two
 * run through tables of cases; the others call a fresh provider directly.
 */
#include "internal/engines/zarn/providers/direct/direct.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::zarn::providers::direct {
namespace {

namespace trace = common::trace;

// The entries of the send form go into the header as they are: only one
// address, nothing that ends or folds the line.
TEST(CheckAddressEntry, OneAddressOnly) {
  struct Case {
    std::string entry;
    bool ok;
  };
  // The explicit length 17 covers 15 address characters, the zero byte and the "x"; without it the
  // string would end at the zero byte and look valid.
  const Case cases[] = {
      {"ann@example.org", true},
      {"Ann Smith <ann@example.org>", true},
      {"\"Smith, Ann\" <ann@example.org>", true},
      {"=?utf-8?b?0JDQvdC90LA=?= <ann@example.org>", true},
      {"ann@example.org\r\nBcc: spy@evil.example", false},
      {"ann@example.org\nBcc: spy@evil.example", false},
      {"ann@example.org\rX: y", false},
      {"ann@example.org\t", false},
      {std::string("ann@example.org\0x", 17), false},
      {"ann@example.org, bob@example.org", false},
      {"not an address", false},
      {"Ann Smith", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto err = CheckAddressEntry("to", c.entry);
    // An error converts to true, hence the negation; the entry is printed on a mismatch to show
    // which case failed.
    EXPECT_EQ(!err, c.ok) << c.entry;
    if (err) {
      EXPECT_NE(err.Text().find("invalid to address"), std::string::npos) << err.Text();
    }
  }
}

TEST(MailboxNewMail, ValidateInOrder) {
  struct Case {
    MailboxNewMail m;
    const orvo::Error* want;
  };
  // Several fields are missing at once in the early cases, which fixes the order sender,
  // recipients, subject. The last case shows that an empty body is accepted.
  const Case cases[] = {
      {{"", {}, {}, "", "", "", ""}, &ErrFromRequired},
      {{"", {"a@b.c"}, {}, "s", "", "", ""}, &ErrFromRequired},
      {{"me@b.c", {}, {}, "", "", "", ""}, &ErrToRequired},
      {{"me@b.c", {"a@b.c"}, {}, "", "", "", ""}, &ErrSubjectRequired},
      {{"me@b.c", {"a@b.c"}, {}, "s", "", "", ""}, nullptr},
  };
  for (const auto& c : cases) {
    auto err = c.m.Validate();
    if (!c.want) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_TRUE(trace::Is(err, *c.want)) << (err ? err.Text() : "no error");
  }
}

TEST(DirectProvider, DesktopOperationsAreEmpty) {
  Provider p;
  EXPECT_EQ(p.GetType(), "direct");
  auto ds = p.GetDesktopSettings();
  ASSERT_TRUE(ds);
  // Tests the inner optional: the call succeeded but holds no value.
  EXPECT_FALSE(*ds);
  auto secret = p.GetSecretAuthData();
  ASSERT_TRUE(secret);
  EXPECT_FALSE(*secret);
  EXPECT_FALSE(p.SetDesktopSettings({"https://x"}));
  EXPECT_FALSE(p.CheckRemoteConnection(common::Context::Background(), "https://x"));
}

// Without a settings database there are no sessions to make or end.
TEST(DirectProvider, LoginWithoutSettingsDatabase) {
  Provider p;
  auto s = p.Login(common::Context::Background(), "joe@example.org", "secret", "127.0.0.1", "fp");
  ASSERT_FALSE(s);
  EXPECT_TRUE(trace::Is(s.error(), ErrSettingsIsNil));
  // Logout succeeds where Login fails.
  EXPECT_FALSE(p.Logout(common::Context::Background(), "token"));
}

}  // namespace
}  // namespace orvo::engines::zarn::providers::direct
