// The message and quota commands end to end: APPEND, COPY, EXPUNGE, CLOSE,
// CHECK, GETQUOTA and GETQUOTAROOT from a client on a real socket through
// the session and the mailbox layer into the PostgreSQL mail storage.
#include <gtest/gtest.h>

#include "internal/common/helpers/helpers.h"
#include "internal/engines/mail/imap/test_support.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"

namespace orvo::engines::mail::imap {
namespace {

using settings_v2::S;

// Python helpers: a message of n bytes and the message of a subject.
constexpr std::string_view kMessages = R"PY(
def sized(n):
    m = b"From: a@example.org\r\nSubject: big\r\n\r\n"
    while len(m) < n:
        m += b"x" * min(78, n - len(m)) + b"\r\n"
    return m[:n]
def msg(subject):
    return ("From: a@example.org\r\nSubject: %s\r\n\r\nbody\r\n" % subject).encode()
)PY";

// Fixture for tests that need known limits. It fixes the message size limit and the quota before
// each test, and a test may change the quota later while the server runs.
class MessageCommands : public testing::ImapClientTest {
 protected:
  // The base part must run first, since it prepares the settings, the directory and the context
  // used below.
  void SetUp() override {
    ImapClientTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the lines
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The unit is MiB: a message of 1048576 bytes is accepted and one of 1048577 is refused.
    S->Srv.MsgSizeLimit.Set(1);
    // 0 means no quota, so GETQUOTA answers with an empty list and large messages are stored
    // freely.
    directory->quotaMB["u@example.org"] = 0;
    // The name is encoded as a client has to write it in a command, because it is pasted into the
    // scripts as it is.
    root =
        common::helpers::ToImap4Utf7(plugins::mailstorage::GetSharedFolderRoot(ctx, "example.org"));
  }
  // The script with SHAREDROOT standing for the shared-folder root.
  std::string Script(std::string body) {
    // The search begins at the start each time, so the root itself must not contain the word. The
    // 10 in the replacement is the word's length and has to change with it.
    for (size_t at; (at = body.find("SHAREDROOT")) != std::string::npos;)
      body.replace(at, 10, root);
    // The helpers go in front because the body calls sized() and msg(), which Python must have
    // defined by then.
    return Run(std::string(kMessages) + body);
  }
  // Set in SetUp, and read by Script for each SHAREDROOT.
  std::string root;
};

// One session goes through the folders in turn: A for appending to the selected folder and
// copying, B for EXPUNGE, C for CLOSE, and then the recovery folder. The message counts build on
// each other, so a command added in the middle shifts the later numbers.
TEST_F(MessageCommands, AppendCopyExpungeCloseAndCheck) {
  // The folders are made through the mailbox layer directly, which keeps CREATE replies out of the
  // transcript.
  auto m = mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  // AddFolder returns an error value that is false on success, hence ASSERT_FALSE.
  for (const char* f : {"A", "B", "C"}) ASSERT_FALSE((*m)->AddFolder(ctx, f));
  ASSERT_FALSE((*m)->Close(ctx));
  (*plugins::mailstorage::pgsql2::settings::GetParams("example.org"))->RecoveryEnabled = true;
  // The message is already marked deleted, so EXPUNGE and CLOSE would have something to remove
  // there. That STATUS still gives 1 at the end shows that they did not.
  Append("__RECOVERY__", {"\\Deleted"});
  Start();
  std::string got = Script(R"PY(
cmd('a LOGIN u@example.org pw')
lit('b APPEND INBOX (\\Seen \\Flagged) "7-Feb-1994 21:52:25 -0800"', msg("one"))
lit('c APPEND INBOX "7-Feb-1994 21:52:25"', msg("no zone"))
lit('d APPEND "No Such" ()', msg("x"))
lit('e APPEND a^b', msg("x"))
lit('f APPEND ""', msg("x"))
lit('g APPEND "SHAREDROOT"', msg("x"))
cmd('h SELECT A')
lit('i APPEND A () "1-Jan-2030 00:00:00 +0000"', msg("selected"))
lit('j APPEND INBOX () "1-Jan-2001 00:00:00 +0000"', msg("other"))
lit('k APPEND A "1-Jan-2030 00:00:00 +0000"', sized(1048576))
lit('l APPEND A', sized(1048577))
cmd('m CHECK')
cmd('n COPY 1 A.')
cmd('o COPY 1 "No Such"')
cmd('p COPY 1 __RECOVERY__')
cmd('q COPY 1 "SHAREDROOT"')
cmd('r COPY 1 a^b')
cmd('s COPY 1:* INBOX')
cmd('t UID COPY 2 B')
cmd('u STATUS INBOX (MESSAGES)')
for flags in ['()', '(\\Deleted)', '(\\Deleted)', '()', '(\\Deleted \\Seen)']:
    lit('v APPEND B ' + flags, msg("b"))
cmd('w EXAMINE B')
cmd('x EXPUNGE')
cmd('y CLOSE')
cmd('z CHECK')
cmd('A SELECT B')
cmd('B EXPUNGE')
cmd('C EXPUNGE')
lit('D APPEND C (\\Deleted)', msg("c"))
lit('E APPEND C', msg("c"))
cmd('F SELECT C')
cmd('G CLOSE')
cmd('H EXPUNGE')
cmd('I STATUS C (MESSAGES)')
cmd('J SELECT __RECOVERY__')
cmd('K EXPUNGE')
cmd('L CLOSE')
cmd('M STATUS __RECOVERY__ (MESSAGES)')
cmd('N SELECT INBOX')
cmd('O CLOSE')
cmd('P NOOP')
)PY");
  // An unreadable date is BAD, a literal over the size limit is refused
  // before it is sent; a message of exactly the limit is stored. Messages dated after the selection
  // are recent. EXPUNGE lines name each message as it stands after the lines before it (the former
  // 3, 4 and 6). CLOSE after EXAMINE and in the recovery folder removes nothing, and leaves no
  // folder selected.
  EXPECT_EQ(got, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
b OK APPEND completed.
c BAD Error in IMAP command
d NO [TRYCREATE] Mailbox doesn't exist: "No Such"
e NO [CANNOT] Invalid mailbox name. Name has one of (^)
f NO [CANNOT] Invalid mailbox name. Name is empty
g NO [CANNOT] Not material folder
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 0 EXISTS
* 0 RECENT
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 1] Predicted next UID
h OK [READ-WRITE] Select completed
* 1 EXISTS
* 1 RECENT
i OK APPEND completed.
j OK APPEND completed.
* 2 EXISTS
* 2 RECENT
k OK APPEND completed.
l NO [CANNOT] Message size limit exceeded
* 2 EXISTS
* 0 RECENT
m OK CHECK completed
n NO [CANNOT] Selected mailbox and target are the same
o NO [TRYCREATE] Mailbox doesn't exist: "No Such"
p NO [CANNOT] Can't copy to recovery folder.
q NO [CANNOT] target mailbox is not material folder
r NO [CANNOT] Invalid mailbox name. Name has one of (^)
s OK COPY completed.
t OK UID COPY completed.
* STATUS INBOX (MESSAGES 4)
u OK STATUS completed.
v OK APPEND completed.
v OK APPEND completed.
v OK APPEND completed.
v OK APPEND completed.
v OK APPEND completed.
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ()] Read-only mailbox.
* 6 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 7] Predicted next UID
w OK [READ-ONLY] Examine completed
x NO [READ-ONLY] Mailbox not writeable.
y OK CLOSE completed.
z NO mailbox selected
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 6 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 7] Predicted next UID
A OK [READ-WRITE] Select completed
* 3 EXPUNGE
* 3 EXPUNGE
* 4 EXPUNGE
B OK EXPUNGE completed.
C OK EXPUNGE completed.
D OK APPEND completed.
E OK APPEND completed.
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
F OK [READ-WRITE] Select completed
G OK CLOSE completed.
H NO mailbox selected
* STATUS C (MESSAGES 1)
I OK STATUS completed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 1 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 2] Predicted next UID
J OK [READ-WRITE] Select completed
K NO [CANNOT] Can't delete from recovery folder.
L OK CLOSE completed.
* STATUS __RECOVERY__ (MESSAGES 1)
M OK STATUS completed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 4 EXISTS
* 2 RECENT
* OK [UNSEEN 2] Message 2 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 5] Predicted next UID
N OK [READ-WRITE] Select completed
O OK CLOSE completed.
P OK NOOP completed
)");
}

