// SEARCH, FETCH and STORE end to end: a client on a real socket, the
// session, the mailbox layer and the PostgreSQL mail storage. Only the
// password check is a stand-in.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/engines/mail/imap/test_support.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::engines::mail::imap {
namespace {

// Steps of the client: login() logs in and selects the folder without
// showing the replies, on a new connection with again set.
constexpr std::string_view kLogin = R"PY(
P = s.getpeername()
def quiet(line):
    tag = line.split(" ", 1)[0]
    s.sendall((line + "\r\n").encode())
    while True:
        l = f.readline().decode()
        if not l or l.startswith(tag + " "):
            return
def login(folder, select="SELECT", again=False):
    global s, f
    if again:
        s = socket.create_connection(P, timeout=30)
        f = s.makefile("rb")
        f.readline()
    quiet("a LOGIN u@example.org pw")
    quiet("b %s %s" % (select, folder))
)PY";

// A connection that keeps every write the session makes to it.
class RecordingConn : public Conn {
 public:
  using Conn::Conn;
  orvo::Error Write(std::string_view p) override {
    {
      std::lock_guard lk(mu);
      writes.emplace_back(p);
    }
    return Conn::Write(p);
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

class IteratorCommands : public testing::ImapClientTest {
 protected:
  std::string Run(std::string_view body) {
    return ImapClientTest::Run(std::string(kLogin) + std::string(body));
  }
  // INBOX: 1 (UID 2) seen "hello", 2 (UID 3) unseen "Привет, мир"; UID 1
  // was expunged.
  void TwoMessages() {
    Append("INBOX", {"\\Deleted"}, "From: a@example.org\r\nSubject: gone\r\n\r\nbody\r\n");
    Append("INBOX", {"\\Seen"}, "From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n");
    Append(
        "INBOX", {},
        "From: a@example.org\r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGCLCDQvNC40YA=?=\r\n\r\nbody\r\n");
    auto m = mbox::NewMBox(ctx, "u@example.org");
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->SelectFolder(ctx, "INBOX", false));
    auto gone = (*m)->Selected->ExpungeReturnNums(ctx);
    ASSERT_TRUE(gone) << gone.error().Text();
    ASSERT_EQ(*gone, std::vector<std::uint64_t>{1});
    ASSERT_FALSE((*m)->Close(ctx));
  }
  // Runs SQL on the mailbox's database.
  void Exec(const std::string& sql) {
    auto db = storage->Pools()->Get(ctx, "example.org", prefix);
    ASSERT_TRUE(db) << db.error().Text();
    auto conn = (*db)->Acquire(ctx);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->ExecScript(ctx, sql)) << sql;
  }

  std::string prefix = plugins::mailstorage::pgsql2::tools::GetPrefix("u@example.org");
};

