/*
 * Tests reading and writing of multipart messages, from raw text to parts and back. Most reading
 * tests turn a literal message into an entity with mustRead and flatten it with parts, which gives
 * the headers, bodies and final error as plain strings to compare. The nesting test builds its
 * input with nested and walks it with descend. The writer tests compare the exact output or read
 * it back with the same helpers, so they depend on the reader being right. The literals spell out
 * each line end, because where a line break belongs is much of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/writer.h"

namespace orvo::common::rawmessage {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A failed read is recorded and an empty entity returned, so the test goes on to its own checks
// instead of stopping here.
RawEntity mustRead(std::string text) {
  auto e = Read(std::make_shared<StringReader>(std::move(text)));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  return e ? std::move(*e) : RawEntity{};
}

// One part flattened to strings, which stay usable after the reader has moved on.
struct Part {
  std::string header;  // "Key=value;" for each field
  std::string body;
  std::string err;  // of reading the body
};

// Every part of a multipart entity, and the error that ended them.
std::pair<std::vector<Part>, std::string> parts(const RawEntity& e) {
  std::vector<Part> out;
  auto mr = e.MultipartReader();
  EXPECT_NE(mr, nullptr);
  // Gives an empty error text, which differs from "EOF", so a caller that checks for a clean end
  // fails too.
  if (!mr) return {};
  for (;;) {
    auto p = mr->NextPart();
    // The loop has no other exit. A clean end becomes exactly "EOF"; other errors keep their own
    // text, even when that also mentions EOF.
    if (!p) return {out, p.error() == ErrEOF ? "EOF" : p.error().Text()};
    Part part;
    for (size_t i = 0; i < p->Header.Len(); i++)
      part.header += p->Header.At(i).key + "=" + p->Header.At(i).value + ";";
    // The body is read before the next NextPart call, and kept beside the error, so that
    // MissingCloseDelimiter can check the bytes that came before it.
    orvo::Error err = ReadAll(*p->Body, part.body);
    part.err = err ? err.Text() : "";
    out.push_back(part);
  }
}

TEST(Multipart, PreamblePartsAndEpilogue) {
  RawEntity e = mustRead(
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "preamble line\r\n--b1-not-yet\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nfirst\r\nbody\r\n"
      "--b1 \t\r\n\r\nsecond\r\n"
      "--b1--\r\nepilogue\r\n--b1\r\nX: y\r\n\r\nnot a part\r\n");
  auto [ps, end] = parts(e);
  // Two parts show that "--b1-not-yet" is still preamble, that blanks after "--b1" are allowed,
  // and that a delimiter after the close is only epilogue.
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].header, "Content-Type=text/plain;");
  // The line break in front of a delimiter belongs to the delimiter, so the body keeps its inner
  // one but not the last.
  EXPECT_EQ(ps[0].body, "first\r\nbody");
  EXPECT_EQ(ps[1].header, "");
  EXPECT_EQ(ps[1].body, "second");
  EXPECT_EQ(end, "EOF");
  EXPECT_EQ(e.MultipartReader()->GetBoundary(), "b1");
}

TEST(Multipart, BareLineFeedDelimiters) {
  RawEntity e = mustRead(
      "Content-Type: multipart/alternative; boundary=zz\n\n"
      "--zz\nContent-Type: text/plain\n\none\ntwo\n"
      "--zz\nContent-Type: text/html\n\n<p>x</p>\n"
      "--zz--\n");
  auto [ps, end] = parts(e);
  ASSERT_EQ(ps.size(), 2u);
  // With bare line feeds a single "\n" is cut off before the delimiter, and the one inside the
  // body is not turned into CRLF.
  EXPECT_EQ(ps[0].body, "one\ntwo");
  EXPECT_EQ(ps[1].header, "Content-Type=text/html;");
  EXPECT_EQ(ps[1].body, "<p>x</p>");
  EXPECT_EQ(end, "EOF");
}

TEST(Multipart, WhatFollowsTheBoundaryDecides) {
  RawEntity e = mustRead(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\n\r\nkeep\r\n--bx and more\r\n--b \t\r\n\r\nsecond\r\n--b--");
  auto [ps, end] = parts(e);
  ASSERT_EQ(ps.size(), 2u);
  // "--bx" starts with the delimiter text, but another character follows, so the line and the
  // break before it remain content.
  EXPECT_EQ(ps[0].body, "keep\r\n--bx and more");
  EXPECT_EQ(ps[1].body, "second");
  EXPECT_EQ(end, "EOF");  // a close delimiter without a line end

  // A single hyphen ends the part, but what follows is no delimiter line.
  RawEntity h = mustRead(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b-y\r\n--b--\r\n");
  auto [hs, hend] = parts(h);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].body, "x");
  EXPECT_THAT(hend, HasSubstr("expecting a new Part"));
}

TEST(Multipart, EmptyPartsAndUnreadParts) {
  RawEntity e = mustRead(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nX: 1\r\n\r\n--b\r\n\r\n\r\n--b\r\n\r\nlast\r\n--b--\r\n");
  auto [ps, end] = parts(e);
  // The first part has its delimiter right after the blank line that ends the header, the second
  // has one more line break before it. Both count as empty.
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].header, "X=1;");
  EXPECT_EQ(ps[0].body, "");
  EXPECT_EQ(ps[1].body, "");
  EXPECT_EQ(ps[2].body, "last");

  RawEntity skip = mustRead("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" +
                            std::string(20000, 'a') + "\r\n--b\r\nX: 2\r\n\r\nsecond\r\n--b--\r\n");
  auto mr = skip.MultipartReader();
  // The first body is left unread, so NextPart has to skip its 20000 bytes itself, far more than
  // the 5000 that overflow the buffer in a preamble line below.
  ASSERT_TRUE(mr->NextPart().has_value());
  auto second = mr->NextPart();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Header.Get("X"), "2");
  std::string body;
  EXPECT_FALSE(ReadAll(*second->Body, body));
  EXPECT_EQ(body, "second");
}

TEST(Multipart, MissingCloseDelimiter) {
  // Whatever the input ends with is content, also when it looks like the
  // start of a delimiter.
  for (std::string tail : {"cut off here", "cut off\r\n", "cut off\r\n--", "--b"}) {
    RawEntity e = mustRead(
        "Content-Type: multipart/mixed; boundary=bb\r\n\r\n--bb\r\n\r\none\r\n"
        "--bb\r\n\r\n" +
        tail);
    auto [ps, end] = parts(e);
    ASSERT_EQ(ps.size(), 2u) << tail;
    EXPECT_EQ(ps[0].err, "");
    EXPECT_EQ(ps[1].body, tail);
    EXPECT_EQ(ps[1].err, "unexpected EOF");
    // The final error must mention EOF without being the clean end, so that a cut message can be
    // told from a complete one.
    EXPECT_NE(end, "EOF");
    EXPECT_THAT(end, HasSubstr("EOF"));
  }
}

TEST(Multipart, LineLimitOfTheReaderItself) {
  std::string longLine(5000, 'p');
  RawEntity pre = mustRead("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + longLine +
                           "\r\n--b\r\n\r\nx\r\n--b--\r\n");
  auto [ps, end] = parts(pre);
  EXPECT_TRUE(ps.empty());
  // A preamble line has to fit the reader's buffer, and 5000 bytes do not. The same line inside a
  // part, tested next, comes through whole.
  EXPECT_THAT(end, HasSubstr("buffer full"));

  RawEntity in = mustRead("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" +
                          longLine + "\r\n--b--\r\n");
  auto [ps2, end2] = parts(in);
  ASSERT_EQ(ps2.size(), 1u);
  EXPECT_EQ(ps2[0].body, longLine);
  EXPECT_EQ(end2, "EOF");
}

TEST(Multipart, BadBoundariesAndPartHeaders) {
  // With an empty boundary the lines "--" and "----" would count as delimiters, so the reader must
  // refuse it instead of finding a part here.
  RawEntity none = mustRead("Content-Type: multipart/mixed\r\n\r\n--\r\n\r\nx\r\n----\r\n");
  EXPECT_THAT(parts(none).second, HasSubstr("boundary is empty"));

  // The header's first line starts with a blank, so it would continue a field that does not exist.
  RawEntity badHeader = mustRead(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n no header\r\n\r\n--b--\r\n");
  EXPECT_THAT(parts(badHeader).second, HasSubstr("malformed MIME header initial line"));

  RawEntity text = mustRead("Content-Type: text/plain\r\n\r\n--b\r\n");
  // Not being a multipart is no error but a null reader, which descend uses to recognise the
  // innermost part.
  EXPECT_EQ(text.MultipartReader(), nullptr);
}

// Builds n multiparts inside one another, the innermost holding a text.
std::string nested(int n) {
  std::string head, tail;
  for (int i = 0; i < n; i++) {
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    // Put in front, while head grows at its end, so the innermost level closes first: for n = 2
    // the text opens b0, b1 and closes b1, b0.
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return head + "Content-Type: text/plain\r\n\r\ninnermost" + tail;
}

// Walks down the first part of every level; the depth reached and the
// error that stopped it.
std::pair<int, std::string> descend(RawEntity e) {
  int depth = 0;
  for (;;) {
    auto mr = e.MultipartReader();
    // An empty error text means that a part which is no multipart was reached, not that a limit
    // stopped the walk.
    if (!mr) return {depth, ""};
    auto p = mr->NextPart();
    if (!p) return {depth, p.error().Text()};
    // The reader goes out of scope after this round while its part is read further, so a part must
    // stay usable without it.
    e = std::move(*p);
    depth++;
  }
}

TEST(Multipart, NestingIsBounded) {
  // Exactly the permitted depth is walked down to the text inside; five levels more stop at the
  // same depth, but with an error.
  auto [depth, err] = descend(mustRead(nested(kMaxMultipartDepth)));
  EXPECT_EQ(depth, kMaxMultipartDepth);
  EXPECT_EQ(err, "");

  auto [deep, deepErr] = descend(mustRead(nested(kMaxMultipartDepth + 5)));
  EXPECT_EQ(deep, kMaxMultipartDepth);
  EXPECT_THAT(deepErr, HasSubstr("nested deeper than"));

  // A message read from inside a part keeps counting.
  std::string inner = nested(kMaxMultipartDepth);
  RawEntity outer = mustRead(
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: "
      "message/rfc822\r\n\r\n" +
      inner + "\r\n--o--\r\n");
  auto part = outer.MultipartReader()->NextPart();
  ASSERT_TRUE(part.has_value());
  auto msg = Read(part->Body);
  ASSERT_TRUE(msg.has_value());
  // Read gets only the body stream, yet the message starts at depth 1, the level of the part
  // around it. That leaves one level less for its own multiparts. Without this, wrapping messages
  // in one another would get past the limit.
  EXPECT_EQ(msg->depth, 1);
  EXPECT_EQ(descend(std::move(*msg)).first, kMaxMultipartDepth - 1);
}

TEST(WriteTo, KeepsReceivedFieldsAndMovesMimeVersionToTheTop) {
  std::string in =
      "Received: from a\r\n\tby b\r\nMIME-Version: 1.0\r\nsubject:  odd  spacing \r\n"
      "Content-Type: text/plain\r\n\r\nbody\nwith bare LF\r\n";
  RawEntity e = mustRead(in);
  StringOutput out;
  // An Error is true when something went wrong, so ASSERT_FALSE means success here; results with a
  // value, such as that of CreateWriter, are the other way round.
  ASSERT_FALSE(e.WriteTo(out));
  // Apart from the moved field the bytes are unchanged: the folded line, the odd blanks after
  // "subject:" and the bare line feed in the body.
  EXPECT_EQ(out.str(),
            "Mime-Version: 1.0\r\nReceived: from a\r\n\tby b\r\nsubject:  odd  spacing \r\n"
            "Content-Type: text/plain\r\n\r\nbody\nwith bare LF\r\n");
}

TEST(WriteTo, MultipartLosesTransferEncodingKeepsBody) {
  std::string body = "--b\r\nContent-Transfer-Encoding: 7bit\r\n\r\nx\r\n--b--\r\n";
  RawEntity e = mustRead(
      "Content-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
      body);
  StringOutput out;
  ASSERT_FALSE(e.WriteTo(out));
  // Only the field of the multipart itself goes; the one inside the part is body text and stays.
  EXPECT_EQ(out.str(),
            "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + body);
}

TEST(WriteTo, UnparsableMultipartTypeStaysAsReceived) {
  // The last parameter has no '=', so the content type gives an error and the entity is written
  // without the changes made to a multipart: its transfer encoding stays.
  std::string in =
      "Content-Type: multipart/mixed; boundary=\"b\"; charset\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n";
  RawEntity e = mustRead(in);
  EXPECT_TRUE(e.Header.ContentType().err);
  StringOutput out;
  ASSERT_FALSE(e.WriteTo(out));
  EXPECT_EQ(out.str(), "Mime-Version: 1.0\r\n" + in);
}

// A multipart whose boundary is missing or empty gets a new one; its body
// goes whole into the one part under it, so that the output parses as a
// multipart again and still holds every byte.
TEST(WriteTo, MultipartWithoutBoundaryStaysWellFormed) {
  // These lines would be delimiters of an empty boundary. Under the new boundary they are ordinary
  // content, so the one part must equal the whole body.
  const std::string body = "--\r\nContent-Type: text/plain\r\n\r\nhello\r\n----\r\n";
  for (std::string type : {"multipart/mixed", "multipart/mixed; boundary=\"\""}) {
    RawEntity e = mustRead("Subject: s\r\nContent-Type: " + type + "\r\n\r\n" + body);
    StringOutput out;
    ASSERT_FALSE(e.WriteTo(out)) << type;
    RawEntity again = mustRead(out.str());
    std::string boundary = again.mediaParams["boundary"];
    EXPECT_EQ(boundary.size(), 60u) << out.str();
    auto [ps, end] = parts(again);
    EXPECT_EQ(end, "EOF") << out.str();
    ASSERT_EQ(ps.size(), 1u) << out.str();
    EXPECT_EQ(ps[0].body, body);
  }
}

TEST(CreateWriter, FreshBoundaryAndParts) {
  Header h;
  h.Add("Subject", "parts");
  h.Add("Content-Type", "multipart/alternative");
  auto out = std::make_shared<StringOutput>();
  auto w = CreateWriter(out, h);
  ASSERT_TRUE(w);
  EXPECT_EQ(h.Get("Content-Type"), "multipart/alternative") << "the caller's header is unchanged";
  Header p1;
  p1.Add("Content-Type", "text/plain");
  auto w1 = (*w)->CreatePart(p1);
  ASSERT_TRUE(w1);
  ASSERT_FALSE((*w1)->Write("plain"));
  Header p2;
  p2.Add("Content-Type", "multipart/mixed");
  p2.Add("Content-Transfer-Encoding", "base64");
  // Starting the second part finishes the first, which is why the late write to w1 below must
  // fail.
  auto w2 = (*w)->CreatePart(p2);
  ASSERT_TRUE(w2);
  EXPECT_TRUE((*w1)->Write("late")) << "a finished part takes no more bytes";
  Header p3;
  p3.Add("Content-Type", "text/html");
  auto w3 = (*w2)->CreatePart(p3);
  ASSERT_TRUE(w3);
  ASSERT_FALSE((*w3)->Write("<b>x</b>"));
  // Inner before outer, so that the closing delimiter of the nested multipart is written inside
  // its part.
  ASSERT_FALSE((*w2)->Close());
  ASSERT_FALSE((*w)->Close());

  const std::string& s = out->str();
  // The pattern has to match the whole output, hence the open tail for the body. The content type
  // is folded before its boundary; on one line it would take 106 characters.
  EXPECT_THAT(s, MatchesRegex("Content-Type: multipart/alternative;\r\n boundary=[0-9a-f]{60}\r\n"
                              "Mime-Version: 1.0\r\nSubject: parts\r\n\r\n(.|\r|\n)*"));
  // Read back: two parts, the second a multipart of its own.
  RawEntity e = mustRead(s);
  auto mr = e.MultipartReader();
  auto a = mr->NextPart();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header.Len(), 1u) << "part headers get no Mime-Version";
  std::string body;
  ASSERT_FALSE(ReadAll(*a->Body, body));
  EXPECT_EQ(body, "plain");
  auto b = mr->NextPart();
  ASSERT_TRUE(b);
  // The base64 given for p2 is dropped, since p2 is a multipart.
  EXPECT_FALSE(b->Header.Has("Content-Transfer-Encoding"));
  auto inner = b->MultipartReader();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetBoundary().size(), 60u);
  auto c = inner->NextPart();
  ASSERT_TRUE(c);
  body.clear();
  ASSERT_FALSE(ReadAll(*c->Body, body));
  EXPECT_EQ(body, "<b>x</b>");
  EXPECT_EQ(inner->NextPart().error(), ErrEOF);
  EXPECT_EQ(mr->NextPart().error(), ErrEOF);
}

TEST(CreateWriter, SinglePartAndUnwritableHeaders) {
  Header h;
  h.Add("Content-Type", "text/plain");
  auto out = std::make_shared<StringOutput>();
  auto w = CreateWriter(out, h);
  ASSERT_TRUE(w);
  auto part = (*w)->CreatePart(Header());
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().Text(), "cannot create a part in a non-multipart message");
  // The refused part leaves the writer usable: the body can still be written, and its bare line
  // feed is kept.
  ASSERT_FALSE((*w)->Write("as is\n"));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(out->str(), "Mime-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nas is\n");

  Header bad;
  bad.Add("X-Bad", "line\nbreak");
  auto out2 = std::make_shared<StringOutput>();
  // The line break in the value is refused before anything is written, so the output stays empty
  // and not half a header.
  EXPECT_FALSE(CreateWriter(out2, bad));
  EXPECT_EQ(out2->str(), "");
}

}  // namespace
}  // namespace orvo::common::rawmessage
