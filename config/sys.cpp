#include "config/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <cstring>

#include "config/ini.h"
#include "config/oserror.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"

namespace orvo::config {

namespace trace = orvo::common::trace;
namespace jsoncodec = orvo::common::jsoncodec;

systemConfig Cfg;
std::shared_mutex CfgMx;

namespace {

// Serialises saves from the main loop and from the web handlers.
std::mutex cfgWrLock;

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(trace::Trace(OsError("open", path, errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(trace::Trace(OsError("read", path, err)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(size_t(n));
  }
  return 0;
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

  Result<std::string> text;
  {
    std::shared_lock rl(CfgMx);
    text = jsoncodec::MarshalIndent(Cfg, "", "\t");
  }
  if (!text) return trace::Trace(text.error());

  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return trace::Trace(OsError("open", tmp, errno));
  orvo::Error err;
  if (::fchmod(fd, 0600) != 0) err = trace::Trace(OsError("chmod", tmp, errno));
  if (!err)
    if (int werr = WriteAll(fd, *text)) err = trace::Trace(OsError("write", tmp, werr));
  if (!err && ::fsync(fd) != 0) err = trace::Trace(OsError("sync", tmp, errno));
  if (::close(fd) != 0 && !err) err = trace::Trace(OsError("close", tmp, errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = trace::Trace(OsError("rename", tmp, errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

orvo::Error loadSys() {
  std::string path = SysCfgPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return trace::Trace(OsError("stat", path, errno));
    {
      std::unique_lock wl(CfgMx);
      Cfg = systemConfig{};
    }
    if (auto err = SaveSysCfg()) return trace::Trace(err);
  }

  auto text = ReadAll(path);
  if (!text) return trace::Trace(text.error());
  auto doc = FirstValue(*text);
  if (!doc) return trace::Trace(doc.error());
  systemConfig fresh;
  if (auto err = jsoncodec::FromValue(*doc, fresh)) return trace::Trace(err);

  bool needID = fresh.NodeID.empty();
  if (needID) fresh.NodeID = NewNodeID();
  bool needStamp =
      fresh.SettingsDB && fresh.SettingsDB->Timestamp == decltype(fresh.SettingsDB->Timestamp){};
  if (needStamp) fresh.SettingsDB->Timestamp = std::chrono::system_clock::now();
  {
    std::unique_lock wl(CfgMx);
    Cfg = std::move(fresh);
  }
  if (needID || needStamp)
    if (auto err = SaveSysCfg()) return trace::Trace(err);
  return {};
}

}  // namespace orvo::config
