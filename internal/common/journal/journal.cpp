#include "internal/common/journal/journal.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>

namespace orvo::common::journal {

namespace {
std::atomic<int> gTarget{0};
std::atomic<bool> gDebug{false};
}  // namespace

void SetTargetType(int t) { gTarget.store(t); }
void SetDebug(bool on) { gDebug.store(on); }
int TargetType() { return gTarget.load(); }
bool DebugOn() { return gDebug.load(); }

void Log(int priority, std::string_view prefix, std::string_view message) {
  switch (gTarget.load()) {
    case 0: {
      std::string text = fmt::format("[{}] {}", prefix, message);
      sd_journal_send("PRIORITY=%i", priority, "MESSAGE=%s", text.c_str(), nullptr);
      break;
    }
    case 1: {
      // One write per line, so lines of concurrent tasks never mix.
      std::string line = fmt::format("[{}] {}\n", prefix, message);
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace orvo::common::journal