// The same queries run twice against one server, first without a quota and then with 1 MiB, so the
// two transcripts differ only by the limit until the second goes on to fill the mailbox.
TEST_F(MessageCommands, QuotaRepliesAndRefusals) {
  // The header and the blank line take 23 bytes, so the message is exactly 600 * 1024 bytes and is
  // reported as STORAGE 600.
  Append("INBOX", {}, "From: a@example.org\r\n\r\n" + std::string(600 * 1024 - 23, 'x'));
  auto m = mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  // COPY needs a target other than the selected INBOX, or it would be refused for that reason
  // before the quota matters.
  ASSERT_FALSE((*m)->AddFolder(ctx, "A"));
  ASSERT_FALSE((*m)->Close(ctx));
  Start();
  // These commands change nothing, so both runs can share them. The quota root is matched without
  // regard to case and echoed as the client wrote it. GETQUOTAROOT answers even for a folder that
  // does not exist, but refuses an empty name.
  std::string queries = R"PY(
cmd('b GETQUOTAROOT INBOX')
cmd('c GETQUOTAROOT "No Such"')
cmd('d GETQUOTA "User quota"')
cmd('e GETQUOTA "user QUOTA"')
cmd('f GETQUOTA other')
cmd('g GETQUOTAROOT ""')
)PY";
  // The login is added here and not in the queries, as each script is a new connection.
  std::string without = Script("cmd('a LOGIN u@example.org pw')" + queries);
  // Without a limit the resource list is empty: the 600 KiB in use are not reported either.
  EXPECT_EQ(without, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
* QUOTAROOT INBOX "User quota"
* QUOTA "User quota" ()
b OK GETQUOTAROOT completed.
* QUOTAROOT "No Such" "User quota"
* QUOTA "User quota" ()
c OK GETQUOTAROOT completed.
* QUOTA "User quota" ()
d OK GETQUOTA completed.
* QUOTA "user QUOTA" ()
e OK GETQUOTA completed.
f NO Quota root doesn't exist
g NO [CANNOT] Invalid mailbox name. Name is empty
)");

  // 1 MiB: 600 KiB used; a copy of them does not fit, an append does until
  // the usage equals the quota.
  directory->quotaMB["u@example.org"] = 1;
  // Copying would need 600 + 600 = 1200 KiB of 1024 and is refused. The append brings the usage to
  // 600 + 424 = 1024, exactly the limit, and is accepted. After that even the 44 bytes of "over"
  // do not fit. The 424 KiB also stay below the message size limit, so only the quota decides.
  std::string with = Script("cmd('a LOGIN u@example.org pw')" + queries + R"PY(
cmd('h SELECT INBOX')
cmd('i COPY 1 A')
lit('j APPEND INBOX "1-Jan-2030 00:00:00 +0000"', sized(424 * 1024))
cmd('k GETQUOTAROOT INBOX')
lit('l APPEND INBOX', msg("over"))
cmd('m STATUS INBOX (MESSAGES)')
)PY");
  // STORAGE gives the usage and then the limit, both in KiB. MESSAGES 2 at the end shows that the
  // refused append stored nothing.
  EXPECT_EQ(with, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
* QUOTAROOT INBOX "User quota"
* QUOTA "User quota" (STORAGE 600 1024)
b OK GETQUOTAROOT completed.
* QUOTAROOT "No Such" "User quota"
* QUOTA "User quota" (STORAGE 600 1024)
c OK GETQUOTAROOT completed.
* QUOTA "User quota" (STORAGE 600 1024)
d OK GETQUOTA completed.
* QUOTA "user QUOTA" (STORAGE 600 1024)
e OK GETQUOTA completed.
f NO Quota root doesn't exist
g NO [CANNOT] Invalid mailbox name. Name is empty
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 1 EXISTS
* 0 RECENT
* OK [UNSEEN 1] Message 1 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 2] Predicted next UID
h OK [READ-WRITE] Select completed
i NO [CANNOT] No space for messages to copy
* 2 EXISTS
* 1 RECENT
j OK APPEND completed.
* QUOTAROOT INBOX "User quota"
* QUOTA "User quota" (STORAGE 1024 1024)
k OK GETQUOTAROOT completed.
l NO [CANNOT] User quota exceeded
* STATUS INBOX (MESSAGES 2)
m OK STATUS completed.
)");
}

}  // namespace
}  // namespace orvo::engines::mail::imap
