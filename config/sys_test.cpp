/*
 * Runs loadSys and SaveSysCfg against real files in a fresh temporary directory and checks both
 * the file's text and the record in Cfg. Ini.Global.DataDir and Cfg are process-wide, so the
 * fixture resets both before each test. A test usually writes a cfg.gob, loads it, then looks at
 * Cfg, at the file read back, or at the error. An orvo::Error converts to true on failure, hence
 * ASSERT_FALSE around calls that must succeed.
 */
#include "config/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "config/ini.h"
#include "internal/common/trace/trace.h"

namespace config = orvo::config;
namespace trace = orvo::common::trace;
namespace fs = std::filesystem;

namespace {

class SysCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-syscfg-XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array; dir_ keeps its
    // own copy after tmpl goes out of scope.
    dir_ = mkdtemp(tmpl);
    config::Ini.Global.DataDir = dir_;
    config::Cfg.Set({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read() {
    std::ifstream in(dir_ + "/cfg.gob");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next load.
  void Write(const std::string& text) { std::ofstream(dir_ + "/cfg.gob") << text; }

  std::string dir_;
};

}  // namespace

TEST_F(SysCfg, FirstStartCreatesTheFileAndKeepsTheNodeID) {
  ASSERT_FALSE(config::loadSys());
  std::string text = Read();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\n\t\"Version\": \"\",\n\t\"NodeID\": \"([0-9a-f]{32})\",\n\t\"SettingsDB\": "
                 "null\n\\}")))
      << text;
  std::string id = m[1];
  EXPECT_EQ(id, config::Cfg.Get().NodeID);
  // Two digits per byte: the version is the high half of byte 6, digit 12, and the variant the
  // high half of byte 8, digit 16, whose bits 10xx give 8, 9, a or b.
  EXPECT_EQ(id[12], '4');  // version 4
  EXPECT_TRUE(std::string("89ab").find(id[16]) != std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/cfg.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With Cfg emptied, the identifier can only come back from the file.
  config::Cfg.Set({});
  ASSERT_FALSE(config::loadSys());
  EXPECT_EQ(config::Cfg.Get().NodeID, id);
  EXPECT_EQ(Read(), text);
  // A single entry shows that no temporary file is left beside cfg.gob.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SysCfg, AnEmptiedNodeIDIsMadeAgain) {
  Write("{\"Version\": \"v1\", \"NodeID\": \"\", \"SettingsDB\": null}");
  ASSERT_FALSE(config::loadSys());
  EXPECT_EQ(config::Cfg.Get().NodeID.size(), 32u);
  EXPECT_NE(Read().find(config::Cfg.Get().NodeID), std::string::npos);
  EXPECT_EQ(config::Cfg.Get().Version, "v1");
}

TEST_F(SysCfg, SettingsDBRecordRoundTripsToTheNanosecond) {
  Write(
      "{\"NodeID\": \"0123456789abcdef0123456789abcdef\", \"SettingsDB\": {\"PluginName\": "
      "\"pgsqlSettingsDB\", \"Timestamp\": \"2024-05-06T07:08:09.123456789+03:00\", "
      "\"Params\": {\"Port\": \"5432\", \"Host\": \"db\"}}}");
  // Identifier and time stamp are both present, so this load writes nothing; the file changes only
  // at the explicit save below.
  ASSERT_FALSE(config::loadSys());
  ASSERT_TRUE(config::Cfg.Get().SettingsDB);
  auto stamp = config::Cfg.Get().SettingsDB->Timestamp;
  EXPECT_EQ(stamp.time_since_epoch().count() % 1000000000, 123456789);
  ASSERT_FALSE(config::SaveSysCfg());
  std::string text = Read();
  // Map keys in order, the same instant written in UTC.
  EXPECT_NE(text.find("\t\t\"Timestamp\": \"2024-05-06T04:08:09.123456789Z\""), std::string::npos)
      << text;
  EXPECT_LT(text.find("\"Host\""), text.find("\"Port\""));

  config::Cfg.Set({});
  ASSERT_FALSE(config::loadSys());
  ASSERT_TRUE(config::Cfg.Get().SettingsDB);
  EXPECT_EQ(config::Cfg.Get().SettingsDB->Timestamp, stamp);
  EXPECT_EQ(config::Cfg.Get().SettingsDB->Params.at("Host"), "db");
}

TEST_F(SysCfg, AnUndatedRecordGetsTheCurrentTime) {
  Write(
      "{\"NodeID\": \"0123456789abcdef0123456789abcdef\", \"SettingsDB\": {\"PluginName\": "
      "\"pgsqlSettingsDB\", \"Params\": {}}}");
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(config::loadSys());
  ASSERT_TRUE(config::Cfg.Get().SettingsDB);
  EXPECT_GE(config::Cfg.Get().SettingsDB->Timestamp, before);
  EXPECT_EQ(Read().find("0001-01-01"), std::string::npos);
  EXPECT_NE(Read().find("\"Timestamp\""), std::string::npos);
}

TEST_F(SysCfg, BrokenFilesFailTheLoad) {
  // The first three end too early, the fourth is valid JSON with a number where NodeID needs a
  // string, and the last is not JSON.
  for (std::string bad : {"", "   ", "{", "{\"NodeID\": 5}", "nope"}) {
    Write(bad);
    EXPECT_TRUE(config::loadSys()) << "'" << bad << "'";
  }
  // Only the first value counts.
  Write("{\"NodeID\": \"0123456789abcdef0123456789abcdef\"} trailing");
  EXPECT_FALSE(config::loadSys());
}

TEST_F(SysCfg, ADirectoryInPlaceOfTheFile) {
  fs::create_directory(dir_ + "/cfg.gob");
  auto err = config::SaveSysCfg();
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(), dir_ + "/cfg.gob is a directory");
  // stat succeeds on a directory, so loadSys skips creating the file and fails at reading it.
  EXPECT_TRUE(config::loadSys());
}

TEST_F(SysCfg, AFailedSaveKeepsThePreviousFile) {
  ASSERT_FALSE(config::loadSys());
  std::string before = Read();
  // A directory where the temporary file goes makes the save fail midway.
  fs::create_directory(dir_ + "/cfg.gob.tmp." + std::to_string(getpid()));
  // This changes memory only; the file still holds the old Version.
  config::Cfg.Write([](config::systemConfig& c) { c.Version = "changed"; });
  EXPECT_TRUE(config::SaveSysCfg());
  EXPECT_EQ(Read(), before);
}

TEST_F(SysCfg, MaxConnOfTheSettingsDatabaseIsCapped) {
  // The limit itself, 200, passes. The twenty nines overflow a 64-bit integer and count as above
  // the limit, while "x" is no number and is left to the plugin.
  struct Case {
    std::string maxConn;
    bool ok;
  } cases[] = {{"40", true},
               {"200", true},
               {"201", false},
               {"100000", false},
               {"99999999999999999999", false},
               {"x", true}};
  for (const auto& c : cases) {
    Write(
        "{\"NodeID\": \"0123456789abcdef0123456789abcdef\", \"SettingsDB\": {\"PluginName\": "
        "\"pgsqlSettingsDB\", \"Timestamp\": \"2024-05-06T07:08:09Z\", \"Params\": {\"MaxConn\": "
        "\"" +
        c.maxConn + "\"}}}");
    auto err = config::loadSys();
    EXPECT_EQ(!err, c.ok) << c.maxConn;
    if (err) {
      EXPECT_EQ(trace::UnTrace(err).Text(),
                dir_ + "/cfg.gob: MaxConn " + c.maxConn +
                    " of the settings database is above the limit of 200");
    }
  }
}
