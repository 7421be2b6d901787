// A private Postfix for tests of mail delivery: main.cf, master.cf, queue,
// Maildir and log in a folder of its own; smtpd on the listeners the test
// names, mail for the named domains delivered into one Maildir. Runs as
// root (Postfix drops to its own user).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testsupport/python.h"

namespace orvo::testsupport {

struct PostfixOptions {
  // smtpd listeners as "address:port"; a port-only entry listens on every
  // address of inet_interfaces. Postfix refuses inet_interfaces that are no
  // interface's own address (127.0.0.2), while a listener may bind any
  // loopback address.
  std::vector<std::string> listen;
  std::string inetInterfaces = "127.0.0.1";
  std::string inetProtocols = "ipv4";
  std::string hostname = "mx.test";
  // Mail to these domains goes into the Maildir.
  std::vector<std::string> domains;
  // STARTTLS with this certificate chain and key; none: no STARTTLS.
  std::string certFile, keyFile;
  // smtpd_tls_protocols, e.g. "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3".
  std::string tlsProtocols;
  // Recipient answers: address -> access action ("450 4.2.0 busy").
  std::map<std::string, std::string> recipientAccess;
  // AUTH through a Dovecot auth socket (absolute path), only after
  // STARTTLS unless authOnlyTLS is off.
  std::string saslPath;
  bool authOnlyTLS = true;
  // Further main.cf lines.
  std::string extra;
};

class Postfix {
 public:
  explicit Postfix(PostfixOptions o) : o_(std::move(o)) {
    const auto d = dir_.path();
    std::filesystem::permissions(
        d, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
    std::filesystem::create_directories(d / "etc");
    std::filesystem::create_directories(d / "mail/inbox/new");
    std::filesystem::create_directories(d / "mail/inbox/cur");
    std::filesystem::create_directories(d / "mail/inbox/tmp");
    passwd* nobody = getpwnam("nobody");
    uid_ = nobody ? nobody->pw_uid : 65534;
    gid_ = nobody ? nobody->pw_gid : 65534;
    for (const char* sub :
         {"mail", "mail/inbox", "mail/inbox/new", "mail/inbox/cur", "mail/inbox/tmp"})
      if (chown((d / sub).c_str(), uid_, gid_) != 0) ok_ = false;
    std::string domains;
    for (const auto& dom : o_.domains) domains += (domains.empty() ? "" : " ") + dom;
    std::string access;
    for (const auto& [addr, action] : o_.recipientAccess)
      access += "{ " + addr + " = " + action + " } ";
    std::ostringstream main;
    main << "compatibility_level = 3.6\n"
         << "queue_directory = " << (d / "spool").string() << "\n"
         << "data_directory = " << (d / "data").string() << "\n"
         << "mail_owner = postfix\nsetgid_group = postdrop\n"
         << "maillog_file = " << (d / "maillog").string() << "\n"
         << "maillog_file_prefixes = " << d.string() << "\n"
         << "inet_interfaces = " << o_.inetInterfaces << "\n"
         << "inet_protocols = " << o_.inetProtocols << "\n"
         << "myhostname = " << o_.hostname << "\n"
         << "mydestination =\nmynetworks = 127.0.0.0/8\n"
         << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
         << "smtpd_banner = $myhostname ESMTP\n"
         << "virtual_mailbox_domains = " << domains << "\n"
         << "virtual_mailbox_base = " << (d / "mail").string() << "\n"
         << "virtual_mailbox_maps = static:inbox/\n"
         << "virtual_uid_maps = static:" << uid_ << "\n"
         << "virtual_gid_maps = static:" << gid_ << "\n"
         << "virtual_minimum_uid = 1\n"
         << "smtputf8_enable = no\n"
         << "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
         << "smtpd_recipient_restrictions = "
         << (access.empty() ? std::string("permit")
                            : "check_recipient_access inline:{ " + access + "}, permit")
         << "\n"
         << "smtpd_tls_loglevel = 1\n";
    if (!o_.certFile.empty())
      main << "smtpd_tls_security_level = may\nsmtpd_tls_cert_file = " << o_.certFile
           << "\nsmtpd_tls_key_file = " << o_.keyFile << "\n";
    if (!o_.tlsProtocols.empty()) main << "smtpd_tls_protocols = " << o_.tlsProtocols << "\n";
    if (!o_.saslPath.empty())
      main << "smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\nsmtpd_sasl_path = "
           << o_.saslPath << "\nsmtpd_tls_auth_only = " << (o_.authOnlyTLS ? "yes" : "no") << "\n"
           << "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n";
    main << o_.extra;
    WriteFile(d / "etc/main.cf", main.str());

    // The package's services, none of them chrooted, smtpd on our
    // listeners.
    std::ifstream in("/etc/postfix/master.cf");
    std::string master, line;
    bool skipping = false;  // the continuation lines of a service left out
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> fields;
      for (std::string w; f >> w;) fields.push_back(w);
      bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      if (continuation) {
        if (!skipping) master += line + "\n";
        continue;
      }
      if (line.empty() || line[0] == '#' || fields.size() < 8) {
        master += line + "\n";
        continue;
      }
      skipping = fields[1] == "inet";
      if (skipping) continue;
      fields[4] = "n";
      for (const auto& w : fields) master += w + " ";
      master += "\n";
    }
    for (const auto& l : o_.listen) master += l + " inet n - n - - smtpd\n";
    WriteFile(d / "etc/master.cf", master);
  }

