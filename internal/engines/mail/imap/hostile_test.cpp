// What a careless or hostile client sends on the message path: flag names
// that would break the replies of every client of the folder, the recovery
// folder's name written another way, sets far beyond the folder and "*"
// where there is no message.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"

#include "internal/engines/mail/imap/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"

namespace orvo::engines::mail::imap {
namespace {

using namespace std::chrono_literals;

// raw(bytes, tag): sends the bytes as they are and prints the replies up
// to the tagged one, a "+" or an untagged BAD.
constexpr std::string_view kRaw = R"PY(
def raw(data, tag):
    s.sendall(data)
    while True:
        l = f.readline().decode().rstrip("\r\n")
        show(l)
        if l.startswith(tag + " ") or l.startswith("+") or l.startswith("* BAD") or not l:
            return
)PY";

class HostileClient : public testing::ImapClientTest {
 protected:
  void SetUp() override {
    ImapClientTest::SetUp();
    if (HasFatalFailure()) return;
    settings_v2::S->Srv.MsgSizeLimit.Set(1);
    directory->quotaMB["u@example.org"] = 0;
  }
  std::string Script(std::string_view body) {
    return Run(std::string(kRaw) + "cmd('a LOGIN u@example.org pw')\n" + std::string(body));
  }
};

TEST_F(HostileClient, FlagNamesThatAreNoFlagsAreRefused) {
  Append("INBOX", {});
  Append("INBOX", {});
  Start();
  // A literal carries a line end into the flag list of STORE and APPEND; a
  // backslash inside a name or a control byte makes no flag either. None of
  // them may become a flag name that later replies would carry.
  std::string got = Script(R"PY(
cmd('b SELECT INBOX')
lit('c STORE 1 +FLAGS', b'(ok\r\n* 9 EXISTS)')
raw(b'd STORE 1 +FLAGS (a\\b)\r\n', 'd')
raw(b'e STORE 1 FLAGS (a\x01b)\r\n', 'e')
flags, body = b'(x\r\n* BYE x)', b'From: a@example.org\r\n\r\nb\r\n'
raw(b'f APPEND INBOX {%d}\r\n' % len(flags), 'f')
raw(flags + b' {%d}\r\n' % len(body), 'f')
raw(body + b'\r\n', 'f')
cmd('g STORE 2 +FLAGS ($Label1 NonJunk \\Flagged)')
cmd('h SELECT INBOX')
cmd('i FETCH 1:* FLAGS')
)PY");
  EXPECT_EQ(got, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
b OK [READ-WRITE] Select completed
c BAD Error in IMAP command
d BAD Error in IMAP command
e BAD Error in IMAP command
+ Ready for literal data
+ Ready for literal data
f BAD Error in IMAP command
* FLAGS ($Forwarded $Label1 NonJunk \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded $Label1 NonJunk \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 FETCH (FLAGS ($Label1 NonJunk \Flagged))
g OK STORE completed.
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded $Label1 NonJunk \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded $Label1 NonJunk \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
h OK [READ-WRITE] Select completed
* 1 FETCH (FLAGS ())
* 2 FETCH (FLAGS (\Flagged $Label1 NonJunk))
i OK FETCH completed.
)");
}

TEST_F(HostileClient, StarSetsBeyondTheFolderAndTheRecoveryFolderSpeltOtherwise) {
  auto m = mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_FALSE((*m)->AddFolder(ctx, "Empty"));
  ASSERT_FALSE((*m)->Close(ctx));
  (*plugins::mailstorage::pgsql2::settings::GetParams("example.org"))->RecoveryEnabled = true;
  Append("__RECOVERY__", {"\\Deleted"});
  Append("INBOX", {});
  Append("INBOX", {"\\Seen"});
  Start();
  // "*" in an empty folder selects nothing; numbers far beyond the folder,
  // beyond 64 bits or 0 select nothing more than there is. The recovery
  // folder gets no copy whatever separators surround its name (a copy
  // there would escape the quota, which does not count that folder).
  std::string got = Script(R"PY(
cmd('b SELECT Empty')
cmd('c FETCH * FLAGS')
cmd('d UID FETCH 1:* FLAGS')
cmd('e STORE * +FLAGS (\\Seen)')
cmd('f COPY * INBOX')
cmd('g SEARCH 1:*')
cmd('h UID SEARCH UID *')
cmd('i EXPUNGE')
cmd('j SELECT INBOX')
cmd('k FETCH 1:4294967295 FLAGS')
cmd('l UID FETCH 4294967295:* FLAGS')
cmd('m FETCH 18446744073709551616,0 FLAGS')
cmd('n SEARCH 2:18446744073709551615')
cmd('o COPY 1 __RECOVERY__.')
cmd('p COPY 1 .__RECOVERY__')
cmd('q STATUS __RECOVERY__ (MESSAGES)')
)PY");
  EXPECT_EQ(got, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 0 EXISTS
* 0 RECENT
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 1] Predicted next UID
b OK [READ-WRITE] Select completed
c OK FETCH completed.
d OK UID FETCH completed.
e OK STORE completed.
f OK COPY completed.
* SEARCH
g OK SEARCH completed.
* SEARCH
h OK UID SEARCH completed.
i OK EXPUNGE completed.
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
j OK [READ-WRITE] Select completed
* 1 FETCH (FLAGS ())
* 2 FETCH (FLAGS (\Seen))
k OK FETCH completed.
* 2 FETCH (UID 2 FLAGS (\Seen))
l OK UID FETCH completed.
m OK FETCH completed.
* SEARCH 2
n OK SEARCH completed.
o NO [CANNOT] Can't copy to recovery folder.
p NO [CANNOT] Can't copy to recovery folder.
* STATUS __RECOVERY__ (MESSAGES 1)
q OK STATUS completed.
)");
}

// A client on a raw socket that reads only when told to: the kernel is
// given a small buffer for it, so that a large answer it does not read
// stays with the server.
class SlowReader {
 public:
  explicit SlowReader(int port) : fd_(testsupport::Dial(port)) {
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = fd_ >= 0;
  }
  ~SlowReader() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // The lines up to one that starts with prefix, or all up to the end.
  std::string Until(std::string_view prefix) {
    std::string out;
    for (std::string line; ReadLine(line);) {
      out += line + "\n";
      if (line.starts_with(prefix)) break;
    }
    return out;
  }
  // Everything up to the end of the connection.
  std::string Rest() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  bool ReadLine(std::string& line) {
    line.clear();
    for (char c; recv(fd_, &c, 1, 0) == 1;) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
    return false;
  }
  int fd_;
  bool connected_ = false;
};

TEST_F(HostileClient, AClientThatStopsReadingIsDisconnectedAndFreesItsStorageConnection) {
  const std::string big = "From: a@example.org\r\n\r\n" + std::string(4 << 20, 'x') + "\r\n";
  Append("INBOX", {}, big);
  Append("INBOX", {}, big);
  session::Options o = *Options();
  o.WriteTimeout = std::chrono::seconds(2);
  Start(o);
  auto pg = common::dbi::pgpool::Pool::New(storageDb);
  ASSERT_TRUE(pg) << pg.error().Text();
  // The storage connections inside a transaction: the FETCH's, while its
  // rows are being read.
  auto fetching = [&] {
    std::string n;
    auto err = common::dbi::pgpool::Query(**pg).QueryRow(
        ctx,
        common::dbi::gq::Raw("select count(1)::text from pg_stat_activity where datname = "
                             "current_database() and pid <> pg_backend_pid() and state in "
                             "('active', 'idle in transaction')"),
        n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  };
  // Waits until the condition holds, looking again every tenth of a second,
  // and gives what it saw last: a second look could already find the next
  // state, when the write time-out ends the connection in between.
  auto eventually = [&](const std::string& want) {
    std::string seen = fetching();
    for (int i = 0; i < 600 && seen != want; ++i) {
      std::this_thread::sleep_for(100ms);
      seen = fetching();
    }
    return seen;
  };

  SlowReader c(port);
  ASSERT_TRUE(c.connected());
  c.Until("* OK");
  c.Send("a LOGIN u@example.org pw\r\nb SELECT INBOX\r\n");
  EXPECT_NE(c.Until("b ").find("b OK [READ-WRITE] Select completed"), std::string::npos);
  c.Send("f FETCH 1:* BODY.PEEK[]\r\n");
  // The statement waits for the session, which waits for the client...
  EXPECT_EQ(eventually("1"), "1");
  // ...until the write time-out ends the connection (what the client did
  // not take is dropped), the session lets go of the statement and the
  // client finds a cut answer and the end.
  EXPECT_EQ(eventually("0"), "0");
  std::string rest = c.Rest();
  EXPECT_LT(rest.size(), 2 * big.size());
  EXPECT_EQ(rest.find("f OK"), std::string::npos);
  // The server goes on serving.
  EXPECT_NE(Script("cmd('b SELECT INBOX')\n").find("b OK [READ-WRITE] Select completed"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo::engines::mail::imap
