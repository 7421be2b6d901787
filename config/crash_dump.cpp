#include "config/crash_dump.h"

#define BOOST_STACKTRACE_LINK
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config/ini.h"
#include "config/oserror.h"
#include "internal/common/trace/trace.h"

namespace orvo::config {

namespace trace = orvo::common::trace;

namespace {

constexpr std::string_view kDirName = "crash_reports";
constexpr std::string_view kPrefix = "crash_dump.";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<int> gCrashFd{-1};
std::atomic<bool> gReporting{false};
std::mutex gPathMu;
std::string gPath;

void WriteBoth(std::string_view text) {
  for (int fd : {STDERR_FILENO, gCrashFd.load()}) {
    if (fd < 0) continue;
    std::string_view left = text;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(size_t(n));
    }
  }
}

// The report of an exception nobody caught: what happened and the stack of
// the failing task, whatever else runs. It runs in std::terminate, outside
// any signal handler, so it may build texts.
void Report(std::string_view what) {
  std::string text = std::string(what) + "\n\n";
  try {
    text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    text += "(no stack)\n";
  }
  WriteBoth(text);
  if (int fd = gCrashFd.load(); fd >= 0) ::fsync(fd);
}

// The report of a fatal signal is written by the handler with nothing but
// write(2) on descriptors opened beforehand: the header text prepared at
// installation, the raw frame addresses and the process's memory map. Names
// and source lines need the heap and locks, so the next start turns the raw
// frames of an earlier report into text (ResolveEarlierReport).
constexpr std::string_view kRawMarker = "raw stack (turned into text at the next start):\n";
constexpr std::string_view kMapMarker = "memory map:\n";
constexpr std::string_view kResolvedMarker = "stack:\n";
constexpr int kMaxFrames = 128;

// Texts made before any handler can run.
std::array<std::string, NSIG> gSignalHeaders;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void WriteBothRaw(const char* p, size_t n) {
  WriteAll(STDERR_FILENO, p, n);
  if (int fd = gCrashFd.load(); fd >= 0) WriteAll(fd, p, n);
}

// "0x" and 16 hex digits and a line end, without the heap.
void WriteAddress(std::uintptr_t a) {
  char buf[20] = {'0', 'x'};
  for (int i = 0; i < 16; i++) buf[2 + i] = "0123456789abcdef"[(a >> (60 - 4 * i)) & 0xf];
  buf[18] = '\n';
  WriteBothRaw(buf, 19);
}

void OnFatalSignal(int sig) {
  if (!gReporting.exchange(true)) {
    const std::string& head = gSignalHeaders[sig];
    WriteBothRaw(head.data(), head.size());
    WriteBothRaw(kRawMarker.data(), kRawMarker.size());
    static void* frames[kMaxFrames];
    std::size_t n = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);
    for (std::size_t i = 0; i < n && i < kMaxFrames && frames[i]; i++)
      WriteAddress(reinterpret_cast<std::uintptr_t>(frames[i]));
    WriteBothRaw(kMapMarker.data(), kMapMarker.size());
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      static char buf[4096];
      for (ssize_t r; (r = ::read(maps, buf, sizeof buf)) > 0;) WriteBothRaw(buf, size_t(r));
      ::close(maps);
    }
    if (int fd = gCrashFd.load(); fd >= 0) ::fsync(fd);
  }
  // The default action ends the process as the signal would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// ---- at the next start ----

struct Mapping {
  std::uintptr_t start = 0, end = 0, offset = 0;
  std::string dev;
  std::uint64_t inode = 0;
  std::string path;
};

std::vector<Mapping> ParseMaps(std::string_view text) {
  std::vector<Mapping> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    Mapping m;
    char perms[8], dev[32];
    unsigned long start, end, offset, inode;
    int used = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %31s %lu %n", &start, &end, perms, &offset, dev,
                    &inode, &used) < 6)
      continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.dev = dev;
    m.inode = inode;
    m.path = line.substr(std::min<size_t>(size_t(used), line.size()));
    out.push_back(std::move(m));
  }
  return out;
}

std::string ReadSmallFile(const std::string& path, size_t limit) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t r; out.size() < limit && (r = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, size_t(r));
  ::close(fd);
  return out;
}

