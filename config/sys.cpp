#include "config/sys.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "config/files.h"
#include "config/ini.h"
#include "config/oserror.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"

namespace orvo::config {

namespace trace = orvo::common::trace;
namespace jsoncodec = orvo::common::jsoncodec;

common::Guarded<systemConfig> Cfg;

namespace {

// Serialises saves from the main loop and from the web handlers.
std::mutex cfgWrLock;

// The file holds a node identifier and one connection record.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// More connections than this to the settings database starve the server of
// PostgreSQL's own limit (100 by default) and help nothing.
constexpr std::int64_t kMaxSettingsConns = 200;

// A MaxConn the settings database must not be opened with.
orvo::Error CheckMaxConn(const SettingsDB& db, const std::string& path) {
  auto it = db.Params.find("MaxConn");
  if (it == db.Params.end()) return {};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  // Whether the text is a number at all is the plugin's to judge.
  if (ec == std::errc::invalid_argument || end != it->second.data() + it->second.size()) return {};
  if (ec == std::errc::result_out_of_range || n > kMaxSettingsConns)
    return trace::Errorf("{}: MaxConn {} of the settings database is above the limit of {}", path,
                         it->second, kMaxSettingsConns);
  return {};
}

// Reads the first JSON value of the text, as a stream decoder would.
Result<boost::json::value> FirstValue(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || text.find_first_not_of(" \t\r\n") == text.npos)
      return Fail(orvo::NewError("unexpected end of JSON input"));
    return Fail(orvo::NewError(ec.message()));
  }
  return p.release();
}

}  // namespace

std::string SysCfgPath() {
  const std::string& dir = Ini.Global.DataDir;
  if (dir.empty()) return "cfg.gob";
  return dir.back() == '/' ? dir + "cfg.gob" : dir + "/cfg.gob";
}

std::string NewNodeID() {
  uuid_t u;
  uuid_generate_random(u);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : u) {
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

orvo::Error SaveSysCfg() {
  std::lock_guard lk(cfgWrLock);
  std::string path = SysCfgPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return trace::Errorf("{} is a directory", path);

  auto text = Cfg.Read([](const systemConfig& c) { return jsoncodec::MarshalIndent(c, "", "\t"); });
  if (!text) return trace::Trace(text.error());

  if (auto err = WriteFileAtomic(path, *text, 0600)) return trace::Trace(err);
  return {};
}

orvo::Error loadSys() {
  std::string path = SysCfgPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return trace::Trace(OsError("stat", path, errno));
    Cfg.Write([](systemConfig& c) { c = systemConfig{}; });
    if (auto err = SaveSysCfg()) return trace::Trace(err);
  }

  auto text = ReadRegularFile(path, kMaxFileSize);
  if (!text) return trace::Trace(text.error());
  auto doc = FirstValue(*text);
  if (!doc) return trace::Trace(doc.error());
  systemConfig fresh;
  if (auto err = jsoncodec::FromValue(*doc, fresh)) return trace::Trace(err);
  if (fresh.SettingsDB)
    if (auto err = CheckMaxConn(*fresh.SettingsDB, path)) return err;

  bool needID = fresh.NodeID.empty();
  if (needID) fresh.NodeID = NewNodeID();
  bool needStamp =
      fresh.SettingsDB && fresh.SettingsDB->Timestamp == decltype(fresh.SettingsDB->Timestamp){};
  if (needStamp) fresh.SettingsDB->Timestamp = std::chrono::system_clock::now();
  Cfg.Write([&](systemConfig& c) { c = std::move(fresh); });
  if (needID || needStamp)
    if (auto err = SaveSysCfg()) return trace::Trace(err);
  return {};
}

}  // namespace orvo::config
