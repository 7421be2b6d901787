// SEARCH, FETCH and STORE of the mailbox layer over the PostgreSQL mail
// storage: the character set of SEARCH criteria, the refusals of each.
#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::mbox {
namespace {

namespace trace = common::trace;
using Nums = std::vector<std::uint64_t>;

class MboxIterators : public testing::OpenMailbox {
 protected:
  void Append(const std::string& subject) {
    auto rw = common::helpers::NewBytesReaderWriter("From: a@example.org\r\nSubject: " + subject +
                                                    "\r\n\r\nbody\r\n");
    ASSERT_TRUE(m->Inbox->AddMsg(ctx, rw, std::chrono::system_clock::now()));
  }
  // The numbers a search yields, or the error that set it up.
  orvo::Result<Nums> Found(const std::string& charset, const std::string& query) {
    auto it = m->Search(ctx, charset, query, false);
    if (!it) return Fail(it.error());
    Nums out;
    orvo::Error failed;
    (*it)([&](std::vector<std::uint64_t> batch, orvo::Error err) {
      failed = err;
      out.insert(out.end(), batch.begin(), batch.end());
      return !err;
    });
    if (failed) return Fail(failed);
    return out;
  }
};

TEST_F(MboxIterators, SearchCriteriaInANamedCharset) {
  Append("=?utf-8?B?0J/RgNC40LLQtdGCLCDQvNC40YA=?=");  // "Привет, мир"
  Append("hello");
  ASSERT_TRUE(m->SelectFolder(ctx, "INBOX", false));
  const std::string cp1251 = "SUBJECT \xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in windows-1251
  struct Case {
    std::string charset, query;
    Nums found;
  } cases[] = {
      {"windows-1251", cp1251, {1}},
      // A label in any case with white space around it.
      {" \tWINDOWS-1251 ", cp1251, {1}},
      {"cp1251", cp1251, {1}},
      // No charset: the text as it is; the windows-1251 bytes are no word.
      {"", cp1251, {}},
      {"", "SUBJECT Привет", {1}},
      {"utf-8", "SUBJECT Привет", {1}},
      {"", "SUBJECT hello", {2}},
  };
  for (const auto& c : cases) {
    auto got = Found(c.charset, c.query);
    ASSERT_TRUE(got) << c.charset << ": " << got.error().Text();
    EXPECT_EQ(*got, c.found) << "charset \"" << c.charset << "\"";
  }
  // Names that are no encoding label: unknown, a registry name that is not
  // a label, a label without a conversion.
  for (std::string bad : {"bogus", "iso-ir-6", "replacement", "windows 1251"}) {
    auto got = m->Search(ctx, bad, "ALL", false);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(trace::Is(got.error(), ErrCharsetIsNil)) << bad << ": " << got.error().Text();
    EXPECT_EQ(trace::UnTrace(got.error()).Text(), "charset is nil");
  }
}

TEST_F(MboxIterators, RefusalsOfFetchSearchAndStore) {
  Append("one");
  // Nothing selected: a failure, not a crash.
  auto search = m->Search(ctx, "", "ALL", false);
  auto fetch = m->Fetch(ctx, "1", "(FLAGS)", false);
  auto store = m->Store(ctx, "1", "+", "\\Seen", false, false);
  for (const orvo::Error& e : {search.error(), fetch.error(), store.error()})
    EXPECT_TRUE(trace::Is(e, ErrNoFolderSelected)) << e.Text();

  ASSERT_TRUE(m->SelectFolder(ctx, "INBOX", false));
  // Every failure to start a FETCH is the syntax error.
  for (std::string items : {"(MODSEQ)", "BODY[HEADER.FIELDS]", "BODY[MIME]"}) {
    auto it = m->Fetch(ctx, "1", items, false);
    ASSERT_FALSE(it) << items;
    EXPECT_TRUE(trace::Is(it.error(), ErrImapSyntaxError)) << items << ": " << it.error().Text();
  }
  // Criteria the search cannot read come back as they are.
  auto bad = m->Search(ctx, "", "OR SEEN", false);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(trace::Is(bad.error(), ErrImapSyntaxError));

  auto stored = m->Store(ctx, "1", "+", "\\Flagged", true, false);
  ASSERT_TRUE(stored) << stored.error().Text();
  std::vector<std::string> res;
  (*stored)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
    EXPECT_FALSE(err) << err.Text();
    if (v) res.push_back(v->Res);
    return true;
  });
  EXPECT_EQ(res, std::vector<std::string>{"UID 1 FLAGS (\\Flagged)"});
  auto fetched = m->Fetch(ctx, "1", "(FLAGS)", false);
  ASSERT_TRUE(fetched);
  res.clear();
  (*fetched)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error err) {
    EXPECT_FALSE(err) << err.Text();
    if (v) res.push_back(v->Res);
    return true;
  });
  EXPECT_EQ(res, std::vector<std::string>{"FLAGS (\\Flagged)"});
}

}  // namespace
}  // namespace orvo::engines::mail::mbox
