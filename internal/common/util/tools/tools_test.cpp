/*
 * Tests how logins are split into local part and domain, how random letters are drawn, and how
 * text is sealed and opened with AES-GCM under a caller's key. The sealing tests draw their keys
 * from GenRandomString, whose letters are one byte each, so the asked length is also the key size
 * in bytes. ZerosB64 supplies well-formed base64 of a chosen byte length, to reach the length
 * checks behind the base64 decoder. The last test hands a sealed text to Python and opens what
 * Python seals in return.
 */
#include "internal/common/util/tools/tools.h"

#include <set>

#include <gtest/gtest.h>

#include "tests/testsupport/python.h"

namespace orvo::common::util::tools {
namespace {

// Trimming covers Unicode blanks (U+00A0, U+3000) and lower-casing covers Cyrillic. Without an "@"
// the whole login is the local part. In "a@b@c" the domain is only "b", the piece up to the second
// "@", while Email keeps the full text.
TEST(SplitEmail, NormalisesAndSplits) {
  struct Case {
    std::string in, email, local, domain;
  } cases[] = {
      {"  John.Doe@Example.COM \t", "john.doe@example.com", "john.doe", "example.com"},
      {"NoAtSign ", "noatsign", "noatsign", ""},
      {"a@b@c", "a@b@c", "a", "b"},
      {"@domain.ru", "@domain.ru", "", "domain.ru"},
      {"user@", "user@", "user", ""},
      {"", "", "", ""},
      {"\u00a0Иван@Пример.РФ\u3000", "иван@пример.рф", "иван", "пример.рф"},
  };
  for (const auto& c : cases) {
    auto p = SplitEmail(c.in);
    EXPECT_EQ(p.Email, c.email) << c.in;
    EXPECT_EQ(p.LocalPart, c.local) << c.in;
    EXPECT_EQ(p.Domain, c.domain) << c.in;
    EXPECT_EQ(GetDomain(c.in), c.domain) << c.in;
  }
}

TEST(GenRandomString, LettersOnlyOfTheAskedLength) {
  EXPECT_EQ(GenRandomString(0), "");
  auto a = GenRandomString(32), b = GenRandomString(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Over many draws every letter shows up and nothing else does.
  std::set<char> seen;
  // With even draws each of the 52 letters is expected about 385 times in 20000, so a missing
  // letter points to the generator and not to chance.
  for (char c : GenRandomString(20000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 52u);
  for (char c : seen) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << c;
}

// Standard base64 of n zero bytes.
std::string ZerosB64(size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in(n, '\0'), out;
  // Three bytes make four characters and a shorter last group is padded: 11 bytes give three full
  // groups and "AAA=", 16 characters in all.
  for (size_t i = 0; i < n; i += 3) {
    size_t left = std::min<size_t>(3, n - i);
    out += t[0];
    out += t[0];
    out += left > 1 ? t[0] : '=';
    out += left > 2 ? t[0] : '=';
  }
  return out;
}

TEST(Seal, FreshNonceEachTimeAndBothOpen) {
  std::string key = GenRandomString(32);
  auto s1 = EncryptString("secret password", key);
  auto s2 = EncryptString("secret password", key);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);
  // 16 base64 characters decode to exactly 12 bytes, the length of the nonce.
  EXPECT_NE(s1->substr(0, 16), s2->substr(0, 16));  // the nonce itself differs
  EXPECT_EQ(DecryptString(*s1, key).value(), "secret password");
  EXPECT_EQ(DecryptString(*s2, key).value(), "secret password");
}

TEST(Seal, EmptyTextAndKeySizes) {
  auto s = EncryptString("", GenRandomString(32));
  ASSERT_TRUE(s);
  // 28 bytes fill ten base64 groups, the last one padded, hence 40 characters.
  EXPECT_EQ(s->size(), 40u);  // 12-byte nonce + 16-byte tag
  for (size_t n : {16, 24, 32}) {
    std::string key = GenRandomString(n);
    auto sealed = EncryptString("x", key);
    ASSERT_TRUE(sealed) << n;
    EXPECT_EQ(DecryptString(*sealed, key).value(), "x");
  }
  auto bad = EncryptString("x", "short key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "crypto/aes: invalid key size 9");
}

TEST(Seal, RefusesWhatWasNotSealedWithTheKey) {
  std::string key = GenRandomString(32);
  auto sealed = EncryptString("pa ss@wo:rd/", key).value();
  const std::string authFailed = "cipher: message authentication failed";

  auto other = DecryptString(sealed, GenRandomString(32));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), authFailed);

  // One changed character anywhere (nonce, ciphertext or tag) is refused.
  for (size_t pos : {size_t{0}, size_t{20}, sealed.size() - 6}) {
    // The text is 12 bytes, so the sealed form is 12+12+16 = 40 bytes, or 56 characters. Position
    // 0 falls in the nonce, 20 in byte 15 (ciphertext) and 50 in the tag, clear of the "==" at the
    // end, so the base64 stays valid and the tag check must refuse it.
    std::string t = sealed;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    auto r = DecryptString(t, key);
    ASSERT_FALSE(r) << pos;
    EXPECT_EQ(r.error().Text(), authFailed) << pos;
  }

  // One byte short of a nonce.
  auto eleven = DecryptString(ZerosB64(11), key);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), ErrCiphertextTooShort);
  EXPECT_EQ(eleven.error().Text(), "ciphertext too short");

  // A whole nonce, but only 8 bytes where the tag needs 16: this is reported as failed
  // authentication, not as a short text.
  auto twenty = DecryptString(ZerosB64(20), key);
  ASSERT_FALSE(twenty);
  EXPECT_EQ(twenty.error().Text(), authFailed);

  // In turn: characters outside the alphabet, a stray "=" after a full group, missing padding, and
  // data after the padding.
  for (const char* junk : {"not base64!", "QUJD=", "QU", "QUJDRA=A"}) {
    auto r = DecryptString(junk, key);
    ASSERT_FALSE(r) << junk;
    EXPECT_NE(r.error().Text().find("illegal base64 data"), std::string::npos) << junk;
  }
}

// The sealed form is plain AES-GCM (nonce, ciphertext, tag), so another
// implementation opens ours and ours opens its.
TEST(Seal, InteroperatesWithPythonCryptography) {
  std::string key = GenRandomString(32);
  std::string text = "Пароль with spaces";
  std::string sealed = EncryptString(text, key).value();
  std::string py =
      "import base64,os,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k,s=sys.stdin.read().split()\n"
      "k=k.encode(); d=base64.b64decode(s)\n"
      "t=AESGCM(k).decrypt(d[:12], d[12:], None)\n"
      "n=os.urandom(12)\n"
      "sys.stdout.write(t.decode()+chr(10)+base64.b64encode(n+AESGCM(k).encrypt(n,t,None)).decode()"
      ")\n";
  std::string out = testsupport::RunPython(py, key + " " + sealed);
  // The script prints the opened text, a newline and its own sealed text. The sample text holds no
  // newline, so the first one found is the divider.
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl), text);
  EXPECT_EQ(DecryptString(out.substr(nl + 1), key).value(), text);
}

}  // namespace
}  // namespace orvo::common::util::tools
