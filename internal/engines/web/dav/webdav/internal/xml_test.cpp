/*
 * Checks that XML taken in by ReadXML comes out of Encoder with the same meaning, that captured
 * values give their tokens in document order, and that documents which rely on entities or break
 * the namespace rules are refused. The encoder picks its own prefixes, so the replay test cannot
 * compare texts: it passes input and output through Python's parser and compares the canonical
 * forms. The other tests compare exact strings or tokens, which pins down the encoder's choice of
 * prefixes and escapes. A Result is true on success while an Error is true on failure, so the
 * assertions on the two kinds of call read opposite ways.
 */
#include "internal/engines/web/dav/webdav/internal/xml.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "tests/testsupport/python.h"

namespace {

using namespace orvo::engines::web::dav::webdav::internal;
using orvo::testsupport::RunPython;

// Prints a namespace-aware form of each document read from standard input
// (documents separated by a NUL byte): element namespace and local name,
// attributes by namespace and local name without the namespace
// declarations, text, comments and processing instructions in order.
// Prefixes and the place of xmlns declarations do not show.
constexpr const char* kCanonical = R"PY(
import sys
from xml.dom import minidom, Node

def canon(n, out):
    if n.nodeType == Node.ELEMENT_NODE:
        attrs = sorted(((a.namespaceURI or '', a.localName, a.value)
                        for a in n.attributes.values()
                        if a.name != 'xmlns' and not a.name.startswith('xmlns:')))
        out.append('<{%s}%s %r>' % (n.namespaceURI or '', n.localName, attrs))
        for c in n.childNodes:
            canon(c, out)
        out.append('</>')
    elif n.nodeType in (Node.TEXT_NODE, Node.CDATA_SECTION_NODE):
        out.append('T%r' % n.data)
    elif n.nodeType == Node.COMMENT_NODE:
        out.append('C%r' % n.data)
    elif n.nodeType == Node.PROCESSING_INSTRUCTION_NODE:
        out.append('P%r %r' % (n.target, n.data))

for doc in sys.stdin.buffer.read().split(b'\0'):
    out = []
    canon(minidom.parseString(doc).documentElement, out)
    # Adjacent text is one run, however the parser split it.
    merged = []
    for x in out:
        if merged and x.startswith('T') and merged[-1].startswith('T'):
            merged[-1] = 'T%r' % (eval(merged[-1][1:]) + eval(x[1:]))
        else:
            merged.append(x)
    print(''.join(merged))
)PY";

// The written text differs from the input even when the replay is right: the prefixes D and Z give
// way to default namespaces, and the CDATA section may come back as escaped text. The canonical
// form marks text and CDATA alike and joins adjacent runs, so neither difference shows.
TEST(RawXMLValue, ReplaysAnElementAsReceived) {
  const std::string in =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:prop xmlns:D=\"DAV:\" xmlns:Z=\"http://example.com/ns\" xmlns:q=\"urn:q\">"
      "<Z:note q:lang=\"en\" plain=\"a&amp;b &quot;c&quot;\" xml:space=\"preserve\">"
      "head <b>bold</b> tail &lt;x&gt; <![CDATA[<raw> & more]]>"
      "<!-- a comment --><?render fast?>"
      "<inner xmlns=\"urn:inner\"><deep/>ж&#x1F600;</inner>"
      "<nons xmlns=\"\">no namespace</nons>"
      "</Z:note></D:prop>";
  auto v = ReadXML(in);
  ASSERT_TRUE(v) << v.error().Text();
  auto out = MarshalToString(*v);
  ASSERT_TRUE(out) << out.error().Text();
  std::string canon = RunPython(kCanonical, in + std::string(1, '\0') + *out);
  // Each document prints as one line, because %r writes a line break inside text as an escape. The
  // first newline therefore divides the form of the input from that of the output.
  auto nl = canon.find('\n');
  ASSERT_NE(nl, std::string::npos) << canon;
  std::string a = canon.substr(0, nl), b = canon.substr(nl + 1);
  // The split already took the newline off the first form; print also ends the second with one,
  // which would make equal forms differ.
  if (!b.empty() && b.back() == '\n') b.pop_back();
  EXPECT_EQ(a, b) << "replayed as:\n" << *out;
  // Equality alone would also hold if the canonical form dropped something from both sides, so
  // these look for the comment, the instruction, the namespaced attribute and the element without
  // a namespace in the input's form.
  EXPECT_NE(a.find("C' a comment '"), std::string::npos) << a;
  EXPECT_NE(a.find("P'render' 'fast'"), std::string::npos) << a;
  EXPECT_NE(a.find("('urn:q', 'lang', 'en')"), std::string::npos) << a;
  // In the output the parent of nons declares a default namespace of its own, so nons stays
  // without a namespace only if the encoder writes xmlns="" on it.
  EXPECT_NE(a.find("<{}nons"), std::string::npos) << a;
}

