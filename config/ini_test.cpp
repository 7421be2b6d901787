/*
 * Checks the INI reader mostly through ReadIni, feeding it small texts and comparing the record or
 * the error that comes back. Doc wraps a few lines into a text with the three required sections,
 * so a case fails or passes for its own line and not for a missing header. The sealing key tests
 * go through EnsureSealingKey, one of them with a real file in a temporary directory that it
 * rewrites and reads again.
 */
#include "config/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/common/trace/trace.h"

namespace config = orvo::config;
namespace trace = orvo::common::trace;

namespace {

// WEB comes last, so text appended to the result belongs to that section. An empty argument just
// leaves a blank line, which the parser skips.
std::string Doc(std::string global, std::string log, std::string web) {
  return "[global]\n" + global + "\n[Log]\n" + log + "\n[WEB]\n" + web + "\n";
}

}  // namespace

TEST(Ini, DefaultTextIsTheDocumentedFile) {
  std::string_view text = config::DefaultIniText();
  // Size and text hold for the built-in administrator password; a build that defines another one
  // changes both.
  EXPECT_EQ(text.size(), 155u);
  EXPECT_EQ(text,
            "[global]\ndataDir = /opt/orvo/data\n\n[Log]\ndebug = false\ncrashReportsCount = "
            "10\n\n[WEB]\nadminPassword = qwzfe\nhttpPort = 8888\nhttpsPort = 9999\nctlPort = "
            "8899\n");
  auto ini = config::ReadIni(text);
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->Global.DataDir, "/opt/orvo/data");
  EXPECT_FALSE(ini->Global.EnableZarnDocs);
  EXPECT_FALSE(ini->Log.Debug);
  // The default text has no targetType line, so this is the zero the record starts with.
  EXPECT_EQ(ini->Log.TargetType, 0);
  EXPECT_EQ(ini->Log.CrashReportsCount, 10);
  EXPECT_EQ(ini->WEB.AdminPassword, "qwzfe");
  EXPECT_EQ(ini->WEB.HttpPort, 8888);
  EXPECT_EQ(ini->WEB.HttpsPort, 9999);
  EXPECT_EQ(ini->WEB.CtlPort, 8899);
}

// Section names are compared exactly, so [web] and [Global] do not count. The sections are looked
// up in the order global, Log, WEB, and the first one missing is named: an empty text reports
// global.
TEST(Ini, MissingSectionsAreNamedInTheError) {
  struct Case {
    std::string text;
    std::string section;
  } cases[] = {
      {"[Log]\n[WEB]\n", "global"},           {"[global]\n[WEB]\n", "Log"},
      {"[global]\n[Log]\n", "WEB"},           {"[global]\n[Log]\n[web]\nhttpPort = 1\n", "WEB"},
      {"[Global]\n[Log]\n[WEB]\n", "global"}, {"", "global"},
  };
  for (const auto& c : cases) {
    auto ini = config::ReadIni(c.text);
    ASSERT_FALSE(ini) << c.text;
    EXPECT_TRUE(trace::IsTracedError(ini.error()));
    EXPECT_EQ(trace::UnTrace(ini.error()).Text(), "Invalid INI section (" + c.section + ")")
        << c.text;
  }
}

// Goes through the int64_t branch of FillSection, where a refused literal shows as 0. A leading 0
// means octal, so 010 is 8 and 08 is refused; 0x has no digits after its prefix. The values around
// 2^63 show that the negative range reaches one further than the positive, and the last case that
// a repeated key takes its later value.
TEST(Ini, IntegersFollowGoLiteralRules) {
  struct Case {
    std::string log;
    int64_t targetType;
  } cases[] = {
      {"TARGETTYPE = 3", 3},
      {"targettype = 0x50", 80},
      {"TargetType = abc", 0},
      {"targetType = 010", 8},
      {"targetType = 0b101", 5},
      {"targetType = 0o17", 15},
      {"targetType = 1_000", 1000},
      {"targetType = 1__0", 0},
      {"targetType = _1", 0},
      {"targetType = 0x_1F", 31},
      {"targetType = -5", -5},
      {"targetType = +7", 7},
      {"targetType = 0x", 0},
      {"targetType = 08", 0},
      {"targetType = \"81\"", 81},
      {"targetType = 9223372036854775807", INT64_MAX},
      {"targetType = 9223372036854775808", 0},
      {"targetType = -9223372036854775808", INT64_MIN},
      {"targetType = 1\ntargetType = 2", 2},
  };
  for (const auto& c : cases) {
    auto ini = config::ReadIni(Doc("", c.log, ""));
    ASSERT_TRUE(ini) << c.log;
    EXPECT_EQ(ini->Log.TargetType, c.targetType) << c.log;
  }
}

