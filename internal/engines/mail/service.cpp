#include "internal/engines/mail/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/engines/auth/auth.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::mail {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using common::Context;

namespace {

constexpr auto kAcceptWait = std::chrono::seconds(1);
// After an accept that failed for want of resources the listener waits this
// long, doubling up to the most while the failures go on; a refused client
// gets this long to take its one-line answer.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::milliseconds(250);
constexpr auto kRefusalWrite = std::chrono::seconds(1);

// Accept failures that pass once other connections end or memory is freed,
// and that would otherwise repeat at once for the client still pending.
bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The connections each client address holds on one listener.
class ClientCounts {
 public:
  // Takes one for ip unless it holds max already (max 0: no bound).
  bool Take(const std::string& ip, int64_t max) {
    std::lock_guard lk(mu_);
    auto& n = counts_[ip];
    if (max > 0 && n >= max) {
      if (n == 0) counts_.erase(ip);
      return false;
    }
    n++;
    return true;
  }
  void Give(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = counts_.find(ip);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

std::atomic<Clock::rep> gHandshakeTimeout{kTLSHandshakeTimeout.count()};

// Binds and listens; the error as the system reports it.
orvo::Result<int> Listen(const std::string& listenIP, int64_t port) {
  if (port < 0 || port > 65535) return Fail(orvo::Wrapf("listen tcp :{}: invalid port", port));
  auto ip = util::ParseAddr(listenIP);
  // No numeric address: every address, both families where the host has
  // IPv6, else IPv4 alone.
  std::vector<int> families;
  if (ip)
    families = {ip->is4 ? AF_INET : AF_INET6};
  else
    families = {AF_INET6, AF_INET};
  int lastErr = 0;
  for (int family : families) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (ip) std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (ip)
        std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
      else
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lastErr = errno;
      ::close(fd);
      if (lastErr == EADDRINUSE) break;
      continue;
    }
    return fd;
  }
  return Fail(
      orvo::Wrapf("listen tcp {}:{}: bind: {}", ip ? listenIP : "", port, std::strerror(lastErr)));
}

// The peer as Go writes it: "ip:port", "[ip]:port" for IPv6; IPv4 clients
// of a dual-stack socket as plain IPv4.
std::string PeerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
  }
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

bool IsContextEnd(const orvo::Error& err) {
  return trace::Is(err, common::ErrCanceled) || trace::Is(err, common::ErrDeadlineExceeded);
}

}  // namespace

void SetTLSHandshakeTimeout(Clock::duration d) { gHandshakeTimeout.store(d.count()); }
Clock::duration TLSHandshakeTimeout() { return Clock::duration(gHandshakeTimeout.load()); }

