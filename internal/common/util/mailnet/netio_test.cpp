#include "internal/common/util/mailnet/netio.h"

#include <gtest/gtest.h>

#include "internal/common/journal/journal.h"

namespace orvo::common::util::mailnet {
namespace {

// An output that keeps what reaches it, or fails with err.
class Sink : public rawmessage::Output {
 public:
  orvo::Error Write(std::string_view p) override {
    if (err) return err;
    got += p;
    return {};
  }
  std::string got;
  orvo::Error err;
};

TEST(AppendMsg, WritesThePieceAsItIsAndFlushes) {
  auto sink = std::make_shared<Sink>();
  helpers::BufWriter w(sink);
  AppendMsg(w, "* 1 FETCH (BODY[] {5}\r\n");
  EXPECT_EQ(sink->got, "* 1 FETCH (BODY[] {5}\r\n");
  AppendMsg(w, "hello");
  EXPECT_EQ(sink->got, "* 1 FETCH (BODY[] {5}\r\nhello");

  // Failures are only logged; a closed connection not even that.
  sink->err = ErrNetClosed;
  AppendMsg(w, "lost");
  sink->err = NewError("broken pipe");
  AppendMsg(w, "lost");
  EXPECT_EQ(sink->got, "* 1 FETCH (BODY[] {5}\r\nhello");
}

TEST(NullLogger, DiscardsEverything) {
  NullLogger() << "nothing " << 42 << std::endl;
  EXPECT_TRUE(NullLogger().good());
}

}  // namespace
}  // namespace orvo::common::util::mailnet
