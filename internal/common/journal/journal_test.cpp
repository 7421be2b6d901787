/*
 * Checks the exact text and datagrams that the log functions produce. Standard output is captured
 * through a pipe and compared line by line, while the journal entry is received on a socket in a
 * child process and passed back to the parent for parsing. The target and the debug switch are
 * global to the process, so each test sets the target it needs before logging and debug is
 * switched off again after use.
 */
#include "internal/common/journal/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "internal/common/trace/trace.h"

namespace journal = orvo::common::journal;

namespace {
// Runs fn with standard output sent to a pipe and returns what it wrote.
template <class F>
std::string CaptureStdout(F fn) {
  // Text still held in the stdio buffer must go out first, or a later flush could put it into the
  // pipe.
  fflush(stdout);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  // Descriptor 1 is now the only write end here, so restoring it below closes the pipe for writing
  // and lets the read loop reach end of file.
  close(fds[1]);
  // Nothing reads the pipe until fn returns, so its output has to fit the pipe's buffer or the
  // write would block.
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
  // The priority does not appear on standard output, so only prefix and message are compared: SID
  // "s1" and the number 42 give "[SMTP session SID=s1] 42".
  Case cases[] = {
      {[] { journal::SystemInfo("System exit"); }, "[System] System exit\n"},
      {[] { journal::SMTPSessionWarn("s1", 42); }, "[SMTP session SID=s1] 42\n"},
      {[] { journal::RulesProcessInfo("m", "lp", "d.ru", "done"); },
       "[Rules process MID=m] (lp@d.ru) done\n"},
      {[] {
         journal::MilterWarn("q", "f@x", {"a@x", "b@x"}, "spam");
       },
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
  // Both values fall into the default branch of Log, which writes nothing.
  for (int t : {2, -1}) {
    journal::SetTargetType(t);
    EXPECT_EQ(CaptureStdout([] { journal::SystemInfo("x"); }), "");
  }
  journal::SetTargetType(0);
}

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

// The names of the fields of one native-protocol datagram. A value holding a
// line feed travels as NAME\n, a 64-bit little-endian length and the bytes.
std::vector<std::string> FieldNames(const std::string& d, std::string* message) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < d.size()) {
    // For "PRIORITY=6\nMESSAGE\n", eq is 8 and nl is 10, so the next field starts at 11. There nl
    // is 18 and no '=' comes before it, which marks the length-prefixed form.
    size_t nl = d.find('\n', i);
    size_t eq = d.find('=', i);
    if (eq != std::string::npos && eq < nl) {
      names.push_back(d.substr(i, eq - i));
      if (names.back() == "MESSAGE") *message = d.substr(eq + 1, nl - eq - 1);
      i = nl + 1;
    } else {
      names.push_back(d.substr(i, nl - i));
      uint64_t len = 0;
      memcpy(&len, d.data() + nl + 1, 8);
      if (names.back() == "MESSAGE") *message = d.substr(nl + 9, len);
      // Skips the line feed, the 8 length bytes, the value and its closing line feed: 18 + 9 + 26
      // + 1 = 54, the end of the test's datagram.
      i = nl + 9 + len + 1;
    }
  }
  return names;
}

}  // namespace

// The journal's own socket is replaced by one of the test's inside a private
// mount namespace, so the datagram libsystemd sends can be read back.
TEST(Journal, EntriesCarryOnlyPriorityAndMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The mounts are made in a child, so the test process keeps its own view of the file system.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto fail = [&](const char* what) {
      std::string s = std::string("ERR ") + what;
      [[maybe_unused]] ssize_t n = write(fds[1], s.data(), s.size());
      // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
      // otherwise run or print twice.
      _exit(1);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    // This must come before the tmpfs mount, which could otherwise propagate out of the new
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    if (mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0) fail("tmpfs");
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/run/systemd/journal/socket");
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    journal::SetTargetType(0);
    journal::SystemInfo("line one\nline two");
    char buf[65536];
    // A local datagram is already queued when the send returns, so not waiting turns a missing
    // entry into a failure instead of a hang.
    ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) fail("no datagram");
    [[maybe_unused]] ssize_t w = write(fds[1], buf, size_t(n));
    _exit(0);
  }
  // While the parent holds a write end, its read loop would never see end of file.
  close(fds[1]);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  std::string message;
  auto names = FieldNames(got, &message);
  EXPECT_EQ(names, (std::vector<std::string>{"PRIORITY", "MESSAGE"}));
  EXPECT_EQ(message, "[System] line one\nline two");
  EXPECT_NE(got.find("PRIORITY=6\n"), std::string::npos);
}
