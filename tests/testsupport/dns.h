// A private authoritative DNS server for tests that run inside the network
// namespace of tests/netns/run.sh, where /etc/resolv.conf names 127.0.0.1:
// nsd on 127.0.0.1:53 serving zone files the test writes.
#pragma once

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/testsupport/python.h"

namespace orvo::testsupport {

class Nsd {
 public:
  // zones: zone name -> records in zone-file syntax, names relative to the
  // zone; SOA and NS are added.
  explicit Nsd(const std::map<std::string, std::string>& zones) {
    const auto d = dir_.path();
    // Every client of a test asks from loopback: nsd's limit on answers per
    // second and source network would drop answers to sessions that ask at
    // once, and the resolver would wait out its time-out.
    std::string conf = "server:\n  ip-address: 127.0.0.1\n  port: 53\n  username: \"\"\n"
                       "  zonesdir: \"" + d.string() + "\"\n  database: \"\"\n"
                       "  pidfile: \"" + (d / "nsd.pid").string() + "\"\n"
                       "  xfrdfile: \"" + (d / "xfrd.state").string() + "\"\n"
                       "  zonelistfile: \"" + (d / "zone.list").string() + "\"\n"
                       "  logfile: \"" + (d / "nsd.log").string() + "\"\n"
                       "  server-count: 1\n  verbosity: 1\n  rrl-ratelimit: 0\n"
                       "remote-control:\n  control-enable: no\n";
    for (const auto& [name, records] : zones) {
      conf += "zone:\n  name: \"" + name + "\"\n  zonefile: \"" + name + ".zone\"\n";
      WriteFile(d / (name + ".zone"),
                "$ORIGIN " + name + ".\n$TTL 5\n@ IN SOA ns." + name + ". root." + name +
                    ". 1 3600 600 86400 5\n@ IN NS ns." + name + ".\nns IN A 127.0.0.1\n" +
                    records + "\n");
      if (probe_.empty()) probe_ = name;
    }
    WriteFile(d / "nsd.conf", conf);
    // The child only calls exec: a child of a threaded process that
    // allocates can hang on a lock another thread held at the fork.
    const std::string c = (d / "nsd.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nsd", "nsd", "-d", "-c", c.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it answers for its first zone.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      unsigned char buf[512];
      if (res_query(probe_.c_str(), ns_c_in, ns_t_soa, buf, sizeof buf) > 0) {
        ready_ = true;
        break;
      }
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nsd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Nsd(const Nsd&) = delete;
  Nsd& operator=(const Nsd&) = delete;

  bool Ready() const { return ready_; }
  std::string Log() const {
    std::ifstream f(dir_.path() / "nsd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  TempDir dir_;
  std::string probe_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orvo::testsupport
