// The folder commands end to end: a client on a real socket, the session,
// the mailbox layer and the PostgreSQL mail storage. Only the password
// check is a stand-in.
#include <gtest/gtest.h>

#include "internal/engines/mail/imap/test_support.h"

namespace orvo::engines::mail::imap {
namespace {

using FolderCommands = testing::ImapClientTest;

// All commands share one connection, so each one works on what the earlier ones left, and moving a
// line changes the replies after it. The one transcript compared at the end also proves the
// absence of stray untagged lines. Creating "My Box.Sub" makes its parent as well, which is why
// the next CREATE of "My Box" is refused. LSUB is first empty because creating a folder does not
// subscribe to it.
TEST_F(FolderCommands, RepliesOfEachCommand) {
  // This message is seen and the next is not, so SELECT names message 2 as the first unseen and
  // STATUS gives UNSEEN 1 of MESSAGES 2.
  Append("INBOX", {"\\Seen"});
  // The second message takes UID 2, hence UIDNEXT 3 in each SELECT and STATUS reply. SIZE 58 is
  // the total of both messages.
  Append("INBOX", {});
  // Both messages are stored before the client connects, so they count as old and the folder shows
  // RECENT 0.
  Start();
  // RENAME takes the subfolder along and creates the missing parent: "My Box" with "My Box.Sub"
  // becomes Other, Other.Box and Other.Box.Sub. DELETE refuses a folder that has children, so
  // Other.Box can go only after Other.Box.Sub. STATUS items are split at single spaces and put in
  // upper case: two spaces give an empty item, "RECENT," keeps its comma and is unknown, and a
  // repeated "unseen" is answered once. A name of blanks counts as empty, like "". Listing with
  // the pattern "([" matches nothing and is no error.
  std::string got = Run(R"PY(
for c in ['a LOGIN u@example.org pw', 'b SELECT INBOX', 'c SELECT inbox', 'd EXAMINE INBOX',
          'e SELECT ""', 'f SELECT "  "', 'g SELECT "a^b"', 'h SELECT "No Such"',
          'i NOOP', 'j CREATE "My Box.Sub"', 'k CREATE "My Box"', 'l LIST "" "My*"',
          'm LIST "" ""', 'n LIST "" "(["', 'o LSUB "" "My*"', 'p SUBSCRIBE "My Box.Sub"',
          'q SUBSCRIBE "My Box.Sub"', 'r LSUB "" "My*"', 's UNSUBSCRIBE "My Box.Sub"',
          't UNSUBSCRIBE "My Box.Sub"', 'u UNSUBSCRIBE INBOX', 'v STATUS INBOX (UIDNEXT MESSAGES)',
          'w STATUS INBOX (unseen recent unseen deleted size)', 'x STATUS INBOX (MESSAGES FOO)',
          'y STATUS INBOX (MESSAGES  UNSEEN)', 'y1 STATUS INBOX (X)', 'y2 STATUS INBOX (uidnext Messages bogus)',
          'y3 STATUS INBOX (RECENT,)', 'z STATUS "No Such" (MESSAGES)',
          'A RENAME "" ""', 'B RENAME "X" ""', 'C RENAME "My Box" INBOX',
          'D RENAME "No Such" Y', 'E RENAME INBOX Y', 'F RENAME "My Box" Other.Box',
          'G LIST "" "Other*"', 'H DELETE Other', 'I DELETE Other.Box',
          'J DELETE INBOX', 'K DELETE "No Such"', 'L CREATE a^b', 'M DELETE Other.Box.Sub',
          'N DELETE Other.Box', 'O SELECT "No Such"', 'P NOOP']:
    cmd(c)
)PY");
  // STATUS answers in its own order, RECENT is always 0, a BAD item reply
  // is not counted as an invalid command (five in a row go on), and a
  // refused SELECT keeps the folder selected before it (the NOOPs).
  EXPECT_EQ(got, R"(* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE
a OK Logged in.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 2] Message 2 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
b OK [READ-WRITE] Select completed
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen \*)] Flags permitted.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 2] Message 2 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
c OK [READ-WRITE] Select completed
* OK [CLOSED] Previous mailbox closed.
* FLAGS ($Forwarded \Answered \Deleted \Draft \Flagged \Seen)
* OK [PERMANENTFLAGS ()] Read-only mailbox.
* 2 EXISTS
* 0 RECENT
* OK [UNSEEN 2] Message 2 is first unseen
* OK [UIDVALIDITY N] UIDs valid
* OK [UIDNEXT 3] Predicted next UID
d OK [READ-ONLY] Examine completed
e NO [CANNOT] Invalid mailbox name. Name is empty
f NO [CANNOT] Invalid mailbox name. Name is empty
g NO [CANNOT] Invalid mailbox name. Name has one of (^)
h NO [TRYCREATE] Mailbox doesn't exist: "No Such"
* 2 EXISTS
* 0 RECENT
i OK NOOP completed
j OK CREATE completed.
k NO [CANNOT] Mailbox already exist: "My Box"
* LIST (\HasChildren) "." "My Box"
* LIST (\HasNoChildren) "." "My Box.Sub"
l OK LIST completed.
* LIST (\Noselect) "." ""
m OK LIST completed.
n OK LIST completed.
o OK LSUB completed.
p OK SUBSCRIBE completed.
q NO [CANNOT] Mailbox already subscribed: "My Box.Sub"
* LSUB () "." "My Box.Sub"
r OK LSUB completed.
s OK UNSUBSCRIBE completed.
t NO [CANNOT] Mailbox not subscribed: "My Box.Sub"
u NO [CANNOT] Protected mailbox: INBOX
* STATUS INBOX (MESSAGES 2 UIDNEXT 3)
v OK STATUS completed.
* STATUS INBOX (RECENT 0 UNSEEN 1 DELETED 0 SIZE 58)
w OK STATUS completed.
x BAD Error in IMAP command STATUS: Invalid status item FOO.
y BAD Error in IMAP command STATUS: Invalid status item .
y1 BAD Error in IMAP command STATUS: Invalid status item X.
y2 BAD Error in IMAP command STATUS: Invalid status item BOGUS.
y3 BAD Error in IMAP command STATUS: Invalid status item RECENT,.
z NO [TRYCREATE] Mailbox doesn't exist: "No Such"
A NO [CANNOT] Invalid mailbox new name. Name is empty
B NO [CANNOT] Invalid mailbox new name. Name is empty
C NO [CANNOT] Mailbox already exist: INBOX
D NO [TRYCREATE] Mailbox doesn't exist: "No Such"
E NO [CANNOT] Protected mailbox: INBOX
F OK RENAME completed.
* LIST (\HasChildren) "." Other
* LIST (\HasChildren) "." Other.Box
* LIST (\HasNoChildren) "." Other.Box.Sub
G OK LIST completed.
H NO [CANNOT] Mailbox has subfolder
I NO [CANNOT] Mailbox has subfolder
J NO [CANNOT] Protected mailbox: INBOX
K NO [TRYCREATE] Mailbox doesn't exist: "No Such"
L NO [CANNOT] Invalid mailbox name. Name has one of (^)
M OK DELETE completed.
N OK DELETE completed.
O NO [TRYCREATE] Mailbox doesn't exist: "No Such"
* 2 EXISTS
* 0 RECENT
P OK NOOP completed
)");
}

}  // namespace
}  // namespace orvo::engines::mail::imap
