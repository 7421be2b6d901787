/*
 * Exercises the raw header layer from both ends: text goes in through Read or ReadHeader and the
 * parsed fields are checked, then fields and media types are formatted and, in several cases,
 * parsed again to prove that nothing was lost. mustRead gives most reading tests an entity whose
 * header is filled and whose body starts right after the empty line. lines and unfold take folded
 * output apart independently of the reader. Where a limit matters, the expected lengths are exact,
 * so a change in folding or in the bounds shows up here.
 */
#include "internal/common/rawmessage/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/rawmessage/entity.h"

namespace orvo::common::rawmessage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drains the reader and expects a normal end; when reading fails, the bytes read before the
// failure are still returned for the comparison.
std::string readAll(Reader& r) {
  std::string s;
  EXPECT_FALSE(ReadAll(r, s));
  return s;
}

// A failed read is recorded as a test failure, and an empty entity is returned so that the error
// result is not dereferenced.
RawEntity mustRead(std::string text) {
  auto e = Read(std::make_shared<StringReader>(std::move(text)));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  return e ? std::move(*e) : RawEntity{};
}

// Each part between hyphens gets one capital and the rest in lower case, so MIME becomes Mime. An
// empty part, as in x--y, is kept. A single non-token byte leaves the whole name untouched.
TEST(CanonicalKey, Forms) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"message-id", "Message-Id"},
      {"MIME-VERSION", "Mime-Version"},
      {"content-transfer-encoding", "Content-Transfer-Encoding"},
      {"dkim-signature", "Dkim-Signature"},
      {"x--y", "X--Y"},
      {"with space", "with space"},
      {"x(y)", "x(y)"},  // parentheses are no token characters
  };
  for (auto& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.want) << c.in;
}

// Header and body treat bare LF differently: the raw field lines are normalised to CRLF, while the
// body bytes must come through unchanged. The fold's line end and two blanks collapse to one blank
// in the value.
TEST(ReadHeader, BareLineFeedsKeepBodyAndGiveCRLFRawBytes) {
  RawEntity e = mustRead("Subject: hi\nX-Folded: a\n  b\n\nline1\nline2\n");
  ASSERT_EQ(e.Header.Len(), 2u);
  EXPECT_EQ(e.Header.At(0).raw, "Subject: hi\r\n");
  EXPECT_EQ(e.Header.At(1).raw, "X-Folded: a\r\n  b\r\n");
  EXPECT_EQ(e.Header.Get("x-folded"), "a b");
  EXPECT_EQ(readAll(*e.Body), "line1\nline2\n");
}

// The last line may lack a line end and still counts as a field, with CRLF added to its raw bytes.
// An empty first line ends the header at once, so text that looks like a field after it belongs to
// the body.
TEST(ReadHeader, EndsAtEndOfInputOrEmptyFirstLine) {
  RawEntity e = mustRead("A: 1\r\nB: 2");
  EXPECT_EQ(e.Header.Get("A"), "1");
  EXPECT_EQ(e.Header.Get("B"), "2");
  EXPECT_EQ(e.Header.At(1).raw, "B: 2\r\n");
  EXPECT_EQ(readAll(*e.Body), "");

  RawEntity empty = mustRead("\r\nA: 1\r\n");
  EXPECT_EQ(empty.Header.Len(), 0u);
  EXPECT_EQ(readAll(*empty.Body), "A: 1\r\n");
}

// Each line is trimmed and joined with one blank. The second line holds only blanks, so it adds
// nothing to the value and causes no double blank, yet it stays in the raw bytes so that the field
// can be written back exactly.
TEST(ReadHeader, UnfoldsDroppingEmptyPieces) {
  RawEntity e = mustRead("Subject:   one  \r\n \t\r\n\t two\t\r\n   three\r\n\r\n");
  EXPECT_EQ(e.Header.Get("Subject"), "one two three");
  EXPECT_EQ(e.Header.At(0).raw, "Subject:   one  \r\n \t\r\n\t two\t\r\n   three\r\n");
}

