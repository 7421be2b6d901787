// Real-shaped messages (testdata/, made by Python's email package and by
// swaks): written back byte for byte, and decoded to the texts Python's
// email package finds in them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/writer.h"
#include "tests/testsupport/python.h"

namespace orvo::common::rawmessage {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ORVO_SOURCE_DIR) / "internal/common/rawmessage/testdata";

std::string load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> corpus() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.path().extension() == ".eml") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// What WriteTo must give for a message: the received header fields in
// order, each line ended by CRLF, without MIME-Version (and without
// Content-Transfer-Encoding for a multipart), under one Mime-Version field;
// then the body untouched. Worked out here line by line, apart from the
// reader.
std::string expectedWriteTo(const std::string& msg) {
  size_t end = 0;
  std::vector<std::string> fields;
  while (end < msg.size()) {
    size_t nl = msg.find('\n', end);
    std::string line = msg.substr(end, nl - end);
    end = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t')
      fields.back() += line + "\r\n";
    else
      fields.push_back(line + "\r\n");
  }
  auto name = [](const std::string& f) {
    std::string n = f.substr(0, f.find(':'));
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
  bool multipart = false;
  for (const auto& f : fields) {
    std::string lower = f;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name(f) == "content-type" && lower.find("multipart/") != std::string::npos)
      multipart = true;
  }
  std::string out = "Mime-Version: 1.0\r\n";
  for (const auto& f : fields) {
    if (name(f) == "mime-version") continue;
    if (multipart && name(f) == "content-transfer-encoding") continue;
    out += f;
  }
  return out + "\r\n" + msg.substr(end);
}

TEST(Corpus, WriteToGivesTheMessageBack) {
  auto names = corpus();
  ASSERT_GE(names.size(), 14u);
  for (const auto& n : names) {
    std::string msg = load(kCorpus / n);
    auto e = Read(std::make_shared<StringReader>(msg));
    ASSERT_TRUE(e) << n << ": " << e.error().Text();
    StringOutput out;
    ASSERT_FALSE(e->WriteTo(out)) << n;
    EXPECT_EQ(out.str(), expectedWriteTo(msg)) << n;
  }
}

// Every text part, depth first and into attached messages, as Python's
// walk() visits them: "TEXT <hex of the UTF-8 text>" or "ERROR <what>".
void texts(const RawEntity& e, std::string& out) {
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto p = mr->NextPart();
      if (!p) {
        if (p.error() != ErrEOF) out += "ERROR parts\n";
        return;
      }
      texts(*p, out);
    }
  }
  if (e.mediaType == "message/rfc822") {
    auto inner = Read(e.Body);
    if (inner) texts(*inner, out);
    return;
  }
  if (!e.mediaType.starts_with("text/")) return;
  auto cs = e.mediaParams.find("charset");
  TextReader r = TextBodyReader(e.Header.Get("Content-Transfer-Encoding"),
                                cs == e.mediaParams.end() ? "us-ascii" : cs->second, e.Body);
  if (r.err) {
    out += "ERROR charset\n";
    return;
  }
  std::string text;
  orvo::Error err = ReadAll(*r.r, text);
  out += "TEXT " + hex(text) + "\n";
  if (err) out += "ERROR read\n";
}

constexpr const char* kPythonTexts = R"(
import sys, email
from email import policy
for path in sys.stdin.read().split():
    with open(path, 'rb') as f:
        # From bytes: a binary file would be read with newline translation.
        msg = email.message_from_bytes(f.read(), policy=policy.compat32)
    print('FILE', path.rsplit('/', 1)[-1])
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() != 'text':
            continue
        data = part.get_payload(decode=True)
        try:
            text = data.decode(part.get_content_charset() or 'us-ascii', 'replace')
        except LookupError:
            print('ERROR charset')
            continue
        print('TEXT', text.encode('utf-8').hex())
)";

std::string ourTexts(const std::string& name, const std::string& msg) {
  std::string out = "FILE " + name + "\n";
  auto e = Read(std::make_shared<StringReader>(msg));
  if (!e) return out + "ERROR header\n";
  texts(*e, out);
  return out;
}

TEST(Corpus, DecodedTextsEqualPythons) {
  std::string paths, ours;
  for (const auto& n : corpus()) {
    // Python reads on where our reader stops, by design: checked below.
    if (n == "missing_close.eml" || n == "preamble_5000.eml") continue;
    paths += (kCorpus / n).string() + "\n";
    ours += ourTexts(n, load(kCorpus / n));
  }
  EXPECT_EQ(ours, testsupport::RunPython(kPythonTexts, paths));
  EXPECT_THAT(ours, HasSubstr("FILE unknown_charset.eml\nERROR charset\n"));
}

TEST(Corpus, WhereOurReaderStops) {
  // The last part has no close delimiter: its text comes with the error.
  std::string cut = ourTexts("cut", load(kCorpus / "missing_close.eml"));
  EXPECT_EQ(cut, "FILE cut\nTEXT " + hex("first part\r\n") + "\nTEXT " +
                     hex("second part, never closed\r\n") + "\nERROR read\nERROR parts\n");
  // A preamble line longer than the reader's buffer ends the parts at once.
  EXPECT_EQ(ourTexts("pre", load(kCorpus / "preamble_5000.eml")), "FILE pre\nERROR parts\n");
}

// Writes the entity again part by part through CreateWriter/CreatePart.
orvo::Error rewrite(const RawEntity& e, Writer& w) {
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto p = mr->NextPart();
      if (!p) return p.error() == ErrEOF ? orvo::Error() : p.error();
      auto pw = w.CreatePart(p->Header);
      if (!pw) return pw.error();
      if (orvo::Error err = rewrite(*p, **pw)) return err;
      if (orvo::Error err = (*pw)->Close()) return err;
    }
  }
  return Copy(w, *e.Body);
}

TEST(Corpus, RewrittenTreesDecodeTheSame) {
  testsupport::TempDir dir;
  std::string paths, ours;
  for (const auto& n : corpus()) {
    if (n == "missing_close.eml" || n == "preamble_5000.eml") continue;
    std::string msg = load(kCorpus / n);
    auto e = Read(std::make_shared<StringReader>(msg));
    ASSERT_TRUE(e) << n;
    auto out = std::make_shared<StringOutput>();
    auto w = CreateWriter(out, e->Header);
    ASSERT_TRUE(w) << n;
    ASSERT_FALSE(rewrite(*e, **w)) << n;
    ASSERT_FALSE((*w)->Close()) << n;
    testsupport::WriteFile(dir.path() / n, out->str());
    paths += (dir.path() / n).string() + "\n";
    std::string again = ourTexts(n, out->str());
    EXPECT_EQ(again, ourTexts(n, msg)) << n;
    ours += again;
  }
  EXPECT_EQ(ours, testsupport::RunPython(kPythonTexts, paths));
}

}  // namespace
}  // namespace orvo::common::rawmessage
