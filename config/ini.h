// The INI file orvo.conf: the few settings a node needs before it can reach
// its settings database. Read once at start into Ini and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"

namespace orvo::config {

struct GlobalSection {
  std::string DataDir;
  bool EnableZarnDocs = false;
};
BOOST_DESCRIBE_STRUCT(GlobalSection, (), (DataDir, EnableZarnDocs))

struct LogSection {
  bool Debug = false;
  int64_t TargetType = 0;
  int64_t CrashReportsCount = 0;
};
BOOST_DESCRIBE_STRUCT(LogSection, (), (Debug, TargetType, CrashReportsCount))

struct WebSection {
  std::string AdminPassword;
  int64_t HttpPort = 0;
  int64_t HttpsPort = 0;
  int64_t CtlPort = 0;
  // The installation's token-sealing key: 64 hexadecimal digits (32 bytes),
  // the same on every node of a cluster.
  std::string SealingKey;
};
BOOST_DESCRIBE_STRUCT(WebSection, (), (AdminPassword, HttpPort, HttpsPort, CtlPort, SealingKey))

// One member per section: "global", "Log", "WEB".
struct IniStruct {
  GlobalSection Global;
  LogSection Log;
  WebSection WEB;
};

extern IniStruct Ini;

// What a missing file is created with.
std::string_view DefaultIniText();

// Finds orvo.conf (/etc first, then the home directory, where it is created
// with the default text when missing) and reads it.
Result<IniStruct> GetIni();

// The path GetIni reads: /etc/orvo.conf when it exists, else orvo.conf in the
// home directory, created there with the default text when missing.
Result<std::string> FindIniFile();

// The 32 bytes of a sealingKey value; an error unless it is exactly 64
// hexadecimal digits.
Result<std::string> SealingKeyBytes(std::string_view hex);

// Makes sure the INI file at path holds a sealing key: when ini has none, a
// new random key is written into the file's WEB section (the file keeps its
// mode) and into ini. True when a key was written.
Result<bool> EnsureSealingKey(const std::string& path, IniStruct& ini);

// Sections by exact name, each a map from lower-cased key to value.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
Result<IniSections> ParseIni(std::string_view text);

// Reads an INI text into the record: sections matched exactly, keys to field
// names without regard to case, unconvertible values left at zero, then the
// port and crash-report defaults.
Result<IniStruct> ReadIni(std::string_view text);

// Go's literal rules, which the file's values follow.
bool ParseGoBool(std::string_view s, bool& out);
bool ParseGoInt(std::string_view s, int64_t& out);
// The inside of a double-quoted Go string literal, escapes resolved.
bool UnquoteGoString(std::string_view s, std::string& out);

}  // namespace orvo::config
