#include "internal/common/journal/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "internal/common/trace/trace.h"

namespace journal = orvo::common::journal;

namespace {
// Runs fn with standard output sent to a pipe and returns what it wrote.
template <class F>
std::string CaptureStdout(F fn) {
  fflush(stdout);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  return out;
}
}  // namespace

TEST(Journal, StdoutTargetAndAreas) {
  journal::SetTargetType(1);
  journal::SetDebug(false);
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  Case cases[] = {
      {[] { journal::SystemInfo("System exit"); }, "[System] System exit\n"},
      {[] { journal::SMTPSessionWarn("s1", 42); }, "[SMTP session SID=s1] 42\n"},
      {[] { journal::RulesProcessInfo("m", "lp", "d.ru", "done"); }, "[Rules process MID=m] (lp@d.ru) done\n"},
      {[] { journal::MilterWarn("q", "f@x", {"a@x", "b@x"}, "spam"); },
       "[Milter scanner] (queue_id: [q] from: [f@x] to: [a@x, b@x]) spam\n"},
      {[] { journal::ServiceWarning("busy", "IMAP"); }, "[IMAP] busy\n"},
      {[] { journal::Debug("hidden"); }, ""},
  };
  for (auto& c : cases) EXPECT_EQ(CaptureStdout(c.call), c.want);

  journal::SetDebug(true);
  orvo::Error e = orvo::common::trace::Error("bad");
  EXPECT_EQ(CaptureStdout([&] { journal::Debug(e); }), "[DEBUG] " + e.Text() + "\n");
  journal::SetDebug(false);
}

TEST(Journal, OtherTargetsWriteNothing) {
  for (int t : {2, -1}) {
    journal::SetTargetType(t);
    EXPECT_EQ(CaptureStdout([] { journal::SystemInfo("x"); }), "");
  }
  journal::SetTargetType(0);
}