// The frames of a report as text: each address is found in the memory map
// of the crashed process, and in the same file as this process has it
// mapped, so that address randomisation does not matter; a file this
// process does not have (another version of the program) keeps its frames as
// file and offset.
std::string ResolveFrames(std::string_view raw, std::string_view maps) {
  auto then = ParseMaps(maps);
  auto now = ParseMaps(ReadSmallFile("/proc/self/maps", 1 << 22));
  std::string out;
  size_t i = 0;
  while (!raw.empty()) {
    auto nl = raw.find('\n');
    std::string line(raw.substr(0, nl));
    raw.remove_prefix(nl == std::string_view::npos ? raw.size() : nl + 1);
    std::uintptr_t a = std::strtoull(line.c_str(), nullptr, 16);
    if (a == 0) continue;
    std::string text = line;
    for (const auto& m : then) {
      if (a < m.start || a >= m.end || m.inode == 0) continue;
      std::uintptr_t off = a - m.start + m.offset;
      text = fmt::format("{}+{:#x}", m.path, off);
      for (const auto& c : now) {
        if (c.inode != m.inode || c.dev != m.dev || c.path != m.path) continue;
        if (off < c.offset || off >= c.offset + (c.end - c.start)) continue;
        boost::stacktrace::frame f(reinterpret_cast<void*>(c.start + (off - c.offset)));
        std::string name = boost::stacktrace::to_string(f);
        if (!name.empty()) text = name;
        break;
      }
      break;
    }
    out += fmt::format("{:2}# {}\n", i++, text);
  }
  return out;
}

// Adds the text of its frames to a report left by a fatal signal; a report
// already resolved, or one of another kind, stays as it is.
void ResolveEarlierReport(const std::string& path) {
  std::string body = ReadSmallFile(path, 1 << 22);
  auto raw = body.find(kRawMarker);
  if (raw == std::string::npos) return;
  auto map = body.find(kMapMarker, raw);
  if (map == std::string::npos) return;
  if (body.find(std::string("\n") + std::string(kResolvedMarker), map) != std::string::npos) return;
  std::string_view b = body;
  std::string frames =
      ResolveFrames(b.substr(raw + kRawMarker.size(), map - raw - kRawMarker.size()),
                    b.substr(map + kMapMarker.size()));
  std::string text = "\n" + std::string(kResolvedMarker) + frames;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  WriteAll(fd, text.data(), text.size());
  ::close(fd);
}

void OnTerminate() {
  if (!gReporting.exchange(true)) {
    std::string what = "panic: terminate called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = std::string("panic: ") + ex.what();
      } catch (...) {
        what = "panic: unknown exception";
      }
    }
    Report(what);
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Reports of a stack overflow need a stack of their own.
    static std::vector<char> altStack(1 << 16);
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);
    for (int sig : kFatalSignals) {
      const char* name = sigabbrev_np(sig);
      const char* desc = sigdescr_np(sig);
      gSignalHeaders[sig] = std::string("fatal error: signal SIG") + (name ? name : "?") + ": " +
                            (desc ? desc : "") + "\n\n";
    }
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
  });
}

}  // namespace

orvo::Error deleteCrashDumps(const std::string& dir, const std::vector<std::string>& entries) {
  for (const auto& name : entries) {
    std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0) return trace::Trace(OsError("remove", path, errno));
  }
  return {};
}

std::string CrashDumpPath() {
  std::lock_guard lk(gPathMu);
  return gPath;
}

orvo::Error SetCrushDumpCfg() {
  const std::string& data = Ini.Global.DataDir;
  std::string dir = data.empty() ? std::string(kDirName) : data + "/" + std::string(kDirName);
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return trace::Trace(OsError("mkdir", dir, errno));

  DIR* d = ::opendir(dir.c_str());
  if (!d) return trace::Trace(OsError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<std::string> dumps, empty;
  for (const auto& n : names) {
    struct stat st {};
    bool statOK = ::lstat((dir + "/" + n).c_str(), &st) == 0;
    if (statOK && S_ISDIR(st.st_mode)) continue;
    if (!n.starts_with(kPrefix)) continue;
    dumps.push_back(n);
    if (!statOK || st.st_size == 0) empty.push_back(n);
  }
  if (auto err = deleteCrashDumps(dir, empty)) return trace::Trace(err);
  // A report of the run before, if it crashed, gets the text of its frames.
  for (const auto& n : dumps)
    if (std::find(empty.begin(), empty.end(), n) == empty.end())
      ResolveEarlierReport(dir + "/" + n);

  auto keep = static_cast<size_t>(std::max<int64_t>(Ini.Log.CrashReportsCount, 0));
  if (dumps.size() > keep) {
    std::set<std::string> gone(empty.begin(), empty.end());
    std::vector<std::string> oldest;
    for (size_t i = 0; i < dumps.size() - keep; i++)
      if (!gone.contains(dumps[i])) oldest.push_back(dumps[i]);
    if (auto err = deleteCrashDumps(dir, oldest)) return trace::Trace(err);
  }

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string path = dir + "/" + std::string(kPrefix) + std::to_string(ns);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return trace::Trace(OsError("open", path, errno));
  int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);
  {
    std::lock_guard lk(gPathMu);
    gPath = path;
  }
  InstallHandlers();
  return {};
}

}  // namespace orvo::config
