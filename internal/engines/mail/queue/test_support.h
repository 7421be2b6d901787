// Test support for the queue engine: the domain example.org on the mail
// storage of the test run with a directory that knows every address, a
// queue plugin on a database of its own published as the pass's queue,
// rows stored through the queue entry, the mailboxes read back, and the log
// caught from standard output.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/util/base64.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::queue::testing {

namespace qtest = plugins::smtpqueue::pgsql::testing;

// Standard output, where the log goes, sent to a file while it lives.
class LogToFile {
 public:
  LogToFile() {
    char tmpl[] = "/tmp/orvo-queue-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    common::journal::SetTargetType(1);
  }
  // What was caught goes on to the real output, so that failures reported
  // meanwhile are seen.
  ~LogToFile() {
    fflush(stdout);
    std::string caught = Text();
    std::ignore = ::write(saved_, caught.data(), caught.size());
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Count(const std::string& what) const {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
    return n;
  }

 private:
  std::string path_;
  int saved_;
};

// What the notice functions were asked to send, one line each:
// "<kind> <id> <sender> <rcpt> <detail>".
class Notices {
 public:
  void Hook(Options& o) {
    o.RetryThreshold = [this](const Context&, const Notice& n, const std::string& e) {
      return add("threshold", n, e);
    };
    o.RetryExceeded = [this](const Context&, const Notice& n, const std::string& e) {
      return add("exceeded", n, e);
    };
    o.MboxFull = [this](const Context&, const Notice& n) { return add("full", n, ""); };
    o.QuotaThreshold = [this](const Context&, const Notice& n, std::int64_t percent) {
      return add("quota", n, std::to_string(percent));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  orvo::Error add(const std::string& kind, const Notice& n, const std::string& detail) {
    std::lock_guard lk(mu_);
    sent_.push_back(kind + " " + n.ID + " " + n.Sender + " " + n.Rcpt +
                    (detail.empty() ? "" : " " + detail));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// A private Dovecot with an LMTP and an IMAP listener on loopback ports:
// every address is a user whose password is "secret", with a Maildir of its
// own under the test's folder.
class Dovecot {
 public:
  Dovecot() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    auto home = dir_.path() / "home";
    std::filesystem::create_directories(home);
    if (auto* nobody = getpwnam("nobody")) ::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid);
    Start();
  }
  ~Dovecot() { Stop(); }

  // Starts it on free ports; a port taken meanwhile by another test shows
  // in its log, and it starts again on others.
  void Start() {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      lmtpPort = testsupport::FreePort();
      imapPort = testsupport::FreePort();
      writeConfig();
      // Made before the fork: the child of a threaded process must not allocate.
      const std::string c = conf();
      pid_t pid = fork();
      if (pid == 0) {
        execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", c.c_str(), nullptr);
        _exit(127);
      }
      pid_ = pid;
      if (testsupport::Dial(lmtpPort) >= 0 && testsupport::Dial(imapPort) >= 0) return;
      Stop();
    }
    ADD_FAILURE() << "dovecot did not start: " << Log();
  }
  void Stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(dir_.path() / "dovecot.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The messages of the user's INBOX read with imaplib, each as its bytes.
  std::vector<std::string> Inbox(const std::string& user) const {
    std::string out = testsupport::RunPython(
        "import imaplib, sys, base64\n"
        "m = imaplib.IMAP4('127.0.0.1', " +
            std::to_string(imapPort) +
            ")\n"
            "m.login(input(), 'secret')\n"
            "m.select('INBOX', readonly=True)\n"
            "typ, data = m.search(None, 'ALL')\n"
            "for n in data[0].split():\n"
            "    typ, d = m.fetch(n, '(BODY.PEEK[])')\n"
            "    print(base64.b64encode(d[0][1]).decode())\n"
            "m.logout()\n",
        user + "\n");
    std::vector<std::string> msgs;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty()) {
        std::string m;
        EXPECT_FALSE(common::util::Base64Decode(l, m));
        msgs.push_back(std::move(m));
      }
    return msgs;
  }
  int lmtpPort = 0;
  int imapPort = 0;

 private:
  std::string conf() const { return (dir_.path() / "dovecot.conf").string(); }
  void writeConfig() const {
    std::string d = dir_.path().string();
    testsupport::WriteFile(dir_.path() / "dovecot.conf", fmt::format(R"(
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = imap lmtp
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
mail_location = maildir:~/Maildir
mail_uid = nobody
mail_gid = nogroup
first_valid_uid = 1
passdb {{
  driver = static
  args = password=secret
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={0}/home/%u allow_all_users=yes
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {1}
  }}
  chroot =
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {2}
  }}
}}
service anvil {{
  chroot =
}}
)",
                                                                     d, imapPort, lmtpPort));
  }
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
};

