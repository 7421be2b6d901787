#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "config/oserror.h"
#include "internal/common/trace/trace.h"

namespace orvo::config {

namespace trace = orvo::common::trace;

namespace {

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

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file, synced and closed; its name is unique to the process
// so that two programs creating the same file do not write into each other.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return trace::Failure(OsError("open", tmp, errno));
  orvo::Error err;
  if (::fchmod(fd, mode) != 0) err = trace::Trace(OsError("chmod", tmp, errno));
  if (!err)
    if (int werr = WriteAll(fd, data)) err = trace::Trace(OsError("write", tmp, werr));
  if (!err && ::fsync(fd) != 0) err = trace::Trace(OsError("sync", tmp, errno));
  if (::close(fd) != 0 && !err) err = trace::Trace(OsError("close", tmp, errno));
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return tmp;
}

// The new name reaches the disk with its directory; a failure here cannot
// be undone any more and only weakens durability, so it is not reported.
void SyncDir(const std::string& path) {
  if (int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    std::ignore = ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return trace::Failure(OsError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return trace::Failure(OsError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(trace::Errorf("{} is not a regular file", path));
  }
  auto tooLarge = [&] { return Fail(trace::Errorf("{} is larger than {} bytes", path, limit)); };
  if (st.st_size > 0 && std::size_t(st.st_size) > limit) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return trace::Failure(OsError("read", path, err));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + size_t(n) > limit) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

orvo::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return trace::Trace(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return trace::Trace(OsError("rename", *tmp, err));
  }
  SyncDir(path);
  return {};
}

Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return trace::Failure(tmp);
  // A hard link, unlike a rename, fails when the name exists.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return trace::Failure(OsError("link", *tmp, err));
  }
  SyncDir(path);
  return true;
}

}  // namespace orvo::config
