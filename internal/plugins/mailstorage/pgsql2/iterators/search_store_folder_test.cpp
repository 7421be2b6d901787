// SEARCH and STORE as the folder object offers them.
#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/iterators/store_iter.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace trace = common::trace;

// Works on the folder object with the query, set and flag texts as a client would write them, so
// the parsing in front of the iterators is tested along with them.
class FolderSearchStore : public boxes::testing::FolderTest {
 protected:
  void Append(types::ImapFolder& f, const std::string& bytes) {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    std::ignore = rw->ReadAll();
    auto r =
        f.AddMsg(ctx, rw, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    // A failed assertion leaves only this helper; the test itself goes on.
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::vector<std::uint64_t> Search(types::ImapFolder& f, const std::string& q, bool uid) {
    auto it = f.GetSearchIter(ctx, q, uid);
    // ASSERT macros need a function that returns void, so a failure is recorded here and an empty
    // list is returned below.
    EXPECT_TRUE(it) << q << ": " << it.error().Text();
    std::vector<std::uint64_t> out;
    if (!it) return out;
    (*it)([&](std::vector<std::uint64_t> batch, orvo::Error err) {
      EXPECT_FALSE(err) << err.Text();
      out.insert(out.end(), batch.begin(), batch.end());
      return true;
    });
    return out;
  }
  std::vector<std::string> Store(types::ImapFolder& f, const std::string& set,
                                 const std::string& op, const std::string& flags) {
    auto it = f.GetStoreIter(ctx, set, op, flags, false, false);
    EXPECT_TRUE(it) << it.error().Text();
    std::vector<std::string> out;
    if (!it) return out;
    (*it)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
      EXPECT_FALSE(err) << err.Text();
      // StoreIterator passes a null value with an error, and a value with an empty text for a
      // message it left unchanged; the latter still adds an entry.
      if (v) out.push_back(v->Res);
      return true;
    });
    return out;
  }
};

// The steps build on each other: each search checks the flags that the STORE before it left.
TEST_F(FolderSearchStore, ThroughTheFolderObject) {
  const std::string user = "wire@example.org";
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  Append(*inbox, "From: a@example.org\r\nSubject: first\r\n\r\nbody\r\n");
  Append(*inbox, "From: a@example.org\r\nSubject: pushed\r\nX-TUID: Qw3+Er/9Ty0u\r\n\r\nbody\r\n");

  EXPECT_EQ(Search(*inbox, "HEADER X-TUID Qw3+Er/9Ty0u", true), std::vector<std::uint64_t>{2});
  EXPECT_EQ(Search(*inbox, "999 ALL", false), std::vector<std::uint64_t>{});
  // OR needs two keys and gets one, so the query is refused before there is an iterator.
  auto bad = inbox->GetSearchIter(ctx, "OR SEEN", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Text(), "invalid search query: OR SEEN");

  // The flags text is cut at single blanks; "" (from "()") clears.
  EXPECT_EQ(Store(*inbox, "1:2", "+", "\\Seen \\Flagged"),
            (std::vector<std::string>{"FLAGS (\\Flagged \\Seen)", "FLAGS (\\Flagged \\Seen)"}));
  EXPECT_EQ(Search(*inbox, "SEEN FLAGGED", false), (std::vector<std::uint64_t>{1, 2}));
  // An empty operation replaces the flags. Message 2 held two, so clearing them is a change and
  // brings a reply, and the UNSEEN search then finds it alone.
  EXPECT_EQ(Store(*inbox, "2", "", ""), std::vector<std::string>{"FLAGS ()"});
  EXPECT_EQ(Search(*inbox, "UNSEEN", false), std::vector<std::uint64_t>{2});

  // A folder opened read-only (EXAMINE) takes no STORE.
  ASSERT_FALSE(inbox->SetReadOnly(ctx, true));
  auto refused = inbox->GetStoreIter(ctx, "1", "+", "\\Deleted", false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(trace::Is(refused.error(), ErrReadOnlyFolder));
  // Searching still works on the read-only folder, and it shows that the refused STORE set no
  // flag.
  EXPECT_EQ(Search(*inbox, "DELETED", false), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
