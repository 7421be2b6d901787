#include "internal/common/journal/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace orvo::common::journal {

namespace {
std::atomic<int> gTarget{0};
std::atomic<bool> gDebug{false};

// The journal's native protocol, written here because libsystemd's sender
// adds a SYSLOG_IDENTIFIER field of its own: entries carry exactly PRIORITY
// and MESSAGE. The message goes in the length-prefixed form, which allows
// line feeds in it.
}  // namespace

void SendToJournal(int priority, const std::string& text) {
  std::string d = fmt::format("PRIORITY={}\nMESSAGE\n", priority);
  uint64_t len = text.size();  // little-endian on every platform we build for
  d.append(reinterpret_cast<const char*>(&len), sizeof len);
  d += text;
  d += '\n';

  static const sockaddr_un addr = [] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/run/systemd/journal/socket");
    return a;
  }();
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ssize_t n = ::sendto(s, d.data(), d.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) {
    // Too large for one datagram: hand the journal a sealed memory file.
    int mfd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mfd >= 0) {
      if (::write(mfd, d.data(), d.size()) == ssize_t(d.size()) &&
          ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) ==
              0) {
        char ctrl[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_name = const_cast<sockaddr_un*>(&addr);
        mh.msg_namelen = sizeof addr;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &mfd, sizeof(int));
        ::sendmsg(s, &mh, MSG_NOSIGNAL);
      }
      ::close(mfd);
    }
  }
  ::close(s);
}

void SetTargetType(int t) { gTarget.store(t); }
void SetDebug(bool on) { gDebug.store(on); }
int TargetType() { return gTarget.load(); }
bool DebugOn() { return gDebug.load(); }

void Log(int priority, std::string_view prefix, std::string_view message) {
  switch (gTarget.load()) {
    case 0: {
      SendToJournal(priority, fmt::format("[{}] {}", prefix, message));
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
