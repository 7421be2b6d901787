// The key store against the test run's PostgreSQL, and signatures checked by
// an outside verifier (Python's dkim package) against the record the store
// writes for the administrator.
#include "internal/engines/mail/extensions/dkim/dkim.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::dkim {
namespace {

namespace settingsdb = plugins::settingsdb;
namespace sdbtest = plugins::settingsdb::pgsql::testing;
using testsupport::RunPython;

class DkimKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    o = sdbtest::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    settingsdb::Settings.store(o.plugin);
  }
  void TearDown() override { settingsdb::Settings.store(nullptr); }

  // The record value of a zone line: its quoted strings joined.
  static std::string ValueOf(const std::string& line) {
    std::string out;
    std::regex str("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), str);
         it != std::sregex_iterator(); ++it)
      out += (*it)[1].str();
    return out;
  }

  common::Context ctx = common::Context::Background();
  sdbtest::Opened o;
};

TEST_F(DkimKeys, TheRecordLineCarriesThePublicKeyOfEachSize) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    ASSERT_FALSE(
        GenereateNewDkimKeyForDomain(ctx, "example.org", "sel" + std::to_string(bits), bits));
    auto stored = o.plugin->GetDkimKeySelector(ctx, "example.org");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << stored->Key;
    auto ks = GetPrivKeySelector(ctx, "example.org");
    ASSERT_TRUE(ks) << ks.error().Text();
    EXPECT_EQ(ks->second, "sel" + std::to_string(bits));
    EXPECT_EQ(EVP_PKEY_get_bits(ks->first.get()), bits);

    auto line = GetDnsTxt(ctx, "example.org");
    ASSERT_TRUE(line) << line.error().Text();
    std::string prefix = "sel" + std::to_string(bits) + "._domainkey.example.org.\tIN\tTXT\t\"";
    EXPECT_TRUE(line->starts_with(prefix)) << *line;
    // Each string of the record holds at most 255 bytes.
    std::regex str("\"([^\"]*)\"");
    int strings = 0;
    for (auto it = std::sregex_iterator(line->begin(), line->end(), str);
         it != std::sregex_iterator(); ++it, ++strings)
      EXPECT_LE((*it)[1].length(), 255);
    EXPECT_EQ(strings, bits == 1024 ? 1 : 2) << *line;
    auto pub = PublicKeyBase64(ks->first);
    ASSERT_TRUE(pub);
    EXPECT_EQ(ValueOf(*line), "v=DKIM1; h=sha256; k=rsa; p=" + *pub);
  }
}

TEST_F(DkimKeys, ANewKeyReplacesTheOldAndNamesAreAsciiForms) {
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "пример.рф", "one", 1024));
  auto first = GetDnsTxt(ctx, "пример.рф");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->starts_with("one._domainkey.xn--e1afmkfd.xn--p1ai.\t")) << *first;
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "пример.рф", "two", 1024));
  auto second = GetDnsTxt(ctx, "пример.рф");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("two._domainkey.xn--e1afmkfd.xn--p1ai.\t"));
  EXPECT_NE(ValueOf(*first), ValueOf(*second));
}

TEST_F(DkimKeys, MissingAndBrokenKeys) {
  auto none = GetDnsTxt(ctx, "nokey.example");
  ASSERT_FALSE(none);
  EXPECT_TRUE(common::trace::Is(none.error(), ErrNoDkimKeyForDomain));
  EXPECT_EQ(common::trace::UnTrace(none.error()).Text(), "no dkim key for domain");
  EXPECT_TRUE(
      common::trace::Is(GetPrivKeySelector(ctx, "nokey.example").error(), ErrNoDkimKeyForDomain));

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no PEM block", "not a key"},
      {"a block that does not parse",
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
      {"a block of another kind", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(o.plugin->SetDkimKeySelector(ctx, "broken.example", c.text, "s"));
    auto got = GetPrivKeySelector(ctx, "broken.example");
    ASSERT_FALSE(got);
    EXPECT_FALSE(common::trace::Is(got.error(), ErrNoDkimKeyForDomain));
  }

  EXPECT_TRUE(GenereateNewDkimKeyForDomain(ctx, "x.example", "s", 0));
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "x.example", "s", 1024));
  ASSERT_FALSE(RemoveDomainKey(ctx, "x.example"));
  EXPECT_TRUE(
      common::trace::Is(GetPrivKeySelector(ctx, "x.example").error(), ErrNoDkimKeyForDomain));
}

TEST_F(DkimKeys, MoveDomainKeyMovesInOneStep) {
  // From a domain without a key: nothing changes.
  ASSERT_FALSE(o.plugin->SetDkimKeySelector(ctx, "target.example", "kept", "k"));
  ASSERT_FALSE(MoveDomainKey(ctx, "nokey.example", "target.example"));
  EXPECT_EQ(o.plugin->GetDkimKeySelector(ctx, "target.example")->Key, "kept");

  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "old.example", "mv", 1024));
  auto key = o.plugin->GetDkimKeySelector(ctx, "old.example")->Key;
  // A delete that fails leaves both domains as they were: the new domain
  // does not get a copy.
  o.Run(ctx,
        "create function no_delete() returns trigger language plpgsql as "
        "$$ begin raise exception 'no deletes'; end $$");
  o.Run(ctx,
        "create trigger no_delete before delete on dkim for each row execute "
        "function no_delete()");
  EXPECT_TRUE(MoveDomainKey(ctx, "old.example", "target.example"));
  EXPECT_EQ(o.plugin->GetDkimKeySelector(ctx, "target.example")->Key, "kept");
  EXPECT_EQ(o.plugin->GetDkimKeySelector(ctx, "old.example")->Key, key);

  o.Run(ctx, "drop trigger no_delete on dkim");
  ASSERT_FALSE(MoveDomainKey(ctx, "old.example", "target.example"));
  auto moved = o.plugin->GetDkimKeySelector(ctx, "target.example");
  EXPECT_EQ(moved->Key, key);
  EXPECT_EQ(moved->Selector, "mv");
  EXPECT_EQ(o.plugin->GetDkimKeySelector(ctx, "old.example")->Key, "");
}