void Service(const Context& ctx, const std::function<void()>& doneCallback,
             const std::string& listenIP, int64_t listenPort, int64_t maxConn,
             const std::string& svcName, bool tlsSvc, const ConnHandler& handler,
             const PerClientLimit& perClient) {
  std::atomic<int64_t> slots{maxConn};
  ClientCounts perIP;
  auto lfd = Listen(listenIP, listenPort);
  if (!lfd) {
    journal::ServiceWarning(fmt::format("listen error: {}", lfd.error().Text()), svcName);
    doneCallback();
    return;
  }
  {
    common::TaskGroup conns([](std::exception_ptr) {});
    auto giveBack = [&slots] { slots.fetch_add(1); };
    auto backoff = Clock::duration::zero();
    while (!ctx.Done()) {
      pollfd p{*lfd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(kAcceptWait.count() * 1000));
      if (n == 0) continue;  // the accept deadline passed
      if (n < 0) {
        if (errno != EINTR) journal::Debug(trace::Error(fmt::format("poll: {}", strerror(errno))));
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(*lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (IsResourceShortage(err)) {
          // The client stays in the backlog meanwhile and is taken later.
          if (backoff == Clock::duration::zero())
            journal::Debug(
                trace::Error(fmt::format("accept: {}; accepting again shortly", strerror(err))));
          backoff = std::min<Clock::duration>(
              backoff == Clock::duration::zero() ? kAcceptRetryFirst : backoff * 2,
              kAcceptRetryMax);
          ctx.WaitFor(backoff);
        } else if (err != EAGAIN && err != EINTR) {
          journal::Debug(trace::Error(fmt::format("accept: {}", strerror(err))));
        }
        continue;
      }
      backoff = Clock::duration::zero();
      // Replies go out in several writes, each flushed at once; with Nagle's
      // rule the last of them would wait for the client's delayed
      // acknowledgement of the one before (some 40 ms a command).
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>(fd, PeerText(ss));
      std::ignore = conn->SetWriteTimeout(kWriteTimeout);
      int64_t free = slots.load();
      bool took = false;
      while (free > 0 && !(took = slots.compare_exchange_weak(free, free - 1))) {
      }
      if (!took) {
        journal::ServiceWarning("too many connections", svcName);
        std::ignore = conn->Close();
        continue;
      }
      // One address's share: it is told so, and every other client is
      // still served.
      std::string clientIP = RemoteIP(conn->RemoteAddr());
      if (!perIP.Take(clientIP, perClient.MaxConn)) {
        giveBack();
        journal::ServiceWarning(fmt::format("too many connections from {}", clientIP), svcName);
        if (!tlsSvc && !perClient.Reply.empty()) {
          std::ignore = conn->SetWriteDeadline(Clock::now() + kRefusalWrite);
          std::ignore = conn->Write(perClient.Reply);
        }
        std::ignore = conn->Close();
        continue;
      }
      // The ban check may wait for the settings database: it runs in the
      // connection's task, so that a slow database never holds up the
      // accepts of everyone else. The slot is taken already.
      try {
        conns.Go([&, conn, clientIP] {
          // A refused client gets its slot back before its socket closes, so a
          // client that saw the close and dials again finds the slot free.
          struct Slot {
            std::function<void()> back;
            void Give() {
              if (back) std::exchange(back, nullptr)();
            }
            ~Slot() { Give(); }
          } slot{[&, giveBack, clientIP] {
            perIP.Give(clientIP);
            giveBack();
          }};
          auto refuse = [&] {
            slot.Give();
            std::ignore = conn->Close();
          };
          try {
            auto banned = auth::IsBanned(ctx, clientIP);
            if (!banned) {
              refuse();
              if (!IsContextEnd(banned.error())) journal::Debug(trace::Trace(banned.error()));
              return;
            }
            if (*banned || ctx.Done()) {
              refuse();
              return;
            }
            if (tlsSvc) {
              auto cfg = settings_v2::GetTLSConfig();
              if (!cfg) {
                journal::Debug(trace::Trace(cfg.error()));
                std::ignore = conn->Close();
                return;
              }
              if (auto err = conn->StartTLS(*cfg, TLSHandshakeTimeout())) {
                journal::Debug(trace::Trace(err));
                std::ignore = conn->Close();
                return;
              }
            }
            if (auto err = handler(ctx, conn, tlsSvc)) journal::Debug(err);
          } catch (const std::exception& e) {
            std::ignore = conn->Close();
            journal::Debug(
                trace::Error(fmt::format("{} connection task failed: {}", svcName, e.what())));
          }
        });
      } catch (const std::exception& e) {
        // No task could be started (the thread limit): the client is turned
        // away and the listener goes on.
        perIP.Give(clientIP);
        giveBack();
        std::ignore = conn->Close();
        journal::Debug(trace::Error(fmt::format("{} connection task: {}", svcName, e.what())));
      }
    }
    conns.Wait();
  }
  if (::close(*lfd) != 0) journal::Debug(trace::Error(fmt::format("close: {}", strerror(errno))));
  doneCallback();
}

}  // namespace orvo::engines::mail