TEST(RawXMLValue, TokenReaderGivesTheTokensInDocumentOrder) {
  // A default namespace applies to elements but not to attributes: b inherits urn:a, while k keeps
  // an empty namespace. The xmlns declaration itself must not turn up among the attributes.
  auto v = ReadXML("<a xmlns=\"urn:a\" k=\"v\">x<b>y</b><!--c--><?p i?></a>");
  ASSERT_TRUE(v);
  auto r = v->TokenReader();
  ASSERT_TRUE(r);
  std::vector<Token> got;
  while (auto t = r->Token()) got.push_back(*t);
  std::vector<Token> want = {
      StartElement{{"urn:a", "a"}, {{{"", "k"}, "v"}}},
      CharData{"x"},
      StartElement{{"urn:a", "b"}, {}},
      CharData{"y"},
      EndElement{{"urn:a", "b"}},
      Comment{"c"},
      ProcInst{"p", "i"},
      EndElement{{"urn:a", "a"}},
  };
  EXPECT_EQ(got, want);
  // The loop above already consumed one empty result; asking again must neither restart the stream
  // nor repeat the end tag.
  EXPECT_FALSE(r->Token()) << "the end of the stream stays";

  // A value made of a single non-element token yields just that token, with no end tag after it.
  RawXMLValue text(CharData{"only"});
  auto tr = text.TokenReader();
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->Token(), Token(CharData{"only"}));
  EXPECT_FALSE(tr->Token());

  // This value holds a function that writes a record, not a captured document, so there are no
  // tokens to read. Decode fails with the same message, which names TokenReader, while writing the
  // value still works.
  auto marshalOnly = EncodeRawXMLElement(DisplayName{"x"});
  auto bad = marshalOnly.TokenReader();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "webdav: called RawXMLValue.TokenReader on a marshal-only XML value");
  DisplayName dn;
  EXPECT_EQ(marshalOnly.Decode(dn).Text(),
            "webdav: called RawXMLValue.TokenReader on a marshal-only XML value");
  EXPECT_FALSE(marshalOnly.XMLName());
  EXPECT_EQ(*MarshalToString(marshalOnly), "<displayname xmlns=\"DAV:\">x</displayname>");
}

TEST(Encoder, NamespacesAndEscapes) {
  struct Case {
    std::vector<Token> toks;
    std::string want;
  };
  // In the last case the line break in the attribute must become &#xA;, since a parser turns a
  // literal one into a space, and the carriage return in the text must become &#xD;, since a
  // literal one is read as a line feed. U+0001 is not allowed in XML 1.0 even as a reference, so
  // U+FFFD takes its place.
  std::vector<Case> cases = {
      // A child of no namespace under a default namespace says so.
      {{StartElement{{"DAV:", "prop"}, {}}, StartElement{{"", "x"}, {}}, EndElement{{"", "x"}},
        EndElement{{"DAV:", "prop"}}},
       "<prop xmlns=\"DAV:\"><x xmlns=\"\"></x></prop>"},
      // A namespaced attribute gets a prefix, declared once per element chain.
      {{StartElement{{"urn:a", "a"}, {{{"urn:b", "k"}, "1"}}},
        StartElement{{"urn:a", "c"}, {{{"urn:b", "k"}, "2"}}}, EndElement{{"urn:a", "c"}},
        EndElement{{"urn:a", "a"}}},
       "<a xmlns=\"urn:a\" xmlns:ns1=\"urn:b\" ns1:k=\"1\"><c ns1:k=\"2\"></c></a>"},
      {{StartElement{{"", "t"}, {{{"", "q"}, "\"<&>\n"}}}, CharData{"a<b>&c\r\x01"},
        EndElement{{"", "t"}}},
       "<t q=\"&#34;&lt;&amp;&gt;&#xA;\">a&lt;b&gt;&amp;c&#xD;\xEF\xBF\xBD</t>"},
  };
  for (const auto& c : cases) {
    std::string out;
    Encoder enc(out);
    for (const auto& t : c.toks) ASSERT_FALSE(enc.EncodeToken(t));
    EXPECT_FALSE(enc.Flush());
    EXPECT_EQ(out, c.want);
  }
  // One encoder serves all the failures below, so order matters: the refused end tag leaves a
  // open, which is why Flush then fails.
  std::string out;
  Encoder enc(out);
  ASSERT_FALSE(enc.EncodeToken(StartElement{{"", "a"}, {}}));
  EXPECT_EQ(enc.EncodeToken(EndElement{{"", "b"}}).Text(),
            "xml: end tag </b> does not match start tag <a>");
  EXPECT_TRUE(enc.Flush());
  // XML forbids "--" inside a comment, and allows the xml declaration only at the very start of a
  // document, which the start tag a has already passed.
  EXPECT_TRUE(enc.EncodeToken(Comment{"a--b"}));
  EXPECT_TRUE(enc.EncodeToken(ProcInst{"xml", "version=\"1.0\""}));
}

