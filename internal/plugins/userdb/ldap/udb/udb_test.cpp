/*
 * Runs the LDAP user lookups, logins, alias expansion and address lists against the test directory
 * that ldaptest describes, plus two checks of plain string helpers. A test adjusts a provider's
 * fields, registers it and opens a connection by its source ID; Open and OpenErr do the last two
 * steps for the fixture's own provider. A second provider made inside a test must be registered
 * and opened by hand. Expected addresses, group names and counts come from the directory's
 * entries, so a change there has to be matched here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/userdb/ldap/ldaptest/ldaptest.h"
#include "internal/plugins/userdb/ldap/udb/conn.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"

namespace orvo::plugins::userdb::ldap::udb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace lt = ldaptest;

// Strips the trace before taking the text, so that tests can compare the bare message for
// equality.
std::string Text(const orvo::Error& e) { return common::trace::UnTrace(e).Text(); }

// Filter metacharacters, NUL and non-ASCII bytes become a backslash and two lower-case hex digits,
// byte by byte: the two UTF-8 bytes of ö give \c3\b6. The last row holds characters that are
// special in a DN but not in a filter, and they must pass unchanged.
TEST(Filter, EscapesTheBytesOfRFC4515) {
  // The NUL row gives its length, 5, because a string built from the bare literal would stop at
  // the NUL and lose the x.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain@example.org", "plain@example.org"},
      {"*", "\\2a"},
      {"a(b)c", "a\\28b\\29c"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"jö", "j\\c3\\b6"},
      {"=,+<>#;", "=,+<>#;"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.out) << c.in;
}

// The value runs from the first equals sign to the first comma, or to the end where the DN has a
// single part.
TEST(Filter, FirstRDNValue) {
  EXPECT_EQ(FirstRDNValue("uid=u1,ou=people,dc=example,dc=org"), "u1");
  EXPECT_EQ(FirstRDNValue("cn=solo"), "solo");
}

// A listener that takes connections into its backlog and never answers.
class SilentServer {
 public:
  // Nothing calls accept: the kernel completes the handshake for connections in the backlog, so a
  // client connects at once and then waits for a reply that does not come.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the kernel pick a free one, so parallel runs do not
    // collide.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    // The chosen port is known only after bind, so it is read back into the same structure for
    // URL().
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on.
std::string DeadURL() { return "ldap://127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// Gives each test a provider of its own. Tests edit p first and then call Open or OpenErr, both of
// which register it again.
class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    p = lt::Provider(Sid());
  }
  // The counter is static, so it runs on across all tests of the process: src1, src2 and so on. A
  // repeated ID would let one test's registration replace another's.
  std::string Sid() const {
    static std::atomic<int> n{0};
    return "src" + std::to_string(++n);
  }
  // A failure is recorded and comes back as null rather than ending the test, so callers assert on
  // the pointer before using it.
  std::unique_ptr<activeConn> Open() {
    lt::Register(p);
    auto c = OpenConnection(ctx, p->SourceID);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  // Gives a default error if the connection opened after all, so a comparison with the expected
  // message then fails.
  orvo::Error OpenErr() {
    lt::Register(p);
    auto c = OpenConnection(ctx, p->SourceID);
    return c ? orvo::Error() : c.error();
  }

  common::Context ctx = common::Context::Background();
  // Shared with open connections: the quota and alias tests change fields after Open and expect
  // the next call on the same connection to follow them.
  std::shared_ptr<LdapConnectionParams> p;
};

// The addresses are tried in order, so the dead port in front must not keep the working server
// from being reached.
TEST_F(Directory, ConnectionFailsOverAndReportsNotConnected) {
  const auto& s = lt::Get();
  p->ConnectURIs = {DeadURL(), s.PlainURL};
  ASSERT_TRUE(Open());

  // A server that refuses the service bind is left for the next one.
  auto bad = lt::Provider(Sid());
  // With a single address there is no next server, so the refused bind ends in the same general
  // message as an unreachable one.
  bad->ConnectURIs = {s.PlainURL};
  bad->ConnectPassword = "wrong";
  lt::Register(bad);
  EXPECT_EQ(Text(OpenConnection(ctx, bad->SourceID).error()), "not connected");

  // Two dead ports, no address at all, and two URL schemes that are not accepted: the caller sees
  // one message for all three.
  for (auto urls : std::vector<std::vector<std::string>>{
           {DeadURL(), DeadURL()}, {}, {"ldapi:///x", "http://127.0.0.1/"}}) {
    p->ConnectURIs = urls;
    EXPECT_EQ(Text(OpenErr()), "not connected");
  }
  // An ID that was not registered has its own message, which tells a configuration mistake from a
  // server that is down.
  EXPECT_EQ(Text(OpenConnection(ctx, "no-such-source").error()), "no connection with this ID");
}

TEST_F(Directory, PasswordsStayOutOfLogsAndErrors) {
  common::journal::SetTargetType(1);
  // Debug output is on so that the check covers the most talkative logging.
  common::journal::SetDebug(true);
  ::testing::internal::CaptureStdout();
  // A wrong service password makes the bind fail, which brings the failure path into the captured
  // log.
  p->ConnectPassword = "svc-secret-4711";
  auto err = OpenErr();
  // The working password is put back so that the connection opens and the second failure comes
  // from the user's login.
  p->ConnectPassword = lt::Get().SvcPassword;
  auto c = Open();
  ASSERT_TRUE(c);
  auto login = c->CheckAuth(ctx, "u1@example.org", "user-secret-4712", false);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The setting belongs to the process and not to the fixture, so it is switched off again for
  // later tests.
  common::journal::SetDebug(false);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->Authenticated);
  // The failures are told, without either password.
  EXPECT_THAT(out, ::testing::HasSubstr("LDAP bind to"));
  // The third secret is the password that worked, since a successful bind must not log it either.
  // The substring check above shows that bind messages were captured; without it an empty log
  // would pass.
  for (const std::string& secret :
       {std::string("svc-secret-4711"), std::string("user-secret-4712"), lt::Get().SvcPassword}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.Text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(Directory, BindDNWithoutPasswordBindsAnonymously) {
  p->ConnectPassword = "";
  auto c = Open();
  ASSERT_TRUE(c);
  // Anonymous reads are allowed by the fixture, so the search works.
  auto got = c->UserByEmail(ctx, "u1@example.org");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "u1@example.org");
}

TEST_F(Directory, TLSWithVerifiedCertificateAndMinimumVersion) {
  const auto& s = lt::Get();
  p->ConnectURIs = {s.TLSURL};
  // The server offers TLS 1.2 at most.
  for (std::string v : {"", "1.3"}) {
    p->ConnectTLSMinVer = v;
    EXPECT_EQ(Text(OpenErr()), "not connected") << v;
  }
  // A minimum at or below 1.2 leaves a version both sides can speak. It is a lower bound, not an
  // exact choice, so 1.0 and 1.1 connect too.
  for (std::string v : {"1.2", "1.0", "1.1"}) {
    p->ConnectTLSMinVer = v;
    auto c = Open();
    ASSERT_TRUE(c) << v;
    auto got = c->UserByEmail(ctx, "u1@example.org");
    EXPECT_TRUE(got) << v;
  }
  // The certificate does not name 127.0.0.2: the host check refuses it, and
  // the plain server after it takes over.
  p->ConnectTLSMinVer = "1.2";
  // The mismatched server is tried alone first: with the plain one behind it, a successful open
  // would not show that it had been refused.
  p->ConnectURIs = {s.TLSWrongHostURL};
  EXPECT_EQ(Text(OpenErr()), "not connected");
  p->ConnectURIs = {s.TLSWrongHostURL, s.PlainURL};
  EXPECT_TRUE(Open());
}

// The server takes the connection but sends no answer to the bind, so the wait has to end at the
// 300 ms deadline. Open() is not used because it passes ctx, which has no deadline.
TEST_F(Directory, RequestsEndAtTheCallersDeadline) {
  SilentServer silent;
  p->ConnectURIs = {silent.URL()};
  auto [short_ctx, cancel] = common::WithTimeout(ctx, std::chrono::milliseconds(300));
  lt::Register(p);
  auto c = OpenConnection(short_ctx, p->SourceID);
  // Called only after the attempt has returned, so that the deadline and not a cancellation ends
  // it.
  cancel();
  ASSERT_FALSE(c);
  EXPECT_EQ(Text(c.error()), "not connected");
}

TEST_F(Directory, PagedSearchReturnsMoreThanTheServerSizeLimit) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto all = c->Search(ctx, "", "(objectClass=inetOrgPerson)", Scope::Subtree, {"mail"});
  ASSERT_TRUE(all) << all.error().Text();
  // The bulk entries number 450, so passing this bound takes all of them and at least one named
  // user.
  EXPECT_GT(all->size(), 450u);
  // A bad filter is an error, not an empty answer.
  auto bad = c->Search(ctx, "", "(mail=", Scope::Subtree, {"mail"});
  EXPECT_FALSE(bad);
  // A base object that does not exist is no entry.
  auto gone =
      c->Search(ctx, "cn=gone,ou=groups," + lt::Get().Base, "(objectClass=*)", Scope::Base, {"dn"});
  // An LDAP server reports a missing base as noSuchObject; Search turns that one result into a
  // successful empty list, so callers need no special case.
  ASSERT_TRUE(gone);
  EXPECT_THAT(*gone, IsEmpty());
}

// A failed login is a successful call with Authenticated false; an error is kept for input that is
// no address. Callers must therefore look at both.
TEST_F(Directory, CheckAuth) {
  p->MasterUserGroup = "masters";
  auto c = Open();
  ASSERT_TRUE(c);
  struct Case {
    std::string email, password;
    // The first flag asks for the master check, the other two are the expected results. Without
    // the request a real master such as admin1 still logs in, but IsMaster stays false.
    bool master, ok, isMaster;
  } cases[] = {
      {"u1@example.org", "pw1", false, true, false},
      {" u1@example.org ", "pw1", true, true, false},
      {"u1@example.org", "wrong", true, false, false},
      {"nobody@example.org", "pw1", false, false, false},
      {"admin1@example.org", "mpw1", true, true, true},
      {"admin1@example.org", "mpw1", false, true, false},
      {"we*ird(1)\\x@example.org", "wpw", false, true, false},
      {"*@example.org", "pw1", false, false, false},
  };
  // The last row guards the escaping: taken as a pattern, *@example.org would also match u1, whose
  // password is pw1. Taken literally it finds only its own entry, and that password fails.
  for (const auto& k : cases) {
    auto got = c->CheckAuth(ctx, k.email, k.password, k.master);
    ASSERT_TRUE(got) << k.email << ": " << got.error().Text();
    EXPECT_EQ(got->Authenticated, k.ok) << k.email;
    EXPECT_EQ(got->IsMaster, k.isMaster) << k.email;
  }
  EXPECT_EQ(Text(c->CheckAuth(ctx, "no-at-sign", "x", false).error()), "invalid email");
}

TEST_F(Directory, MasterUsersThroughMemberOfAndNonDNMembers) {
  // No direct member match (wrong member attribute): memberOf decides.
  p->MasterUserGroup = "masters";
  // The groups do not keep their members under this attribute, so the direct lookup finds nothing
  // and the result has to come from memberOf.
  p->GroupMemberAttr = "uniqueMember";
  auto c = Open();
  ASSERT_TRUE(c);
  auto got = c->CheckAuth(ctx, "admin1@example.org", "mpw1", true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsMaster);
  // The same path must also say no: u1 logs in but is not in the group.
  got = c->CheckAuth(ctx, "u1@example.org", "pw1", true);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->IsMaster);

  // posixGroup keeps user names, not DNs.
  auto posix = lt::Provider(Sid());
  posix->GroupObjectclass = "posixGroup";
  posix->GroupMemberAttr = "memberUid";
  // Member values are now compared with the user's name instead of the DN. The memberOf attribute
  // is emptied as well, so that the fallback cannot be what makes admin2 a master.
  posix->GroupMemberDn = false;
  posix->MemberofAttr = "";
  posix->MasterUserGroup = "pmasters";
  lt::Register(posix);
  auto pc = OpenConnection(ctx, posix->SourceID);
  ASSERT_TRUE(pc);
  got = (*pc)->CheckAuth(ctx, "admin2@example.org", "mpw2", true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Authenticated);
  EXPECT_TRUE(got->IsMaster);
}

// In LDAP a simple bind with a DN and an empty password counts as unauthenticated, and a server
// may answer it with success. The login must be refused without asking the server.
TEST_F(Directory, EmptyPasswordSendsNoBind) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto got = c->CheckAuth(ctx, "nopass@example.org", "", false);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Authenticated);
  // A later search marks the place in the log that the login has passed.
  std::string marker = "marker-" + p->SourceID + "@example.org";
  // The lookup is meant to fail; what counts is that its filter reaches the server's log. The
  // source ID in the marker keeps it apart from other tests.
  ASSERT_TRUE(c->UserByEmail(ctx, marker).error());
  // Must come before the log is read: once the marker is there, a bind sent earlier would be there
  // too, so its absence means something.
  ASSERT_TRUE(lt::LogHas(marker));
  std::string dn = "uid=nopass,ou=people," + lt::Get().Base;
  EXPECT_EQ(lt::LogText().find("BIND dn=\"" + dn + "\""), std::string::npos)
      << "an empty password reached the server";
}

TEST_F(Directory, AddressLookups) {
  auto c = Open();
  ASSERT_TRUE(c);
  // The main address as stored, for any of the user's addresses.
  EXPECT_EQ(*c->NormalizeEmail(ctx, "u2@example.org"), "U2@Example.org");
  // A second address leads to the user's main one.
  EXPECT_EQ(*c->NormalizeEmail(ctx, "u1.second@example.org"), "u1@example.org");
  EXPECT_EQ(*c->UserByEmail(ctx, " u1@example.org "), "u1@example.org");
  // Filter characters and non-ASCII letters are searched literally.
  EXPECT_EQ(*c->UserByEmail(ctx, "we*ird(1)\\x@example.org"), "we*ird(1)\\x@example.org");
  // There is an entry whose address really starts with an asterisk, and only that one may be
  // found.
  EXPECT_EQ(*c->UserByEmail(ctx, "*@example.org"), "*@example.org");
  // As a pattern u*@example.org would match u1, and the parentheses in the last address would
  // break an unescaped filter.
  for (std::string miss : {"nobody@example.org", "u*@example.org", "jörg@example.org", "(u1)@x"})
    EXPECT_EQ(Text(c->UserByEmail(ctx, miss).error()), "no user with this email") << miss;
  // Text without an at sign and empty text are told apart from an address that is well formed but
  // unknown.
  for (std::string bad : {"u1", ""}) {
    EXPECT_EQ(Text(c->UserByEmail(ctx, bad).error()), "invalid email");
    EXPECT_EQ(Text(c->NormalizeEmail(ctx, bad).error()), "invalid email");
  }
}

TEST_F(Directory, Quota) {
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->UserQuotaMB(ctx, "u1@example.org"), 500);
  // -1 is an answer and not an error. An unknown address gets it too, so it says nothing about
  // whether the user exists.
  EXPECT_EQ(*c->UserQuotaMB(ctx, "u3@example.org"), -1);
  EXPECT_EQ(*c->UserQuotaMB(ctx, "nobody@example.org"), -1);
  // A stored value that is not a number fails with the value quoted, rather than passing as -1.
  auto letters = c->UserQuotaMB(ctx, "u2@example.org");
  ASSERT_FALSE(letters);
  EXPECT_EQ(Text(letters.error()), "invalid quota value: \"lots\"");
  EXPECT_EQ(Text(c->UserQuotaMB(ctx, "u1").error()), "invalid email");
  // Changed on the open connection: u1 had 500 a moment ago and now gets -1, so the attribute name
  // is read at each call.
  p->UserQuotaAttr = "";
  EXPECT_EQ(*c->UserQuotaMB(ctx, "u1@example.org"), -1);
}

TEST_F(Directory, ExpandAlias) {
  auto c = Open();
  ASSERT_TRUE(c);
  // A failed call is recorded before the empty list is returned, so an error cannot pass for an
  // address that expands to nothing.
  auto expand = [&](const std::string& a) {
    auto got = c->ExpandAlias(ctx, a);
    EXPECT_TRUE(got) << a;
    return got ? *got : std::vector<std::string>{};
  };
  // A user's main address needs no expansion, so the list is empty and does not name the user.
  EXPECT_THAT(expand("u1@example.org"), IsEmpty());
  // The owner's mail values, every one of them.
  EXPECT_THAT(expand("one.alt@example.org"),
              ElementsAre("u1@example.org", "u1.second@example.org"));
  // A member without a mail value adds nothing.
  EXPECT_THAT(expand("staff@example.org"),
              UnorderedElementsAre("u1@example.org", "u3@example.org"));
  // Groups that name each other, or themselves, are expanded once.
  EXPECT_THAT(expand("ga@example.org"), UnorderedElementsAre("u1@example.org", "U2@Example.org"));
  EXPECT_THAT(expand("gself@example.org"), ElementsAre("u3@example.org"));
  // An alias member gives its destinations lower-cased and unexpanded; a
  // member entry that is gone is skipped.
  EXPECT_THAT(expand("mixed@example.org"),
              UnorderedElementsAre("ext1@remote.org", "ext2@remote.org", "staff@example.org",
                                   "U2@Example.org"));
  // Two values: plain addresses lower-cased; a group gives its members.
  EXPECT_THAT(expand("al1@example.org"), UnorderedElementsAre("ext1@remote.org", "ext2@remote.org",
                                                              "u1@example.org", "u3@example.org"));
  // One value with a group and a plain address gives the group's members.
  EXPECT_THAT(expand("al2@example.org"), UnorderedElementsAre("u1@example.org", "u3@example.org"));
  // Aliases that point at each other end: the second, already seen, gives
  // its destinations unexpanded.
  EXPECT_THAT(expand("loop1@example.org"),
              UnorderedElementsAre("loop1@example.org", "far@remote.org"));

  // Switched off on the open connection. The three addresses below gave results above, one through
  // each switch, and must now give none.
  p->EmailGroups = false;
  p->EmailAlternate = false;
  p->EmailRedirect = false;
  for (std::string a : {"staff@example.org", "one.alt@example.org", "al1@example.org"})
    EXPECT_THAT(expand(a), IsEmpty()) << a;
}

TEST_F(Directory, GroupMembersAndUserGroups) {
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_THAT(*c->FindGroupMembersByGroupName(ctx, "staff"),
              ElementsAre("u1@example.org", "u3@example.org"));
  // Names match without regard to case, and the members of nested groups are included.
  EXPECT_THAT(*c->FindGroupMembersByGroupName(ctx, "GA"),
              ElementsAre("u1@example.org", "U2@Example.org"));
  EXPECT_THAT(*c->FindGroupMembersByGroupName(ctx, "Отдел"), ElementsAre("jorg@example.org"));
  // The name is escaped like an address; as a pattern it would return the members of every group.
  EXPECT_THAT(*c->FindGroupMembersByGroupName(ctx, "*"), IsEmpty());

  // Reverse membership walks upwards: ga, then gb that holds ga.
  EXPECT_THAT(*c->UserGroups(ctx, "u1@example.org"), ElementsAre("staff", "ga", "gb"));
  EXPECT_THAT(*c->UserGroups(ctx, "nobody@example.org"), IsEmpty());
  // A malformed address gives an empty list here, where UserByEmail reports an error.
  EXPECT_THAT(*c->UserGroups(ctx, "u1"), IsEmpty());

  auto names = c->GroupList(ctx);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, UnorderedElementsAre("staff", "masters", "ga", "gb", "gself", "mixed",
                                           "Отдел", "Sales", "nomail"));
  // Nine groups give seven values, one of them empty, so users of this list must be ready for an
  // empty string.
  auto mails = c->GroupEmailList(ctx);
  ASSERT_TRUE(mails);
  EXPECT_THAT(*mails,
              UnorderedElementsAre("staff@example.org", "", "ga@example.org", "gb@example.org",
                                   "gself@example.org", "mixed@example.org", "otdel@example.org"));

  // Members kept as user names on posixGroup entries; direct groups only.
  auto posix = lt::Provider(Sid());
  posix->GroupObjectclass = "posixGroup";
  // The member values are plain user names, so each must be resolved to a user entry before its
  // mail can be returned.
  posix->GroupMemberAttr = "memberUid";
  posix->GroupMemberDn = false;
  posix->MemberofAttr = "";
  lt::Register(posix);
  auto pc = OpenConnection(ctx, posix->SourceID);
  ASSERT_TRUE(pc);
  EXPECT_THAT(*(*pc)->FindGroupMembersByGroupName(ctx, "devs"),
              ElementsAre("u1@example.org", "U2@Example.org"));
  EXPECT_THAT(*(*pc)->UserGroups(ctx, "u1@example.org"), ElementsAre("devs"));
  EXPECT_THAT(*(*pc)->ExpandAlias(ctx, "devs@example.org"),
              UnorderedElementsAre("u1@example.org", "U2@Example.org"));
}

TEST_F(Directory, GlobalAddressList) {
  // Several fields are read from attributes meant for other things, such as the birthday from
  // departmentNumber, which shows that the configured names alone decide.
  p->GALUserNameAttr = "cn";
  p->GALUserEmailAttr = "mail";
  p->GALUserAltEmailAttr = "description";
  p->GALUserPhoneAttr = "telephoneNumber";
  p->GALUserPhotoAttr = "jpegPhoto";
  p->GALUserBirthdayAttr = "departmentNumber";
  p->GALUserAddressAttr = "postalAddress";
  p->GALUserOrganizationAttr = "o";
  p->GALUserRoleAttr = "title";
  p->GALGroupNameAttr = "cn";
  p->GALGroupEmailAttr = "mail";
  p->GALAliasNameAttr = "cn";
  p->GALAliasEmailAttr = "mail";
  auto c = Open();
  ASSERT_TRUE(c);

  auto u1 = c->GetGALObjectInfo(ctx, " u1@example.org ");
  // Two checks in one: the call succeeded, and it found an object. Only then may the double
  // dereference below follow.
  ASSERT_TRUE(u1 && *u1);
  const auto& e = **u1;
  EXPECT_EQ(e.DisplayName, "User One");
  EXPECT_EQ(e.Email, "u1@example.org");
  // Split at ";" without the empty tail; the attribute's second value is not used.
  EXPECT_THAT(e.AltEmails, ElementsAre("u1-alt1@example.org", "u1-alt2@example.org"));
  EXPECT_EQ(e.Phone, "+1 555 0101");
  // The length of 13 is needed because the photo holds NUL bytes, which must survive the way from
  // the server.
  EXPECT_EQ(e.Photo, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01", 13));
  EXPECT_EQ(e.Birthday, "1990-01-02");
  EXPECT_EQ(e.Address, "1 Main St");
  EXPECT_EQ(e.Organization, "Example Org");
  EXPECT_EQ(e.Role, "Engineer");

  auto group = c->GetGALObjectInfo(ctx, "staff@example.org");
  ASSERT_TRUE(group && *group);
  EXPECT_EQ((*group)->DisplayName, "staff");
  EXPECT_THAT((*group)->AltEmails, IsEmpty());
  auto alias = c->GetGALObjectInfo(ctx, "al1@example.org");
  ASSERT_TRUE(alias && *alias);
  EXPECT_EQ((*alias)->DisplayName, "al1");
  auto none = c->GetGALObjectInfo(ctx, "nobody@example.org");
  // An unknown address is a success holding a null pointer, while a malformed one is an error that
  // names it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(Text(c->GetGALObjectInfo(ctx, "nobody").error()), "invalid email: nobody");
  // An address with filter characters is literal, not a pattern.
  auto star = c->GetGALObjectInfo(ctx, "*@example.org");
  ASSERT_TRUE(star && *star);
  EXPECT_EQ((*star)->DisplayName, "Star");

  auto all = c->GetGALAllUsersInfos(ctx);
  ASSERT_TRUE(all);
  std::vector<std::string> mails;
  for (const auto& i : *all) mails.push_back(i->Email);
  // Users (the 450 bulk entries over several pages; the user without a mail
  // value left out), then groups with a mail value, then aliases.
  EXPECT_EQ(std::count(mails.begin(), mails.end(), "twin@example.org"), 2);
  // 462 users less the one without mail, 6 groups and 4 aliases make 471. Users fill indexes 0 to
  // 460, so the first group is at 471 - 10 = 461 and the first alias at 471 - 4 = 467.
  EXPECT_EQ(mails.size(), 462u - 1 + 6 + 4);
  EXPECT_EQ(mails[mails.size() - 4], "al1@example.org");
  EXPECT_EQ(mails[mails.size() - 10], "staff@example.org");

  // Groups and aliases only when switched on; the extra filter narrows all.
  p->EmailGroups = false;
  p->EmailRedirect = false;
  // Unlike an address, this is a real filter, so the asterisk is a wildcard. It is given without
  // outer parentheses.
  p->GALObjectsFilter = "mail=u*";
  all = c->GetGALAllUsersInfos(ctx);
  ASSERT_TRUE(all);
  mails.clear();
  for (const auto& i : *all) mails.push_back(i->Email);
  EXPECT_THAT(mails, UnorderedElementsAre("u1@example.org", "U2@Example.org", "u3@example.org"));

  // With no GAL attributes named, no user entry qualifies.
  auto bare = lt::Provider(Sid());
  lt::Register(bare);
  auto bc = OpenConnection(ctx, bare->SourceID);
  ASSERT_TRUE(bc);
  auto empty = (*bc)->GetGALAllUsersInfos(ctx);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

}  // namespace
}  // namespace orvo::plugins::userdb::ldap::udb