// A Dovecot that only authenticates, for Postfix's SASL: every user's
// password is "secret".
class DovecotAuth {
 public:
  DovecotAuth() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::string d = dir_.path().string();
    testsupport::WriteFile(dir_.path() / "dovecot.conf", R"(
base_dir = )" + d + R"(/run
state_dir = )" + d + R"(/state
log_path = )" + d + R"(/dovecot.log
protocols =
ssl = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
passdb {
  driver = static
  args = password=secret
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent allow_all_users=yes
}
service auth {
  unix_listener auth-client {
    path = )" + d + R"(/auth
    mode = 0666
  }
}
service anvil {
  chroot =
}
)");
    const std::string c = d + "/dovecot.conf";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", c.c_str(), nullptr);
      _exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !std::filesystem::exists(Socket()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~DovecotAuth() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Socket() const { return (dir_.path() / "auth").string(); }
  std::string Log() const {
    std::ifstream f(dir_.path() / "dovecot.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
};

class QueueTest : public mbox::testing::StorageDomain {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::S->Srv.ServerName.Set("mx.example.org");
    SetUpStorage();
    if (HasFatalFailure()) return;
    q = qtest::OpenFresh(ctx, 20, {300, 600, 1800});
    ASSERT_TRUE(q.plugin);
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(plugins::smtpqueue::pgsql::PluginName),
                                                 plugins::base::TypeSmtpQueue, q.plugin));
    plugins::smtpqueue::Queue.store(q.plugin);
    settings_v2::S->Reports.RetryBeforeNotify.Set(2);
    notices.Hook(opts);
  }
  void TearDown() override {
    plugins::smtpqueue::Queue.store(nullptr);
    if (q.plugin) std::ignore = q.plugin->Close(ctx);
    TearDownStorage();
  }

  // Stores a message through the queue entry; its queue identifier.
  std::string Queue(const std::string& text, const std::string& sender,
                    std::vector<std::string> rcpts, bool tls = false,
                    const types::MessageMeta& meta = {}) {
    auto payload = std::make_shared<types::Payload>();
    EXPECT_FALSE(payload->WriteAll(text));
    common::helpers::sets::Set<std::string> set;
    for (const auto& r : rcpts) set.Add(r);
    auto m = message::NewMessage(payload, "192.0.2.1", "client.example", sender, tls, set, {});
    EXPECT_TRUE(m);
    *(*m)->Meta = meta;
    auto err = message::AddToQueue(ctx, **m);
    EXPECT_FALSE(err) << err.Text();
    return (*m)->ID;
  }

  std::int64_t Rows() { return q.Int(ctx, "select count(*) from smtp_queue"); }
  std::int64_t Claims() { return q.Int(ctx, "select count(*) from in_progress"); }

  // The messages of the address's INBOX, each as its stored bytes.
  std::vector<std::string> Inbox(const std::string& address) {
    std::vector<std::string> out;
    auto m = mbox::NewMBox(ctx, address);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return out;
    auto it = (*m)->Inbox->GetFetchIter(ctx, "1:*", "(BODY.PEEK[])", false);
    if (it) {
      (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error e) {
        EXPECT_FALSE(e) << e.Text();
        if (e) return false;
        const std::string& r = v->Res;
        auto open = r.find('{');
        auto close = r.find("}\r\n", open);
        if (open == std::string::npos || close == std::string::npos) return true;
        std::size_t n = std::stoul(r.substr(open + 1, close - open - 1));
        out.push_back(r.substr(close + 3, n));
        return true;
      });
    }
    std::ignore = (*m)->Close(ctx);
    return out;
  }

  qtest::Fresh q;
  Options opts;
  Notices notices;
};

}  // namespace orvo::engines::mail::queue::testing