// Blanks before the colon are dropped from the key. A line with an empty name is skipped together
// with its continuation; if only the first line were skipped, the continuation would end up in the
// Subject value.
TEST(ReadHeader, NamesAroundTheColon) {
  RawEntity e = mustRead("Subject : spaced\r\n: no name\r\n  continued\r\nTo: x\r\n\r\n");
  ASSERT_EQ(e.Header.Len(), 2u);
  EXPECT_EQ(e.Header.At(0).key, "Subject");
  EXPECT_EQ(e.Header.Get("subject"), "spaced");
  EXPECT_EQ(e.Header.Get("To"), "x");
}

// The first case starts with a blank although there is no field to continue; its error quotes the
// line with that blank, hence the two blanks in the text. In the second case B is never reached,
// so one field is kept.
TEST(ReadHeader, MalformedInputKeepsTheFieldsBefore) {
  struct {
    const char* in;
    const char* err;
    size_t kept;
  } cases[] = {
      {" Subject: x\r\n\r\n", "message: malformed MIME header initial line:  Subject: x", 0},
      {"A: 1\r\nno colon here\r\nB: 2\r\n\r\n",
       "message: malformed MIME header line: no colon here", 1},
      {"A: 1\r\nSub ject: x\r\n\r\n", "message: malformed MIME header key: Sub ject", 1},
      {"A: 1\r\nK\xc3\xa9y: x\r\n\r\n", "message: malformed MIME header key: K\xc3\xa9y", 1},
  };
  for (auto& c : cases) {
    auto br = std::make_shared<BufReader>(std::make_shared<StringReader>(c.in));
    Header h;
    orvo::Error err = ReadHeader(*br, h);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(h.Len(), c.kept) << c.in;
    // ReadHeader leaves the earlier fields in its output argument, but Read gives no entity at all
    // for the same input.
    EXPECT_FALSE(Read(std::make_shared<StringReader>(c.in)).has_value());
  }
}

// The line is far longer than the reader's default buffer of 4096 bytes, so it has to be assembled
// over many fills.
TEST(ReadHeader, LinesOfAnyLengthWithinTheBounds) {
  std::string subject(100000, 'x');
  RawEntity e = mustRead("Subject: " + subject + "\r\n\r\nbody");
  EXPECT_EQ(e.Header.Get("Subject"), subject);
  EXPECT_EQ(readAll(*e.Body), "body");
}

TEST(ReadHeader, BoundsStopCraftedHeaders) {
  std::string many;
  // The loop runs up to and including the limit, giving 10001 fields. The last one triggers the
  // error, and exactly 10000 are kept.
  for (size_t i = 0; i <= kMaxHeaderFields; i++) many += "A:\n";
  Header h;
  BufReader br(std::make_shared<StringReader>(many + "\n"));
  orvo::Error err = ReadHeader(br, h);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("header fields"));
  EXPECT_EQ(h.Len(), kMaxHeaderFields);

  // The value alone fills the whole byte limit, so the name in front of it takes the block over.
  std::string huge = "Subject: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n";
  Header h2;
  BufReader br2(std::make_shared<StringReader>(huge));
  err = ReadHeader(br2, h2);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("header block longer than"));
}

