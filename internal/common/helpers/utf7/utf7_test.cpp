#include "internal/common/helpers/utf7/utf7.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

using namespace orvo::common::helpers::utf7;

namespace {

orvo::Result<std::string> Encode(std::string_view s) {
  auto t = Encoding.NewEncoder();
  return TransformString(*t, s);
}

orvo::Result<std::string> Decode(std::string_view s) {
  auto t = Encoding.NewDecoder();
  return TransformString(*t, s);
}

// Feeds the transformer srcChunk bytes at a time into a dst of dstSize
// bytes (grown only when no unit fits), as a stream user would.
orvo::Result<std::string> Chunked(Transformer& t, std::string_view s, size_t srcChunk,
                                  size_t dstSize) {
  std::string pending, out;
  for (size_t pos = 0; pos < s.size() || pos == 0; pos += srcChunk) {
    pending += s.substr(pos, srcChunk);
    bool atEOF = pos + srcChunk >= s.size();
    for (;;) {
      std::string dst(dstSize, '\0');
      TransformResult r = t.Transform(dst, pending, atEOF);
      out.append(dst.data(), r.nDst);
      pending.erase(0, r.nSrc);
      if (r.err == ErrShortDst) {
        if (r.nDst == 0 && r.nSrc == 0) dstSize *= 2;
        continue;
      }
      if (r.err == ErrShortSrc) {
        EXPECT_FALSE(atEOF);
        break;
      }
      if (r.err) return orvo::Fail(r.err);
      EXPECT_TRUE(pending.empty());
      break;
    }
    if (s.empty()) break;
  }
  return out;
}

struct Pair {
  std::string utf8, mutf7;
};

const std::vector<Pair> kPairs = {
    {"", ""},
    {"INBOX", "INBOX"},
    {"Tom & Jerry", "Tom &- Jerry"},
    {"&&", "&-&-"},
    {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
    {"Мои документы", "&BBwEPgQ4- &BDQEPgQ6BEMEPAQ1BD0EQgRL-"},
    {"台北/日本語", "&U,BTFw-/&ZeVnLIqe-"},
    {"日本語&Co", "&ZeVnLIqe-&-Co"},
    {"😀", "&2D3eAA-"},
    {"a😀b€c", "a&2D3eAA-b&IKw-c"},
    {"Ünïcödé", "&ANw-n&AO8-c&APY-d&AOk-"},
    {"a\x01"
     "b",
     "a&AAE-b"},
    {"~peter/mail/&U,BTFw-", "~peter/mail/&-U,BTFw-"},
};

// doveadm's converter, the reference IMAP servers agree with. Returns the
// output line, or nothing when it refused the name.
std::optional<std::string> Doveadm(bool fromUtf7, const std::string& name) {
  std::string cmd = std::string("doveadm mailbox mutf7 ") + (fromUtf7 ? "-7 " : "") + "'" + name +
                    "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HaveDoveadm() { return system("command -v doveadm >/dev/null 2>&1") == 0; }

const std::vector<std::string> kMalformed = {
    "&BBIERQ-&BBIERQ-",  // two shift sequences back to back
    "&AEE-",             // a plain letter inside a shift sequence
    "a\tb",              // not printable ASCII
    "a\rb",
    "a\nb",
    "caf\xc3\xa9",  // raw UTF-8
    "&BBI=-",       // padding
    "&BBIERQ",      // ends inside the sequence
    "x&",
    "&2D0-",           // high surrogate alone
    "&2D3eAA-x&3gA-",  // low surrogate alone
    "&2D0AQQ-",        // high surrogate followed by a non-surrogate
    "&AA-",            // one byte: not a whole unit
    "&A-",             // not base64
    "&BB/-",           // "/" is not in the modified alphabet
    "&BB\x01-",
};

}  // namespace

TEST(Utf7, EncodesAndDecodesTheTable) {
  for (const auto& p : kPairs) {
    auto e = Encode(p.utf8);
    ASSERT_TRUE(e.has_value()) << p.utf8;
    EXPECT_EQ(*e, p.mutf7) << p.utf8;
    auto d = Decode(p.mutf7);
    ASSERT_TRUE(d.has_value()) << p.mutf7;
    EXPECT_EQ(*d, p.utf8);
  }
  // A byte that does not start a character is encoded as U+FFFD.
  EXPECT_EQ(*Encode("x\xffy"), "x&,,0-y");
  EXPECT_EQ(*Decode("x&,,0-y"), "x\xef\xbf\xbdy");
  // "&-" may follow a shift sequence; so may a direct character.
  EXPECT_EQ(*Decode("&BBI-&-"), "В&");
  EXPECT_EQ(*Decode("&BBI-.&BBI-"), "В.В");
}

TEST(Utf7, RejectsMalformedInput) {
  for (const auto& m : kMalformed) {
    auto d = Decode(m);
    ASSERT_FALSE(d.has_value()) << m << " gave " << *d;
    EXPECT_EQ(d.error(), ErrInvalidUTF7);
  }
}

TEST(Utf7, StreamsInPiecesLikeWhole) {
  for (size_t chunk : {1, 2, 3, 7}) {
    for (size_t dst : {1, 4, 64}) {
      for (const auto& p : kPairs) {
        encoder e;
        auto got = Chunked(e, p.utf8, chunk, dst);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, p.mutf7) << p.utf8 << " chunk " << chunk << " dst " << dst;
        decoder d;
        got = Chunked(d, p.mutf7, chunk, dst);
        ASSERT_TRUE(got.has_value()) << p.mutf7;
        EXPECT_EQ(*got, p.utf8) << p.mutf7 << " chunk " << chunk << " dst " << dst;
      }
      for (const auto& m : kMalformed) {
        decoder d;
        EXPECT_FALSE(Chunked(d, m, chunk, dst).has_value()) << m << " chunk " << chunk;
      }
    }
  }
}

TEST(Utf7, ShortBuffersAskForMore) {
  encoder e;
  // A run cut at the end of the buffer waits for the rest of the run.
  char dst[64];
  TransformResult r = e.Transform(dst, "ab\xd0\x92\xd1", false);
  EXPECT_EQ(r.err, ErrShortSrc);
  EXPECT_EQ(r.nSrc, 2u);
  EXPECT_EQ(std::string(dst, r.nDst), "ab");
  r = e.Transform(std::span<char>(dst, 1), "&", true);
  EXPECT_EQ(r.err, ErrShortDst);
  EXPECT_EQ(r.nSrc, 0u);

  decoder d;
  r = d.Transform(dst, "x&BBI", false);
  EXPECT_EQ(r.err, ErrShortSrc);
  EXPECT_EQ(r.nSrc, 1u);
  // After a reset a shift sequence may come first again.
  r = d.Transform(dst, "&BBI-", false);
  EXPECT_FALSE(r.err);
  r = d.Transform(dst, "&BBI-", true);
  EXPECT_EQ(r.err, ErrInvalidUTF7);
  d.Reset();
  r = d.Transform(dst, "&BBI-", true);
  EXPECT_FALSE(r.err);
}

TEST(Utf7, AgreesWithDoveadm) {
  if (!HaveDoveadm()) GTEST_SKIP() << "doveadm is not installed";
  for (const auto& p : kPairs) {
    if (p.utf8.empty() || p.utf8.find('\x01') != std::string::npos) continue;
    EXPECT_EQ(Doveadm(false, p.utf8), std::optional<std::string>(*Encode(p.utf8))) << p.utf8;
    EXPECT_EQ(Doveadm(true, p.mutf7), std::optional<std::string>(p.utf8)) << p.mutf7;
  }
  for (const std::string m : {"&BBIERQ-&BBIERQ-", "&AEE-", "&BBI=-", "&BBIERQ", "&2D0-", "&AA-"})
    EXPECT_EQ(Doveadm(true, m), std::nullopt) << m;
}