// A port that is 0 or unreadable gets its default, while a readable number outside 1 to 65535
// fails the whole read. That is why "abc" gives 8888 but -5 is an error.
TEST(Ini, PortsAreDefaultedOrRefused) {
  struct Case {
    std::string web;
    int64_t httpPort;   // the value read, when the file is accepted
    std::string error;  // else the error
  } cases[] = {
      {"HTTPPORT = 0", 8888, ""},
      {"httpport = 0x50", 80, ""},
      {"HttpPort = abc", 8888, ""},
      {"httpPort = 65535", 65535, ""},
      {"httpPort = 65536", 0, "INI key httpPort = 65536 is not a port (1 to 65535)"},
      {"httpPort = -5", 0, "INI key httpPort = -5 is not a port (1 to 65535)"},
      {"httpsPort = 70000", 0, "INI key httpsPort = 70000 is not a port (1 to 65535)"},
      {"ctlPort = 125335", 0, "INI key ctlPort = 125335 is not a port (1 to 65535)"},
      {"ctlPort = -1", 0, "INI key ctlPort = -1 is not a port (1 to 65535)"},
  };
  for (const auto& c : cases) {
    auto ini = config::ReadIni(Doc("", "", c.web));
    // An empty error marks a case that must be accepted. The httpPort of a refused case is never
    // compared.
    if (c.error.empty()) {
      ASSERT_TRUE(ini) << c.web << ": " << ini.error().Text();
      EXPECT_EQ(ini->WEB.HttpPort, c.httpPort) << c.web;
    } else {
      ASSERT_FALSE(ini) << c.web;
      EXPECT_EQ(trace::UnTrace(ini.error()).Text(), c.error);
    }
  }
}

// Only the listed spellings mean true: "tRUE" has the right letters in the wrong case. A value
// outside both lists, such as "yes" or an empty one, fails to parse and ends up false like "0".
TEST(Ini, BooleansFollowTheStrictList) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"1", true},     {"t", true},    {"T", true},    {"TRUE", true},
               {"true", true},  {"True", true}, {"yes", false}, {"on", false},
               {"tRUE", false}, {"0", false},   {"", false}};
  for (const auto& c : cases) {
    auto ini = config::ReadIni(Doc("", "debug = " + c.value, ""));
    ASSERT_TRUE(ini) << c.value;
    EXPECT_EQ(ini->Log.Debug, c.want) << c.value;
  }
}

// The text is trimmed of white space, then of quotes, then unescaped. A ; or # after the value is
// part of it, as only whole lines can be comments. A faulty escape or an inner double quote
// empties the whole value instead of failing the read, while a stray byte such as \xff becomes
// U+FFFD.
TEST(Ini, TextValues) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"dataDir = '/srv/mail data'", "/srv/mail data"},
      {"dataDir = \"/srv/mail\"", "/srv/mail"},
      {"dataDir = /srv/x ; not a comment", "/srv/x ; not a comment"},
      {"dataDir = /srv/x # nor this", "/srv/x # nor this"},
      {"dataDir = a\\tb", "a\tb"},
      {"dataDir = a\\\\b", "a\\b"},
      {"dataDir = a\\x41\\101\\u00e9", "aAA\xc3\xa9"},
      {"dataDir = a\"b", ""},
      {"dataDir = a\\qb", ""},
      {"dataDir = a\\'b", ""},
      {"dataDir = ends\\", ""},
      {"dataDir = \\ud800", ""},
      {"dataDir = \xd0\xbf\xd1\x83\xd1\x82\xd1\x8c", "\xd0\xbf\xd1\x83\xd1\x82\xd1\x8c"},
      {"dataDir = a\xff", "a\xef\xbf\xbd"},
      {"dataDir = a = b", "a = b"},
      {"DATADIR=x", "x"},
      // Unicode white space is trimmed like ASCII blanks.
      {"\xc2\xa0"
       "dataDir\xe2\x80\x83= \xc2\xa0/srv/x\xe3\x80\x80",
       "/srv/x"},
  };
  for (const auto& c : cases) {
    auto ini = config::ReadIni(Doc(c.line, "", ""));
    ASSERT_TRUE(ini) << c.line;
    EXPECT_EQ(ini->Global.DataDir, c.want) << c.line;
  }
}