// Lookups ignore case and Get returns the topmost match, while Values lists matches from the top
// down.
TEST(Header, LookupsAndTopInsertion) {
  RawEntity e = mustRead("Received: upper\r\nSubject: s\r\nReceived: lower\r\n\r\n");
  Header& h = e.Header;
  EXPECT_EQ(h.Get("received"), "upper");
  EXPECT_THAT(h.Values("RECEIVED"), ElementsAre("upper", "lower"));
  EXPECT_TRUE(h.Has("subject"));
  EXPECT_FALSE(h.Has("to"));
  EXPECT_EQ(h.Get("to"), "");

  h.Add("received", "newest");
  EXPECT_THAT(h.Values("Received"), ElementsAre("newest", "upper", "lower"));
  EXPECT_EQ(h.At(0).key, "Received");
  // An added field has no received bytes, and this empty text is what makes the writer format it
  // from key and value.
  EXPECT_EQ(h.At(0).raw, "");

  // The copy shares its fields with the original but has its own list, so Set on one must not show
  // in the other. Set also moves the field: Subject stood third in the copy and is now at the top.
  Header copy = h.Copy();
  copy.Set("Subject", "changed");
  EXPECT_EQ(h.Get("Subject"), "s");
  EXPECT_EQ(copy.Get("Subject"), "changed");
  EXPECT_EQ(copy.At(0).key, "Subject");

  // Del removes every field with the key, here three, and only Subject remains. The copy still
  // lists all three below.
  h.Del("RECEIVED");
  EXPECT_EQ(h.Len(), 1u);
  auto m = copy.Map();
  EXPECT_THAT(m["Received"], ElementsAre("newest", "upper", "lower"));
  EXPECT_THAT(m["Subject"], ElementsAre("changed"));
}

// The blank between two adjacent encoded words is not part of the text; the one in the decoded
// result comes from the underscore in the second word.
TEST(Header, FieldIteratorDeletesAndDecodes) {
  RawEntity e = mustRead(
      "Subject: =?utf-8?B?0J/RgNC40LLQtdGC?= =?utf-8?Q?_world?=\r\n"
      "X-A: 1\r\n"
      "Subject: =?windows-1251?B?z/Do4uXy?=\r\n"
      "X-A: 2\r\n\r\n");
  Header& h = e.Header;
  HeaderFields subjects = h.FieldsByKey("subject");
  EXPECT_EQ(subjects.Len(), 2u);
  ASSERT_TRUE(subjects.Next());
  auto [text, err] = subjects.Text();
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "Привет world");
  ASSERT_TRUE(subjects.Next());
  auto [raw, err2] = subjects.Text();
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), "mime: unhandled charset \"windows-1251\"");
  EXPECT_EQ(raw, "=?windows-1251?B?z/Do4uXy?=");
  EXPECT_FALSE(subjects.Next());

  HeaderFields all = h.Fields();
  std::vector<std::string> seen;
  while (all.Next()) {
    seen.push_back(all.Key() + "=" + all.Value().substr(0, 1));
    // Deleting the current field must neither skip nor repeat a neighbour, so all four fields are
    // still seen below.
    if (all.Key() == "X-A") all.Del();
  }
  EXPECT_THAT(seen, ElementsAre("Subject==", "X-A=1", "Subject==", "X-A=2"));
  EXPECT_EQ(h.Len(), 2u);
  // Len counts the fields present now, not those the walk has visited, so it drops from four to
  // two.
  EXPECT_EQ(all.Len(), 2u);
  HeaderFields left = h.Fields();
  ASSERT_TRUE(left.Next());
  // Raw gives the received bytes with the encoded words as they were; decoding happens only in
  // Text.
  EXPECT_EQ(*left.Raw(), "Subject: =?utf-8?B?0J/RgNC40LLQtdGC?= =?utf-8?Q?_world?=\r\n");
}

