/*
 * Pins the JSON form of ConnParams: the key names and their order, zero values written out, and
 * decoding over a record already filled.
 */
#include "internal/plugins/smtpqueue/settings.h"

#include <gtest/gtest.h>

namespace jc = orvo::common::jsoncodec;
using orvo::plugins::smtpqueue::ConnParams;

namespace {

TEST(SmtpQueueSettings, KeysAndDefaultsKept) {
  ConnParams p;
  p.PluginName = "pgsqlSmtpQueue";
  p.MaxConn = 5;
  p.MaxQueueItems = 20;
  EXPECT_EQ(jc::Marshal(p).value(),
            R"({"PluginName":"pgsqlSmtpQueue","Host":"","Port":0,"Db":"","User":"","Pass":"",)"
            R"("MaxConn":5,"MaxQueueItems":20})");
  // p still holds the values set above; keys absent from this JSON leave their fields alone, so
  // MaxQueueItems stays 20.
  ASSERT_FALSE(jc::Unmarshal(R"({"PluginName":"pgsqlSmtpQueue","Host":"q","Port":6432})", p));
  EXPECT_EQ(p.Host, "q");
  EXPECT_EQ(p.Port, 6432);
  EXPECT_EQ(p.MaxQueueItems, 20);
  EXPECT_EQ(p.GetPluginName(), "pgsqlSmtpQueue");
}

}  // namespace