TEST_F(DkimKeys, TheZoneCheckerTakesTheRecordLine) {
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "example.org", "big", 2048));
  auto line = GetDnsTxt(ctx, "example.org");
  ASSERT_TRUE(line);
  testsupport::TempDir dir;
  auto zone = dir.path() / "example.org.zone";
  testsupport::WriteFile(zone,
                         "$ORIGIN example.org.\n$TTL 300\n"
                         "@ IN SOA ns.example.org. root.example.org. 1 3600 600 86400 300\n"
                         "@ IN NS ns.example.org.\nns IN A 192.0.2.1\n" +
                             *line + "\n");
  std::string cmd =
      "nsd-checkzone example.org " + zone.string() + " >" + (dir.path() / "out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream f(dir.path() / "out");
  std::string out((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(rc, 0) << out;
}

// The verifier of Python's dkim package, with the record given as the DNS
// answer; prints "ok" or "bad".
constexpr const char* kVerify = R"(
import sys, dkim
record, message = sys.stdin.buffer.read().split(b"\n", 1)
def dns(name, timeout=5):
    return record if name.rstrip(b".") == b"sel._domainkey.example.org" else None
print("ok" if dkim.verify(message, dnsfunc=dns) else "bad")
)";

TEST_F(DkimKeys, SignaturesVerify) {
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(ctx, "example.org", "sel", 2048));
  auto ks = GetPrivKeySelector(ctx, "example.org");
  ASSERT_TRUE(ks);
  auto line = GetDnsTxt(ctx, "example.org");
  ASSERT_TRUE(line);
  std::string record = ValueOf(*line);

  std::string longLine(1500, 'x');
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"plain",
       "From: A <a@example.org>\r\nTo: b@remote.example\r\nSubject: hi\r\n"
       "Date: Tue, 03 Dec 2024 10:15:00 +0300\r\nMessage-ID: <1@example.org>\r\n\r\n"
       "Hello.\r\n"},
      {"folded fields, blanks and empty lines at the end",
       "From:   a@example.org  \r\nSubject: one\r\n\ttwo   three\r\nTo: b@remote.example,\r\n"
       " c@remote.example\r\nX-Other: not signed\r\n\r\n  indented \t line  \r\n\r\n\r\n"},
      {"bare line feeds", "From: a@example.org\nSubject: lf\n\nline one\nline two\n"},
      {"no body", "From: a@example.org\r\nSubject: empty\r\n\r\n"},
      {"two To fields, the last signed",
       "From: a@example.org\r\nTo: x@r.example\r\n"
       "To: y@r.example\r\n\r\nbody\r\n"},
      {"multipart with long lines and 8-bit text",
       "From: =?utf-8?b?0JDQvdC90LA=?= <a@example.org>\r\nTo: b@remote.example\r\n"
       "Subject: =?utf-8?b?0J/RgNC40LLQtdGC?=\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Привет, мир! " +
           longLine +
           "\r\n.leading dot\r\n--b1\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "AAECAwQFBgcICQ==\r\n--b1--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_ = Sign(c.message, "example.org", ks->second, ks->first, 1700000000);
    ASSERT_TRUE(signed_) << signed_.error().Text();
    EXPECT_TRUE(
        signed_->starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
                             "d=example.org; s=sel;"))
        << *signed_;
    EXPECT_TRUE(signed_->ends_with(c.message));
    EXPECT_EQ(signed_->find("DKIM-Signature", 1), std::string::npos);
    // Lines of the new field stay short.
    auto fieldEnd = signed_->size() - c.message.size();
    for (size_t pos = 0; pos < fieldEnd;) {
      auto nl = signed_->find("\r\n", pos);
      EXPECT_LE(nl - pos, 78u);
      pos = nl + 2;
    }
    EXPECT_EQ(RunPython(kVerify, record + "\n" + *signed_), "ok\n");
  }

  // A changed body or signed field fails; a field outside the list does not.
  std::string msg = cases[0].message;
  auto s = Sign(msg, "example.org", "sel", ks->first, 1700000000);
  ASSERT_TRUE(s);
  std::string body = *s, subject = *s, other = *s;
  body.replace(body.find("Hello."), 6, "Hullo.");
  subject.replace(subject.find("Subject: hi"), 11, "Subject: ho");
  other.insert(other.size() - std::string("\r\nHello.\r\n").size(), "X-Added: yes\r\n");
  EXPECT_EQ(RunPython(kVerify, record + "\n" + body), "bad\n");
  EXPECT_EQ(RunPython(kVerify, record + "\n" + subject), "bad\n");
  EXPECT_EQ(RunPython(kVerify, record + "\n" + other), "ok\n");
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::dkim