// The type and the parameter names are lowered, but a parameter's value keeps its case, which
// matters for a boundary.
TEST(Header, ContentTypeParsing) {
  RawEntity e = mustRead("Content-Type: Multipart/Mixed; Boundary=\"AbC dEf\"\r\n\r\n");
  auto [type, params, err] = e.Header.ContentType();
  EXPECT_FALSE(err);
  EXPECT_EQ(type, "multipart/mixed");
  EXPECT_EQ(params["boundary"], "AbC dEf");
  EXPECT_EQ(e.mediaType, "multipart/mixed");
  EXPECT_NE(e.MultipartReader(), nullptr);

  RawEntity none = mustRead("Subject: x\r\n\r\n");
  auto none_ct = none.Header.ContentType();
  EXPECT_EQ(none_ct.type, "text/plain");
  EXPECT_TRUE(none_ct.params.empty());
  EXPECT_FALSE(none_ct.err);
  // Only Content-Type has a default. A missing Content-Disposition is reported as an error.
  EXPECT_TRUE(none.Header.ContentDisposition().err);

  RawEntity bad = mustRead("Content-Type: text/plain; =x\r\n\r\n");
  auto bad_ct = bad.Header.ContentType();
  EXPECT_TRUE(bad_ct.err);
  EXPECT_EQ(bad_ct.type, "text/plain; =x");
  EXPECT_TRUE(bad_ct.params.empty());
  // The raw value stands in for the type after a parse error, and as it does not say multipart, no
  // reader is made.
  EXPECT_EQ(bad.MultipartReader(), nullptr);

  // Malformed, but the raw text still says multipart: no boundary, so the
  // first part fails at once.
  RawEntity badmp = mustRead("Content-Type: multipart/mixed; boundary\r\n\r\n--x\r\n");
  auto mr = badmp.MultipartReader();
  ASSERT_NE(mr, nullptr);
  EXPECT_FALSE(mr->NextPart().has_value());
}

TEST(MediaType, ParametersAndContinuations) {
  struct {
    const char* in;
    const char* type;
    Params params;
    bool err;
  } cases[] = {
      {"text/plain; charset=UTF-8; format=flowed;",
       "text/plain",
       {{"charset", "UTF-8"}, {"format", "flowed"}},
       false},
      {"TEXT/HTML ; CHARSET = \"koi8-r\"", "text/html", {{"charset", "koi8-r"}}, false},
      {"attachment; filename=\"C:\\dir\\a.txt\"",
       "attachment",
       {{"filename", "C:\\dir\\a.txt"}},
       false},
      {"attachment; filename=\"a\\\"b\"", "attachment", {{"filename", "a\"b"}}, false},
      {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; "
       "title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
       "application/x-stuff",
       {{"title", "This is even more ***fun*** isn't it!"}},
       false},
      {"attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf",
       "attachment",
       {{"filename", "отчёт.pdf"}},
       false},
      {"attachment; filename*=koi8-r''%CF%D4%DE%A3%D4.pdf",
       "attachment",
       {{"filename", "отчёт.pdf"}},
       false},
      // Charset and language may both be left out; the bytes are then UTF-8.
      {"attachment; filename*=''plain%20text.txt",
       "attachment",
       {{"filename", "plain text.txt"}},
       false},
      {"attachment; filename*=''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf",
       "attachment",
       {{"filename", "отчёт.pdf"}},
       false},
      {"attachment; filename*0*=''a%20; filename*1=b", "attachment", {{"filename", "a b"}}, false},
      // The pieces' bytes are joined before the charset applies: a letter
      // whose two bytes two pieces share comes out whole.
      {"attachment; filename*0*=utf-8''%D0; filename*1*=%BE.txt",
       "attachment",
       {{"filename", "о.txt"}},
       false},
      {"attachment; filename*0*=koi8-r''%CF%D4; filename*1*=%DE%A3%D4.pdf",
       "attachment",
       {{"filename", "отчёт.pdf"}},
       false},
      {"text/plain; a=1; a=2", "", {}, true},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}, false},
      {"text/", "", {}, true},
      {"/plain", "", {}, true},
      {"text/plain x", "", {}, true},
      {"text/plain; a=\"unterminated", "text/plain", {}, true},
  };
  // Failures come in two kinds: a bad type or conflicting duplicate gives an empty type, while an
  // unterminated quote keeps the type and drops the parameters. Repeating a parameter with the
  // same value is no error. A backslash escapes a quote but stays as it is in a path such as
  // C:\dir.
  for (auto& c : cases) {
    MediaType mt = ParseMediaType(c.in);
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params, c.params) << c.in;
    EXPECT_EQ(static_cast<bool>(mt.err), c.err) << c.in;
  }
}

