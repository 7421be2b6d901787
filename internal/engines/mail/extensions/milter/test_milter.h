// A scripted milter for tests (python3-milter, which speaks through the
// filter side of Sendmail's own library), started on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::milter::testing {

// The milter: answers as the table ANSWERS says per stage (default
// continue; a HELO name that ANSWERS has picks the table of that name), does
// the modifications of EOM, and writes what it saw, one line per event, to
// LOG.
inline constexpr std::string_view kMilter = R"PY(
import Milter, sys, json
def log(*a):
    with open(LOG, "a") as f:
        f.write(" ".join(str(x) for x in a) + "\n")
def ans(stage, table):
    a = table.get(stage, "continue")
    if a == "reject550":
        return "reply"
    return {"continue": Milter.CONTINUE, "accept": Milter.ACCEPT, "reject": Milter.REJECT,
            "tempfail": Milter.TEMPFAIL, "discard": Milter.DISCARD, "skip": Milter.SKIP}[a]
class M(Milter.Base):
    t = ANSWERS
    def connect(self, host, family, addr):
        log("connect", host, family, addr[0], addr[1], "i=" + str(self.getsymval("i")))
        return ans("connect", self.t)
    def hello(self, h):
        log("helo", h, "i=" + str(self.getsymval("i")))
        self.t = ANSWERS.get(h, ANSWERS)
        return ans("helo", self.t)
    def envfrom(self, f, *a):
        log("mail", f, "i=" + str(self.getsymval("i")))
        return ans("mail", self.t)
    def envrcpt(self, t, *a):
        log("rcpt", t)
        return ans("rcpt", self.t)
    def header(self, k, v):
        log("header", json.dumps([k, v]))
        return ans("header", self.t)
    def eoh(self):
        log("eoh")
        return ans("eoh", self.t)
    def body(self, chunk):
        log("body", len(chunk))
        return ans("body", self.t)
    def eom(self):
        log("eom", "i=" + str(self.getsymval("i")))
        for kind, *args in MODS:
            if kind == "addheader": self.addheader(*args)
            elif kind == "chgheader": self.chgheader(args[0], args[1], args[2])
            elif kind == "addrcpt": self.addrcpt(*args)
            elif kind == "delrcpt": self.delrcpt(*args)
            elif kind == "chgfrom": self.chgfrom(*args)
            elif kind == "replacebody": self.replacebody(args[0].encode() * args[1])
            elif kind == "quarantine": self.quarantine(*args)
        a = self.t.get("eom", "accept")
        if a == "reject550":
            self.setreply("550", "5.7.1", "Go away")
            return Milter.REJECT
        return ans("eom", self.t)
Milter.factory = M
Milter.set_flags(Milter.ADDHDRS | Milter.CHGBODY | Milter.ADDRCPT | Milter.DELRCPT |
                 Milter.CHGHDRS | Milter.CHGFROM | Milter.QUARANTINE)
Milter.runmilter("test", "inet:%d@127.0.0.1" % PORT, 60)
)PY";

// The script running on a port of its own; Seen waits until its log holds
// a text.
class ScriptedMilter {
 public:
  // answers and mods are Python literals (see kMilter).
  ScriptedMilter(const std::string& answers, const std::string& mods) {
    port_ = testsupport::FreePort();
    log_ = dir_.path() / "log";
    proc_ = std::make_unique<testsupport::PythonProcess>(
        "PORT = " + std::to_string(port_) + "\nLOG = '" + log_.string() + "'\nANSWERS = " +
        answers + "\nMODS = " + mods + "\n" + std::string(kMilter));
    // Ready once it takes connections.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      int fd = testsupport::Dial(port_);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the milter saw, once it shows text (its session may still be
  // ending when the client has its answer).
  std::string Seen(const std::string& text) const {
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      got = ss.str();
      if (got.find(text) != std::string::npos) break;
    }
    return got;
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path log_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<testsupport::PythonProcess> proc_;
};

}  // namespace orvo::engines::mail::extensions::milter::testing