TEST(Ini, LayoutOfTheFile) {
  // Comments, blank lines, unknown keys and sections, keys before any section,
  // and a repeated header that continues its section.
  std::string text =
      "stray = 1\n"
      "; comment\n"
      "# comment\n"
      "  [global]  \n"
      "  dataDir =   /d  \n"
      "unknown = 5\n"
      "[Other]\n"
      "httpPort = 1\n"
      "[Log]\r\n"
      "targetType = 1\r\n"
      "[WEB]\n"
      "[global]\n"
      "enableZarnDocs = true\n";
  auto ini = config::ReadIni(text);
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->Global.DataDir, "/d");
  EXPECT_TRUE(ini->Global.EnableZarnDocs);
  // The \r of a CRLF line end is trimmed as white space; left in place it would make the number
  // unreadable and this value 0.
  EXPECT_EQ(ini->Log.TargetType, 1);
  // The httpPort = 1 above stands under [Other], so WEB has no port of its own and gets the
  // default.
  EXPECT_EQ(ini->WEB.HttpPort, 8888);
  EXPECT_EQ(ini->Log.CrashReportsCount, 10);
}

// The bad lines are a header without its bracket, a line without '=', an empty key and a line over
// the length limit. Unlike an unreadable value, each fails the whole text.
TEST(Ini, MalformedLinesFailTheRead) {
  for (const std::string& bad :
       std::vector<std::string>{"[global\n", "[global]\nnovalue\n", "[global]\n= x\n",
                                "[global]\n" + std::string(64 * 1024, 'k') + " = 1\n"}) {
    auto ini = config::ReadIni(bad + "[Log]\n[WEB]\n");
    EXPECT_FALSE(ini) << bad.substr(0, 40);
  }
  // One byte under the limit is still a line.
  std::string longest = "[global]\nk = " + std::string(64 * 1024 - 1 - 4, 'v') + "\n[Log]\n[WEB]\n";
  // "k = " takes 4 bytes and the value 65531, which makes 65535, exactly the longest line ParseIni
  // accepts.
  EXPECT_TRUE(config::ReadIni(longest));
}

// Follows one file through its life: no key, a key written, the key found again. The text ends
// with a comment line to show that the rewrite keeps what it does not understand.
TEST(Ini, ASealingKeyIsWrittenIntoTheWebSectionOnceAndKept) {
  char dir[] = "/tmp/orvo-ini-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/orvo.conf";
  std::string text = Doc("dataDir = /x", "debug = false", "adminPassword = p\nhttpPort = 8888") +
                     "; a comment the owner wrote\n";
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // The mode fopen gives depends on the umask, so it is set here to a known value for the
  // comparison after the rewrite.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  auto ini = config::ReadIni(text);
  ASSERT_TRUE(ini);
  EXPECT_TRUE(ini->WEB.SealingKey.empty());
  // The result answers two questions: by itself whether the call succeeded, dereferenced whether a
  // key was written.
  auto wrote = config::EnsureSealingKey(path, *ini);
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_TRUE(*wrote);
  ASSERT_EQ(ini->WEB.SealingKey.size(), 64u);
  auto key = config::SealingKeyBytes(ini->WEB.SealingKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);

  std::string after;
  {
    FILE* f = fopen(path.c_str(), "r");
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    after.assign(buf, n);
  }
  // The key must stand directly below the header, in the same digits that were put into the
  // record.
  std::string line = "[WEB]\nsealingKey = " + ini->WEB.SealingKey + "\n";
  EXPECT_NE(after.find(line), std::string::npos) << after;
  EXPECT_NE(after.find("; a comment the owner wrote"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read again, the key is the file's and nothing is written.
  auto again = config::ReadIni(after);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->WEB.SealingKey, ini->WEB.SealingKey);
  // The record now comes from the rewritten file, so its key is only validated: success, but
  // nothing written.
  auto second = config::EnsureSealingKey(path, *again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Two fresh installations get different keys.
  auto other = config::ReadIni(text);
  {
    // Opening with "w" empties the file, so the first key is gone from it, just as other was read
    // from the text without one.
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  ASSERT_TRUE(config::EnsureSealingKey(path, *other));
  EXPECT_NE(other->WEB.SealingKey, ini->WEB.SealingKey);
  std::remove(path.c_str());
  // rmdir removes only an empty directory, so the file has to go first.
  rmdir(dir);
}

// The keys are too short, of the right length but not hexadecimal, and too long.
TEST(Ini, AMalformedSealingKeyFailsTheStart) {
  for (std::string bad : {std::string("abc"), std::string(64, 'g'), std::string(66, 'a')}) {
    auto ini = config::ReadIni(Doc("", "", "sealingKey = " + bad));
    // ReadIni takes the value as plain text; its form is checked only by EnsureSealingKey, which
    // does so before it uses the path. No file is needed here.
    ASSERT_TRUE(ini);
    auto r = config::EnsureSealingKey("/nonexistent/orvo.conf", *ini);
    EXPECT_FALSE(r) << bad;
  }
}
