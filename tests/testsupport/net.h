// Network helpers for tests that run real listeners on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orvo::testsupport {

// Binds fd to port on the IPv6 wildcard address for IPv6 alone; true when
// that worked. The engines listen on both stacks, so a port is free for them
// only when it is free on this side too.
inline bool BindIPv6Only(int fd, int port) {
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(uint16_t(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A loopback port nobody listens on right now, on either stack.
inline int FreePort() {
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    bool free6 = fd6 < 0 || BindIPv6Only(fd6, port);
    if (fd6 >= 0) close(fd6);
    close(fd);
    if (free6) return port;
  }
}

// A free loopback port kept bound (without listening) on both stacks for as
// long as the object lives, so that nothing else takes it meanwhile: no
// other test's FreePort or IPv6 bind (the kernel hands out no bound port)
// and no outgoing connection (it takes no explicitly bound port as its local
// port). A listener that sets SO_REUSEADDR, as the engines' do, binds and
// listens on it all the same; a client's connection to it is refused until
// then.
class HeldPort {
 public:
  HeldPort() {
    for (;;) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      fd6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd6_ < 0) return;  // a machine without IPv6
      setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (BindIPv6Only(fd6_, port_)) return;
      close(fd6_);
      close(fd_);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
    if (fd6_ >= 0) close(fd6_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int fd6_ = -1;
  int port_ = 0;
};

// The exit status and the output (with its errors) of a shell command.
struct ShOutput {
  int status = -1;
  std::string out;
};
inline ShOutput Sh(const std::string& cmd) {
  ShOutput r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Writes a self-signed cert.pem for localhost and its key.pem into dir;
// true when openssl made them.
inline bool SelfSignedCert(const std::string& dir) {
  return Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir +
            "/key.pem -out " + dir + "/cert.pem")
             .status == 0;
}

// A connection to 127.0.0.1:port from the loopback address from, retried
// while the listener comes up (a busy machine may take seconds to start its
// thread); -1 when none was made within a minute.
//
// The source address is bound without a port, so that the port is chosen
// at connect time. A port bound at bind time comes from the half of the
// range FreePort takes its ports from: a dial could then take the port of a
// listener not up yet (even connect to itself on it), and the listener
// would find its port in use.
inline int Dial(int port, const char* from = "127.0.0.1") {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < end;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Holds every descriptor the process may still open, under a soft limit
// lowered to at most 512, until it is released: what the process then
// opens or accepts fails with EMFILE.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
    failedWith_ = errno;
  }
  ~NoDescriptorsLeft() { Release(); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // The error that ended the dups: EMFILE when the limit was reached.
  int FailedWith() const { return failedWith_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int failedWith_ = 0;
};

}  // namespace orvo::testsupport