TEST_F(IteratorCommands, RepliesOfEachCommand) {
  TwoMessages();
  Start();
  std::string got = Run(R"PY(
login("INBOX")
for c in ['f1 FETCH 1 (FLAGS)', 'f2 UID FETCH 1:* (FLAGS)', 'f3 UID FETCH 3 (FLAGS UID)',
          'f4 FETCH 2 (BODY.PEEK[TEXT])', 'f5 FETCH 9 (FLAGS)', 'f6 FETCH 1 (MODSEQ)',
          's1 SEARCH UNSEEN', 's2 UID SEARCH ALL', 's3 SEARCH SUBJECT nothing',
          's4 UID SEARCH SUBJECT nothing']:
    cmd(c)
lit('s5 SEARCH CHARSET windows-1251 SUBJECT', 'Привет'.encode('cp1251'))
lit('s6 SEARCH SUBJECT', 'Привет'.encode('cp1251'))
cmd('s7 SEARCH CHARSET UTF-8 SUBJECT hello')
for c in ['t1 STORE 1 +FLAGS (\\Flagged)', 't2 STORE 1 +FLAGS (\\Flagged)',
          't3 STORE 1:2 -FLAGS (\\Flagged \\Seen)', 't4 UID STORE 3 FLAGS ($Work \\Answered)',
          't5 STORE 1:2 +FLAGS.SILENT (\\Seen)', 't6 UID STORE 2:3 -FLAGS.SILENT ($Work)',
          't7 FETCH 1:2 (FLAGS)', 't8 STORE 2 FLAGS ()', 't9 UID STORE 9 +FLAGS (\\Seen)']:
    cmd(c)
quiet('e EXAMINE INBOX')
for c in ['t10 STORE 1 +FLAGS (\\Deleted)', 't11 STORE 1 FLAGS.SILENT ()', 'f7 FETCH 2 (BODY[TEXT])',
          'f8 FETCH 2 (FLAGS)', 's8 SEARCH CHARSET bogus ALL']:
    cmd(c)
login("INBOX", again=True)
cmd('s9 SEARCH OR SEEN')
)PY");
  // UIDs differ from the sequence numbers; flags after a STORE are all the
  // message's flags, by name; an unchanged message gets no reply; a FETCH
  // in a folder opened read-only marks nothing.
  EXPECT_EQ(got, R"(* 1 FETCH (FLAGS (\Seen))
f1 OK FETCH completed.
* 1 FETCH (UID 2 FLAGS (\Seen))
* 2 FETCH (UID 3 FLAGS ())
f2 OK UID FETCH completed.
* 2 FETCH (FLAGS () UID 3)
f3 OK UID FETCH completed.
* 2 FETCH (BODY[TEXT] {6}
body
)
f4 OK FETCH completed.
f5 OK FETCH completed.
f6 BAD Error in IMAP command
* SEARCH 2
s1 OK SEARCH completed.
* SEARCH 2 3
s2 OK UID SEARCH completed.
* SEARCH
s3 OK SEARCH completed.
* SEARCH
s4 OK UID SEARCH completed.
* SEARCH 2
s5 OK SEARCH completed.
* SEARCH
s6 OK SEARCH completed.
* SEARCH 1
s7 OK SEARCH completed.
* 1 FETCH (FLAGS (\Flagged \Seen))
t1 OK STORE completed.
t2 OK STORE completed.
* 1 FETCH (FLAGS ())
t3 OK STORE completed.
* FLAGS ($Forwarded $Work \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded $Work \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 FETCH (UID 3 FLAGS ($Work \Answered))
t4 OK UID STORE completed.
t5 OK STORE completed.
t6 OK UID STORE completed.
* 1 FETCH (FLAGS (\Seen))
* 2 FETCH (FLAGS (\Answered \Seen))
t7 OK FETCH completed.
* 2 FETCH (FLAGS ())
t8 OK STORE completed.
t9 OK UID STORE completed.
t10 NO [READ-ONLY] Mailbox not writeable.
t11 NO [READ-ONLY] Mailbox not writeable.
* 2 FETCH (BODY[TEXT] {6}
body
)
f7 OK FETCH completed.
* 2 FETCH (FLAGS ())
f8 OK FETCH completed.


)");
}

TEST_F(IteratorCommands, RecoveryFolderKeepsItsDeletedFlag) {
  Append("INBOX", {"\\Seen"}, "From: a@example.org\r\nSubject: kept\r\n\r\nbody\r\n");
  (*plugins::mailstorage::pgsql2::settings::GetParams("example.org"))->RecoveryEnabled = true;
  {
    // A message of the recovery folder: copied there from INBOX.
    auto m = mbox::NewMBox(ctx, "u@example.org");
    ASSERT_TRUE(m);
    auto rec = (*m)->Inbox->GetFolder(ctx, "__RECOVERY__");
    ASSERT_TRUE(rec) << rec.error().Text();
    ASSERT_FALSE((*m)->Inbox->CopyTo(ctx, "1", 0, 0, 0, *rec, false));
    ASSERT_FALSE((*rec)->Close(ctx));
    ASSERT_FALSE((*m)->Close(ctx));
  }
  Start();
  EXPECT_EQ(Run(R"PY(
login("__RECOVERY__")
for c in ['r1 STORE 1 +FLAGS (\\Deleted)', 'r2 STORE 1 -FLAGS (\\Deleted)',
          'r3 UID STORE 1 FLAGS (\\Seen \\deleted)', 'r4 STORE 1 +FLAGS.SILENT (\\DELETED)',
          'r5 STORE 1 +FLAGS (\\Flagged)']:
    cmd(c)
)PY"),
            R"(r1 NO [CANNOT] Can't delete from recovery folder.
r2 NO [CANNOT] Can't delete from recovery folder.
r3 NO [CANNOT] Can't delete from recovery folder.
r4 NO [CANNOT] Can't delete from recovery folder.
* 1 FETCH (FLAGS (\Flagged \Seen))
r5 OK STORE completed.
)");
}

TEST_F(IteratorCommands, AFailedCommitIsNoSuccess) {
  TwoMessages();
  // A check at commit time refuses every flag change.
  Exec(
      "create function orvo_test_refuse() returns trigger language plpgsql as $$ begin raise "
      "exception 'refused at commit'; end $$;"
      "create constraint trigger refuse after insert or update on \"" +
      prefix +
      "_message_flag\" deferrable initially deferred for each row execute function "
      "orvo_test_refuse()");
  Start();
  EXPECT_EQ(Run(R"PY(
login("INBOX")
for c in ['c1 STORE 1 +FLAGS (\\Flagged)', 'c2 FETCH 2 (UID BODY[TEXT])', 'c3 FETCH 1:2 (FLAGS)',
          'c4 STORE 1 FLAGS.SILENT ()', 'c5 FETCH 1 (FLAGS)']:
    cmd(c)
)PY"),
            R"(* 1 FETCH (FLAGS (\Flagged \Seen))
c1 BAD Error in IMAP command
* 2 FETCH (UID 3 BODY[TEXT] {6}
body
 FLAGS (\Seen))
c2 BAD Error in IMAP command
* 1 FETCH (FLAGS (\Seen))
* 2 FETCH (FLAGS ())
c3 OK FETCH completed.
c4 BAD Error in IMAP command
* 1 FETCH (FLAGS (\Seen))
c5 OK FETCH completed.
)");
}

// The bytes as the session hands them to the connection: a FETCH answer of
// at most one piece is one line in one write; a longer one is the opening,
// pieces of exactly FILECHUNK bytes, the rest, and the closing, each
// written and flushed on its own.
TEST_F(IteratorCommands, LargeAnswersGoOutInPieces) {
  // BODY.PEEK[] answers "BODY[] {n}\r\n" and the n bytes: 17 + n.
  auto message = [](size_t n) {
    std::string m = "Mime-Version: 1.0\r\nFrom: a@example.org\r\nSubject: big\r\n\r\n";
    while (m.size() + 82 <= n) m += std::string(78, 'x') + "\r\n";
    m += std::string(n - m.size() - 2, 'y') + "\r\n";
    return m;
  };
  const std::string exact = message(mbox::FILECHUNK - 17);
  const std::string over = message(mbox::FILECHUNK - 16);
  Append("INBOX", {}, exact);
  Append("INBOX", {}, over);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = std::make_shared<RecordingConn>(fds[0], "127.0.0.1:5000");
  std::thread server([&] { std::ignore = session::Handler(root, conn, false, Options()); });
  const std::string commands =
      "a LOGIN u@example.org pw\r\nb SELECT INBOX\r\nc FETCH 1:2 (BODY.PEEK[])\r\nd LOGOUT\r\n";
  ASSERT_EQ(send(fds[1], commands.data(), commands.size(), 0), ssize_t(commands.size()));
  std::string wire;
  char buf[65536];
  for (ssize_t n; (n = recv(fds[1], buf, sizeof buf, 0)) > 0;) wire.append(buf, size_t(n));
  server.join();
  close(fds[1]);

  const std::string res1 = "BODY[] {" + std::to_string(exact.size()) + "}\r\n" + exact;
  const std::string res2 = "BODY[] {" + std::to_string(over.size()) + "}\r\n" + over;
  ASSERT_EQ(res1.size(), mbox::FILECHUNK);
  std::vector<std::string> fetchWrites;
  for (const auto& w : conn->writes) {
    if (w.starts_with("* 1 FETCH") || !fetchWrites.empty()) fetchWrites.push_back(w);
    if (w.starts_with("c OK")) break;
  }
  ASSERT_EQ(fetchWrites.size(), 6u) << wire.substr(0, 2000);
  EXPECT_TRUE(fetchWrites[0] == "* 1 FETCH (" + res1 + ")\r\n");
  EXPECT_EQ(fetchWrites[1], "* 2 FETCH (");
  EXPECT_TRUE(fetchWrites[2] == res2.substr(0, mbox::FILECHUNK));
  EXPECT_EQ(fetchWrites[3], res2.substr(mbox::FILECHUNK));
  EXPECT_EQ(fetchWrites[3].size(), 1u);
  EXPECT_EQ(fetchWrites[4], ")\r\n");
  EXPECT_EQ(fetchWrites[5], "c OK FETCH completed.\r\n");
  // The client reads the same answers as one stream.
  EXPECT_NE(wire.find("* 1 FETCH (" + res1 + ")\r\n* 2 FETCH (" + res2 +
                      ")\r\nc OK FETCH completed.\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo::engines::mail::imap
