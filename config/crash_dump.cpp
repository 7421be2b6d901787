#include "config/crash_dump.h"

#define BOOST_STACKTRACE_LINK
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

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

// The report of the failing task: what happened and its stack. Only the
// failing task's stack is written, whatever else runs.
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

void OnFatalSignal(int sig) {
  if (!gReporting.exchange(true)) {
    const char* name = sigabbrev_np(sig);
    const char* desc = sigdescr_np(sig);
    Report(std::string("fatal error: signal SIG") + (name ? name : "?") + ": " +
           (desc ? desc : ""));
  }
  // The default action ends the process as the signal would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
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