  ~Postfix() { Stop(); }
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  // Starts Postfix and waits until every listener greets; false with the
  // reason in Output() when it does not.
  bool Start() {
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "spool");
    std::filesystem::create_directories(d / "data");
    passwd* pf = getpwnam("postfix");
    if (!pf || chown((d / "data").c_str(), pf->pw_uid, pf->pw_gid) != 0 || !ok_) {
      output_ += "cannot give the folders to their users\n";
      return false;
    }
    chmod((d / "data").c_str(), 0700);
    if (run("check") != 0 || run("start") != 0) return false;
    started_ = true;
    for (const auto& l : o_.listen) {
      auto colon = l.rfind(':');
      std::string host = colon == std::string::npos ? "127.0.0.1" : l.substr(0, colon);
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      int port = std::atoi(l.substr(colon == std::string::npos ? 0 : colon + 1).c_str());
      if (!Greets(host, port)) {
        output_ += "no greeting on " + l + "\n";
        return false;
      }
    }
    return true;
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    pid_t pid = 0;
    {
      std::ifstream f(dir_.path() / "spool/pid/master.pid");
      f >> pid;
    }
    run("stop");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         pid > 0 && kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The messages delivered so far, oldest first.
  std::vector<std::string> Messages() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
    for (const char* sub : {"mail/inbox/new", "mail/inbox/cur"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir_.path() / sub, ec))
        files.emplace_back(e.last_write_time(), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& [t, p] : files) {
      std::ifstream f(p, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return out;
  }
  // Waits until at least n messages are there (or the deadline passes).
  std::vector<std::string> WaitMessages(std::size_t n,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto m = Messages();
      if (m.size() >= n || std::chrono::steady_clock::now() > until) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string Log() const {
    std::ifstream f(dir_.path() / "maillog");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits until the log holds the text.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  const std::string& Output() const { return output_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }

  // Whether a server at host:port sends a 220 greeting within 60 s.
  static bool Greets(const std::string& host, int port) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      bool v6 = host.find(':') != std::string::npos;
      int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[4] = {0};
        bool ok =
            poll(&p, 1, 30000) == 1 && recv(fd, buf, 3, 0) == 3 && std::string(buf, 3) == "220";
        if (ok) send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        close(fd);
        if (ok) return true;
      } else {
        close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int run(const std::string& what) {
    std::string cmd = "postfix -c " + (dir_.path() / "etc").string() + " " + what + " >" +
                      (dir_.path() / "out").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream f(dir_.path() / "out");
    output_ += std::string(std::istreambuf_iterator<char>(f), {});
    return rc;
  }

  PostfixOptions o_;
  TempDir dir_;
  uid_t uid_ = 65534;
  gid_t gid_ = 65534;
  bool ok_ = true;
  bool started_ = false;
  std::string output_;
};

// A certificate authority of the test and certificates it signs, made with
// the openssl command.
class TestCA {
 public:
  TestCA() {
    auto d = dir_.path().string();
    ok_ =
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Orvo-Test-CA "
            "-keyout " +
            d + "/ca.key -out " + d + "/ca.pem");
  }
  // A key and certificate for the subject alternative names ("DNS:x",
  // "IP:127.0.0.2"); the certificate file holds the chain to the CA.
  std::pair<std::string, std::string> Issue(const std::string& name, const std::string& sans) {
    auto d = dir_.path().string();
    std::string base = d + "/" + name;
    WriteFile(base + ".ext", "subjectAltName=" + sans + "\n");
    ok_ = ok_ &&
          Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + base +
              ".key -out " + base + ".csr") &&
          Run("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".crt");
    chmod((base + ".key").c_str(), 0644);
    return {base + ".crt", base + ".key"};
  }
  std::string CAFile() const { return (dir_.path() / "ca.pem").string(); }
  // The system's roots and this CA in one file, for SSL_CERT_FILE.
  std::string Bundle() {
    auto p = dir_.path() / "bundle.pem";
    std::ifstream sys("/etc/ssl/certs/ca-certificates.crt"), ca(CAFile());
    std::string all((std::istreambuf_iterator<char>(sys)), {});
    all += std::string((std::istreambuf_iterator<char>(ca)), {});
    WriteFile(p, all);
    return p.string();
  }
  bool Ok() const { return ok_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  static bool Run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace orvo::testsupport