// Request bodies come from anyone: no DTD is loaded, no entity is
// substituted, nothing is fetched, nesting is bounded.
TEST(ReadXML, RefusesEntitiesAndMalformedNamespaces) {
  // Each level names the one below ten times, so lol9 stands for 10^9 copies of a three-letter
  // text, about 3 GB if it were ever expanded.
  const std::string lol =
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>";
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "<a>";
  struct Case {
    std::string name;
    std::string doc;
    std::string err;
  };
  std::vector<Case> cases = {
      {"external entity",
       "<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<propfind xmlns=\"DAV:\"><prop><displayname>&x;</displayname></prop></propfind>",
       "XML syntax error on line 1: invalid character entity &x;"},
      {"internal entity", "<!DOCTYPE p [<!ENTITY x \"hi\">]><p>&x;</p>",
       "invalid character entity &x;"},
      {"entity in an attribute", "<!DOCTYPE p [<!ENTITY x \"hi\">]>\n\n<p a=\"&x;\"/>",
       "XML syntax error on line 3: invalid character entity &x;"},
      {"billion laughs", lol + "<lolz>&lol9;</lolz>", ""},
      {"billion laughs in an attribute", lol + "<lolz a=\"&lol9;\"/>", ""},
      {"entity in a namespace declaration",
       "<!DOCTYPE p [<!ENTITY e \"urn:e\">]><p xmlns=\"&e;\"/>",
       "XML syntax error on line 1: invalid character entity &e;"},
      {"undeclared entity", "<p>&nbsp;</p>", "Entity 'nbsp' not defined"},
      {"undeclared prefix", "<D:propfind/>", "XML syntax error"},
      {"empty prefixed namespace", "<p xmlns:bar=\"\"><bar:x/></p>", "XML syntax error"},
      {"too deep", deep, "XML syntax error"},
      {"two roots", "<a/><b/>", "XML syntax error"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = ReadXML(c.doc);
    // The limit is far above what parsing such small documents takes, yet would expose a reader
    // that expands the nested entities.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << c.name;
    // The streamed text is evaluated only when the assertion fails, that is when v does hold a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(v) << c.name << ": " << *MarshalToString(*v);
    EXPECT_NE(v.error().Text().find(c.err), std::string::npos)
        << c.name << ": " << v.error().Text();
    EXPECT_EQ(v.error().Text().find("root:"), std::string::npos) << c.name;
  }

  // A declared but unused entity and an external DTD change nothing; the
  // DTD is not read.
  for (std::string doc : {"<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><p>ok</p>",
                          "<!DOCTYPE p SYSTEM \"file:///etc/passwd\"><p>ok</p>",
                          "<!DOCTYPE p SYSTEM \"http://127.0.0.1:1/x.dtd\"><p>ok</p>"}) {
    auto v = ReadXML(doc);
    ASSERT_TRUE(v) << doc << ": " << v.error().Text();
    EXPECT_EQ(*MarshalToString(*v), "<p>ok</p>");
  }
  // An ampersand in a namespace name is one (the fuzzer found it written
  // back as "&amp;#38;").
  auto amp = ReadXML("<p xmlns=\"urn:a&amp;b\" xmlns:q=\"urn:q&amp;\" q:x=\"1&amp;2\"/>");
  ASSERT_TRUE(amp) << amp.error().Text();
  // The name holds the decoded character, a single ampersand; the writer must then escape it
  // exactly once.
  EXPECT_EQ(*amp->XMLName(), (Name{"urn:a&b", "p"}));
  // The prefix q is not kept: the encoder generates ns1 for the attribute's namespace. The empty
  // element comes back with a separate end tag.
  EXPECT_EQ(*MarshalToString(*amp),
            "<p xmlns=\"urn:a&amp;b\" xmlns:ns1=\"urn:q&amp;\" ns1:x=\"1&amp;2\"></p>");

  // The predefined entities and character references are plain text.
  auto v = ReadXML("<p>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</p>");
  ASSERT_TRUE(v);
  // Quotes stay literal in text, unlike in attribute values, where a double quote becomes &#34;.
  // The references &#65; and &#x42; (66) arrive as A and B.
  EXPECT_EQ(*MarshalToString(*v), "<p>&lt;&amp;&gt;\"'AB</p>");
}

}  // namespace