TEST(MediaType, Formatting) {
  // Parameters come out sorted by name, so the same set gives the same text.
  EXPECT_EQ(FormatMediaType("Text/Plain", {{"format", "flowed"}, {"charset", "utf-8"}}),
            "text/plain; charset=utf-8; format=flowed");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "a b\"c.txt"}}),
            "attachment; filename=\"a b\\\"c.txt\"");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "отчёт 1.pdf"}}),
            "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf");
  // Line breaks and other controls cannot stand in a field as they are.
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "a\r\nBcc: x@y"}}),
            "attachment; filename*=utf-8''a%0D%0ABcc%3A%20x%40y");
  // Control bytes and letters outside ASCII have to survive being encoded and parsed again, not
  // merely look right when written.
  for (std::string value : {std::string("a\r\nBcc: x@y"), std::string("отчёт\t1.pdf")}) {
    MediaType back = ParseMediaType(FormatMediaType("attachment", {{"filename", value}}));
    EXPECT_EQ(back.params["filename"], value);
  }
  // An invalid type or parameter name cannot be expressed, so the result is empty.
  EXPECT_EQ(FormatMediaType("text plain", {}), "");
  EXPECT_EQ(FormatMediaType("text/plain", {{"bad name", "x"}}), "");

  // A parameter longer than a line may be goes in pieces that each fit a
  // line, so that folding the field never cuts into a value: a run without
  // blanks, words with quotes, and bytes that need encoding (letters of two
  // bytes, which pieces may cut between, and control bytes) all read back
  // as they were.
  std::string words, encoded;
  // This gives 1800 bytes that need quoting. The next line gives 900 bytes which all need percent
  // encoding, about 2700 characters once written.
  for (int i = 0; i < 300; i++) words += "a \"b\" ";
  for (int i = 0; i < 300; i++) encoded += "\xd1\x91\x01";
  for (const std::string& value : {std::string(2000, 'a'), words, encoded}) {
    Field f;
    f.key = "Content-Type";
    f.value = FormatMediaType("multipart/mixed", {{"boundary", "b1"}, {"name", value}});
    auto line = FormatField(f, 0);
    ASSERT_TRUE(line);
    // Measures each written line without its CRLF, then steps past both.
    for (std::string_view rest = *line; !rest.empty();) {
      size_t end = rest.find("\r\n");
      ASSERT_NE(end, std::string_view::npos);
      EXPECT_LE(end, 78u) << rest.substr(0, end);
      rest.remove_prefix(end + 2);
    }
    // The extra CRLF is the empty line that ends the header block.
    RawEntity back = mustRead(*line + "\r\n");
    MediaType mt = ParseMediaType(back.Header.Get("Content-Type"));
    EXPECT_FALSE(mt.err);
    EXPECT_EQ(mt.type, "multipart/mixed");
    EXPECT_EQ(mt.params["boundary"], "b1");
    EXPECT_EQ(mt.params["name"], value);
  }

  Header h;
  h.SetContentType("multipart/mixed", {{"boundary", "b1"}});
  EXPECT_EQ(h.Get("Content-Type"), "multipart/mixed; boundary=b1");
  h.SetContentDisposition("inline", {});
  EXPECT_EQ(h.Get("Content-Disposition"), "inline");
  // An invalid type replaces the earlier value with an empty one; the old multipart type does not
  // survive.
  h.SetContentType("not a type", {});
  EXPECT_EQ(h.Get("Content-Type"), "");
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
    // Without this stop, adding 2 to npos would wrap round to 1 and the loop would never end.
    if (end == std::string::npos) break;
    out.push_back(s.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Unfolds the way the header reader does.
std::string unfold(const std::vector<std::string>& ls) {
  std::string v;
  for (const auto& l : ls) {
    size_t b = l.find_first_not_of(" \t"), e = l.find_last_not_of(" \t");
    // A line of blanks alone is passed over before the separator is added, as the reader does.
    if (b == std::string::npos) continue;
    if (!v.empty()) v += ' ';
    v += l.substr(b, e - b + 1);
  }
  return v;
}

TEST(FormatField, FoldsAtBlanksWithinSeventySix) {
  std::string value;
  for (int i = 0; i < 20; i++) value += (i ? " " : "") + std::string(9, static_cast<char>('a' + i));
  ASSERT_EQ(value.size(), 199u);
  auto out = FormatField({"X-Long", value, ""}, 0);
  ASSERT_TRUE(out);
  auto ls = lines(*out);
  ASSERT_GT(ls.size(), 2u);
  EXPECT_TRUE(ls[0].starts_with("X-Long: aaaaaaaaa"));
  for (size_t i = 0; i < ls.size(); i++) {
    EXPECT_LE(ls[i].size(), 76u) << ls[i];
    if (i > 0) {
      EXPECT_EQ(ls[i][0], ' ');
    }
  }
  // The first line is filled as far as a blank allows.
  EXPECT_EQ(ls[0], "X-Long: aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff");
  // Drops the 8 characters of the name, colon and blank, leaving the value to compare.
  EXPECT_EQ(unfold(ls).substr(8), value);
}

TEST(FormatField, HardLimitWithoutBlanks) {
  std::string value(1200, 'x');
  auto out = FormatField({"X-Long", value, ""}, 0);
  ASSERT_TRUE(out);
  auto ls = lines(*out);
  ASSERT_EQ(ls.size(), 2u);
  // With no blank to fold at, the line is cut: 8 characters of prefix and 989 of the value make
  // 997. The other 211 follow after a blank. Unfolding would keep that blank inside the value,
  // which is why long media type parameters are split into pieces beforehand.
  EXPECT_EQ(ls[0].size(), 997u);
  EXPECT_EQ(ls[1], " " + std::string(1200 - (997 - 8), 'x'));

  // A blank beyond 76 but within 998 is used.
  std::string late = std::string(100, 'y') + " " + std::string(50, 'z');
  auto ls2 = lines(*FormatField({"X-Late", late, ""}, 0));
  ASSERT_EQ(ls2.size(), 2u);
  EXPECT_EQ(ls2[0], "X-Late: " + std::string(100, 'y'));
  EXPECT_EQ(ls2[1], " " + std::string(50, 'z'));

  // A long line without blanks that fits within 998 stays whole.
  auto ls3 = lines(*FormatField({"X-Mid", std::string(500, 'm'), ""}, 0));
  EXPECT_EQ(ls3.size(), 1u);
}

TEST(FormatField, EmptyValueAndUnwritableFields) {
  // The blank after the colon is written even when no value follows.
  EXPECT_EQ(*FormatField({"X-Empty", "", ""}, 0), "X-Empty: \r\n");
  Header h;
  h.Add("Subject", "ok");
  // Added last, so it is the top field and the error names position 0. Written as it is, the value
  // would start a second field.
  h.Add("X-Bad", "a\r\nInjected: yes");
  StringOutput out;
  orvo::Error err = WriteHeader(out, h);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("field 0"));
  EXPECT_THAT(err.Text(), HasSubstr("\"X-Bad\""));
  // The valid Subject is not written either, since the whole header goes out in one write or not
  // at all.
  EXPECT_EQ(out.str(), "");
  Header k;
  k.Add("Bad:Key", "v");
  // A colon inside the name would end it early on reading, so the field is refused.
  EXPECT_FALSE(k.Raw("Bad:Key").has_value());
}

}  // namespace
}  // namespace orvo::common::rawmessage
