/*
 * Reads XML with libxml2's SAX callbacks into a compact shared document, and writes XML through
 * Encoder. In reading, the callbacks of Reading feed a DocBuilder, whose XMLDoc is then shared by
 * the RawXMLValues that point at its nodes by index. TokenReader and ChildCursor walk those nodes
 * using each node's end index, and MarshalXML passes the tokens on to an Encoder, which chooses
 * namespace declarations anew. A value can instead hold a function that writes it, and such a
 * value can be marshalled but not read.
 */
#include "internal/engines/web/dav/webdav/internal/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::engines::web::dav::webdav::internal {

namespace util = orvo::common::util;

namespace {

// The prefix "xml" is bound to this namespace by the XML standard, so the encoder writes it
// without a declaration.
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// The characters XML 1.0 allows, which leaves out surrogates, U+FFFE and U+FFFF. Both the escaping
// of output and the decoding of character references rely on it.
bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Escapes the markup characters; characters that XML cannot carry (control
// characters, broken UTF-8) become U+FFFD.
void Escape(std::string& out, std::string_view s, bool attr) {
  while (!s.empty()) {
    util::Rune d = util::DecodeRune(s);
    // A width of 1 tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
    // is copied as it is.
    bool bad = (d.width == 1 && d.r == util::kRuneError) || !IsXMLChar(d.r);
    if (bad) {
      util::AppendRune(out, util::kRuneError);
    } else {
      switch (d.r) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\r':
          // Escaped in text as well, since an XML parser turns a bare carriage return into a line
          // feed.
          out += "&#xD;";
          break;
        case '"':
          out += attr ? "&#34;" : "\"";
          break;
        case '\n':
          // In an attribute value a parser would turn a bare line feed or tab into a space; in
          // text both survive.
          out += attr ? "&#xA;" : "\n";
          break;
        case '\t':
          out += attr ? "&#x9;" : "\t";
          break;
        default:
          out.append(s.substr(0, size_t(d.width)));
      }
    }
    s.remove_prefix(size_t(d.width));
  }
}

// libxml2 passes null for an absent namespace or absent data, which becomes an empty view here.
std::string_view Str(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

// The nodes of captured XML in document order (an element before its
// children), with every text in one buffer and every name once in a table.
struct XMLDoc {
  enum Kind : uint8_t { kElement, kCharData, kComment, kProcInst, kDirective };
  // For "<a><b/>x</a>" the nodes are a, b and the text, with the ends 3, 2 and 3. Going to a
  // node's end skips its whole subtree, and a node whose end equals its parent's is the last
  // child.
  struct Node {
    uint32_t kind : 3;
    // Wide enough for a document from ReadXML: an attribute takes at least five bytes, so
    // 2147483647 bytes hold fewer than 430 million of them, below the limit of 536870911.
    uint32_t attrs : 29;  // the number of attributes of an element
    uint32_t space;       // element: the namespace's name; ProcInst: the target
    uint32_t local;       // element: the local name's
    uint32_t off;         // element: its first attribute; otherwise its text
    uint32_t len;
    uint32_t end;  // one past the last node of the subtree
  };
  // The names are indexes into the name table; the value is a range of the text buffer.
  struct AttrRec {
    uint32_t space, local, off, len;
  };
  std::vector<Node> nodes;
  std::vector<AttrRec> attrs;
  std::vector<std::string> names;
  std::string text;

  // The view points into the buffer and is good only while the document lives and its text does
  // not change.
  std::string_view Text(uint32_t off, uint32_t len) const {
    return std::string_view(text).substr(off, len);
  }
  Name NameOf(uint32_t space, uint32_t local) const { return {names[space], names[local]}; }
  // Copies names and text into the token, so it does not depend on the document afterwards. A bare
  // element yields its name without attributes.
  internal::Token TokenOf(uint32_t i, bool bare) const {
    const Node& n = nodes[i];
    switch (n.kind) {
      case kElement: {
        StartElement s{NameOf(n.space, n.local), {}};
        if (!bare)
          for (uint32_t a = n.off; a < n.off + n.attrs; a++)
            s.Attr.push_back({NameOf(attrs[a].space, attrs[a].local),
                              std::string(Text(attrs[a].off, attrs[a].len))});
        return s;
      }
      case kCharData:
        return CharData{std::string(Text(n.off, n.len))};
      case kComment:
        return Comment{std::string(Text(n.off, n.len))};
      case kProcInst:
        return ProcInst{names[n.space], std::string(Text(n.off, n.len))};
      default:
        return Directive{std::string(Text(n.off, n.len))};
    }
  }
};

namespace {

// Builds an XMLDoc node by node.
class DocBuilder {
 public:
  DocBuilder() : doc_(std::make_shared<XMLDoc>()) {}

  // Gives equal strings the same index, so a namespace repeated on a thousand elements is stored
  // once.
  uint32_t Intern(std::string_view s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    auto id = uint32_t(doc_->names.size());
    doc_->names.emplace_back(s);
    index_.emplace(std::string(s), id);
    return id;
  }
  // Returns the offset and length rather than a view, because the buffer may move as it grows.
  std::pair<uint32_t, uint32_t> AddText(std::string_view s) {
    auto off = uint32_t(doc_->text.size());
    doc_->text.append(s);
    return {off, uint32_t(s.size())};
  }
  // Opens an element; its attributes follow through Attr.
  void Start(std::string_view space, std::string_view local) {
    XMLDoc::Node n{};
    n.kind = XMLDoc::kElement;
    n.space = Intern(space);
    n.local = Intern(local);
    // The element's attributes lie in one run from here, which holds only if they are all added
    // before its first child starts. The end index stays 0 until End fills it in.
    n.off = uint32_t(doc_->attrs.size());
    open_.push_back(uint32_t(doc_->nodes.size()));
    doc_->nodes.push_back(n);
    text_ = false;
  }
  void Attr(std::string_view space, std::string_view local, std::string_view value) {
    auto [off, len] = AddText(value);
    doc_->attrs.push_back({Intern(space), Intern(local), off, len});
    doc_->nodes[open_.back()].attrs++;
  }
  void End() {
    // Every node added since Start belongs to this element, so the current count is one past its
    // last descendant.
    doc_->nodes[open_.back()].end = uint32_t(doc_->nodes.size());
    open_.pop_back();
    text_ = false;
  }
  // Character data; adjacent runs are one, however the parser split them.
  void Chars(std::string_view s) {
    // The flag is set only while the last node is character data, whose text is then also the last
    // in the buffer. That is why appending to the buffer and raising the length is enough.
    if (text_) {
      doc_->text.append(s);
      doc_->nodes.back().len += uint32_t(s.size());
      return;
    }
    Leaf(XMLDoc::kCharData, 0, s);
    text_ = true;
  }
  // The target matters for processing instructions alone; the other kinds pass 0, which is not to
  // be read as a name.
  void Leaf(XMLDoc::Kind kind, uint32_t target, std::string_view s) {
    XMLDoc::Node n{};
    n.kind = kind;
    n.space = target;
    auto [off, len] = AddText(s);
    n.off = off;
    n.len = len;
    // A leaf's subtree is the leaf itself, so walking to its end reaches the next sibling.
    n.end = uint32_t(doc_->nodes.size()) + 1;
    doc_->nodes.push_back(n);
    text_ = false;
  }
  // Copies a captured value's subtree (a marshal-only value has none).
  void Copy(const RawXMLValue& v) {
    // The reader respects a bare value, which is therefore copied as an empty element without
    // attributes.
    auto r = v.TokenReader();
    if (!r) return;
    while (auto t = r->Token()) Add(*t);
  }
  // Tokens must come balanced: an end tag closes the innermost open element without comparing
  // names, and there must be one.
  void Add(const Token& t) {
    if (const auto* s = std::get_if<StartElement>(&t)) {
      Start(s->Name.Space, s->Name.Local);
      for (const auto& a : s->Attr) Attr(a.Name.Space, a.Name.Local, a.Value);
    } else if (std::holds_alternative<EndElement>(t)) {
      End();
    } else if (const auto* c = std::get_if<CharData>(&t)) {
      Chars(c->Data);
    } else if (const auto* c = std::get_if<Comment>(&t)) {
      Leaf(XMLDoc::kComment, 0, c->Data);
    } else if (const auto* p = std::get_if<ProcInst>(&t)) {
      Leaf(XMLDoc::kProcInst, Intern(p->Target), p->Inst);
    } else {
      Leaf(XMLDoc::kDirective, 0, std::get<Directive>(t).Data);
    }
  }
  // Room for a document read from that text: each node starts at a "<" or
  // follows one, and no text is longer than the markup it came from. A
  // large reservation is address space until it is written, and the
  // arrays then never move while they grow.
  void Reserve(std::string_view source) {
    size_t tags = size_t(std::count(source.begin(), source.end(), '<'));
    // Each "<" can give one node and one text after it, with one more for a text in front:
    // "<a>x</a>" reserves 5 and uses 2.
    doc_->nodes.reserve(2 * tags + 1);
    doc_->text.reserve(source.size());
  }
  bool Open() const { return !open_.empty(); }
  bool Empty() const { return doc_->nodes.empty(); }
  // Hands the document over and leaves the builder without one, so nothing may be added
  // afterwards.
  std::shared_ptr<const XMLDoc> Done() {
    index_.clear();
    return std::move(doc_);
  }

 private:
  // Being transparent, it lets Intern look up a view without first building a string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<XMLDoc> doc_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  std::vector<uint32_t> open_;
  bool text_ = false;
};

// Decodes what libxml2 leaves of references in an attribute value or a
// namespace name when it substitutes no entity: character references
// (an ampersand is kept as "&#38;") and the predefined entities are their
// characters; any other entity reference refuses the document.
orvo::Result<std::string> DecodeRefs(std::string_view v, unsigned line) {
  if (v.find('&') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    size_t end = v.find(';', i);
    // Without a semicolon the rest of the value is taken, and the reference is then refused.
    std::string_view ref = v.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
    bool ok = end != std::string_view::npos;
    // A bare "&#;" fails the length test, matches no name below and is refused too.
    if (ok && ref.size() > 1 && ref[0] == '#') {
      // Only a small x marks hexadecimal: "&#x41;" has the digits "41" and gives "A".
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t r = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), r, hex ? 16 : 10);
      // The conversion stops at the first character that is no digit, so it must have reached the
      // end: "&#12z;" is refused, as are a number beyond 32 bits and "&#0;".
      ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() &&
           IsXMLChar(char32_t(r));
      if (ok) util::AppendRune(out, char32_t(r));
    } else if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") {
      out += ref == "lt"     ? '<'
             : ref == "gt"   ? '>'
             : ref == "amp"  ? '&'
             : ref == "apos" ? '\''
                             : '"';
    } else {
      ok = false;
    }
    if (!ok)
      return Fail(Wrapf("XML syntax error on line {}: invalid character entity {}", line,
                        v.substr(i, end == std::string_view::npos ? end : end - i + 1)));
    // Continues after the semicolon and never scans the result again, so "&#38;lt;" gives the text
    // "&lt;" and not "<".
    i = end;
  }
  return out;
}

// The state of one reading: the builder and the first reference that
// refuses the document. Parsing goes on after such a reference so that a
// document that is also malformed reports its syntax error first.
struct Reading {
  xmlParserCtxt* ctxt = nullptr;
  DocBuilder b;
  std::vector<unsigned> lines;  // of the open elements' start tags
  // Set when the root element closes; a second root then adds nothing, and the parser reports it
  // as malformed.
  bool rootDone = false;
  orvo::Error refused;

  // The reading of this thread: resetting the parser for a document
  // clears every pointer of its own.
  static thread_local Reading* current;
  static Reading& Of(void*) { return *current; }
  // Lines above 65535 are reported as 65535, and without a current input the line is 0.
  unsigned Line() const {
    int l = ctxt->input ? ctxt->input->line : 0;
    return l < 0 ? 0 : l > 65535 ? 65535 : unsigned(l);
  }
  // Nothing outside the root is recorded, so a comment before it leaves the root as node 0, which
  // ReadXML counts on.
  bool Inside() const { return !refused && b.Open(); }
  void Refuse(orvo::Error err) {
    // Only the first refusal is kept, so the error names the earliest place.
    if (!refused) refused = std::move(err);
  }

  static void StartElementNs(void* ctx, const xmlChar* localname, const xmlChar*,
                             const xmlChar* uri, int, const xmlChar**, int nbAttributes,
                             int nbDefaulted, const xmlChar** attributes) {
    Reading& r = Of(ctx);
    if (r.refused || r.rootDone) return;
    unsigned line = r.Line();
    // The parser hands over the namespace with its references undecoded. This comes before Start,
    // so a refused namespace opens no element.
    auto space = DecodeRefs(Str(uri), line);
    if (!space) return r.Refuse(space.error());
    r.b.Start(*space, Str(localname));
    r.lines.push_back(line);
    // Attributes defaulted from a DTD are not the client's.
    for (int i = 0; i < nbAttributes - nbDefaulted; i++) {
      // libxml2 gives five pointers for each attribute: local name, prefix, namespace, start of
      // the value and its end. The third attribute thus begins at index 10, and the value is not
      // terminated by a zero.
      const xmlChar** a = attributes + 5 * i;
      auto attrSpace = DecodeRefs(Str(a[2]), line);
      if (!attrSpace) return r.Refuse(attrSpace.error());
      std::string_view raw(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
      auto value = DecodeRefs(raw, line);
      if (!value) return r.Refuse(value.error());
      r.b.Attr(*attrSpace, Str(a[0]), *value);
    }
  }
  static void EndElementNs(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Reading& r = Of(ctx);
    // After a refusal start tags no longer open elements, so closing them here would upset the
    // stack.
    if (!r.Inside()) return;
    r.b.End();
    r.lines.pop_back();
    if (!r.b.Open()) r.rootDone = true;
  }
  static void Characters(void* ctx, const xmlChar* ch, int len) {
    Reading& r = Of(ctx);
    if (r.Inside()) r.b.Chars(std::string_view(reinterpret_cast<const char*>(ch), size_t(len)));
  }
  static void CommentNode(void* ctx, const xmlChar* value) {
    Reading& r = Of(ctx);
    if (r.Inside()) r.b.Leaf(XMLDoc::kComment, 0, Str(value));
  }
  static void PI(void* ctx, const xmlChar* target, const xmlChar* data) {
    Reading& r = Of(ctx);
    if (r.Inside()) r.b.Leaf(XMLDoc::kProcInst, r.b.Intern(Str(target)), Str(data));
  }
  // Any entity reference that reaches this callback refuses the document, even if its DTD declares
  // the entity.
  static void Reference(void* ctx, const xmlChar* name) {
    Reading& r = Of(ctx);
    if (r.refused) return;
    // A reference carries no line of its own: its element's is taken.
    r.Refuse(Wrapf("XML syntax error on line {}: invalid character entity &{};",
                   r.lines.empty() ? r.Line() : r.lines.back(), Str(name)));
  }
};
// Points to the local Reading in ReadXML while the parser runs and is null at other times; one per
// thread lets threads parse side by side.
thread_local Reading* Reading::current = nullptr;

std::string LastErrorText(xmlParserCtxt* ctxt) {
  const xmlError* e = xmlCtxtGetLastError(ctxt);
  if (!e || !e->message) return "XML syntax error";
  // libxml2 ends its messages with a newline, which is trimmed so that the text fits on one line.
  std::string msg = e->message;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return fmt::format("XML syntax error on line {}: {}", e->line, msg);
}

}  // namespace

// Elements are written without a prefix, by switching the default namespace where it differs from
// the parent's. Attributes cannot use the default namespace, so theirs gets a prefix.
orvo::Error Encoder::Start(const StartElement& s) {
  if (s.Name.Local.empty()) return NewError("xml: start tag with no name");
  Scope sc{s.Name, open_.empty() ? std::string() : open_.back().defaultNS, {}};
  out_ += '<';
  out_ += s.Name.Local;
  // A child in its parent's namespace declares nothing; a child without a namespace under one that
  // has it gets xmlns="".
  if (s.Name.Space != sc.defaultNS) {
    out_ += " xmlns=\"";
    Escape(out_, s.Name.Space, true);
    out_ += '"';
    sc.defaultNS = s.Name.Space;
  }
  // Gathered apart, because a prefix found to be missing is declared in out_ while the attributes
  // are still being built.
  std::string attrs;
  for (const auto& a : s.Attr) {
    if (a.Name.Local.empty()) continue;
    attrs += ' ';
    if (a.Name.Space == kXMLNamespace) {
      attrs += "xml:";
    } else if (!a.Name.Space.empty()) {
      std::string prefix;
      // This element is not on the stack yet, so its own declarations are searched first and then
      // those of the open elements, from the inside out.
      for (const auto& [uri, p] : sc.prefixes)
        if (uri == a.Name.Space) prefix = p;
      for (auto it = open_.rbegin(); prefix.empty() && it != open_.rend(); ++it)
        for (const auto& [uri, p] : it->prefixes)
          if (uri == a.Name.Space) prefix = p;
      if (prefix.empty()) {
        // The counter is never set back, so no prefix is declared twice for different namespaces
        // and an outer declaration is never hidden by an inner one.
        prefix = fmt::format("ns{}", ++nextPrefix_);
        out_ += " xmlns:" + prefix + "=\"";
        Escape(out_, a.Name.Space, true);
        out_ += '"';
        sc.prefixes.emplace_back(a.Name.Space, prefix);
      }
      attrs += prefix + ":";
    }
    attrs += a.Name.Local + "=\"";
    Escape(attrs, a.Value, true);
    attrs += '"';
  }
  out_ += attrs;
  out_ += '>';
  open_.push_back(std::move(sc));
  return nullptr;
}

orvo::Error Encoder::End(const EndElement& e) {
  if (open_.empty()) return Wrapf("xml: end tag </{}> without start tag", e.Name.Local);
  // The namespace is compared as well, although the closing tag shows only the local name.
  if (open_.back().name != e.Name)
    return Wrapf("xml: end tag </{}> does not match start tag <{}>", e.Name.Local,
                 open_.back().name.Local);
  out_ += "</" + e.Name.Local + ">";
  open_.pop_back();
  return nullptr;
}

orvo::Error Encoder::EncodeToken(const Token& t) {
  if (auto err = Write(t)) return err;
  // The drain runs after a complete token, so it never sees half a tag, and its failure is
  // returned as the failure of the write.
  return drain_ ? drain_() : nullptr;
}

// Each kind is checked before anything is appended, so a refused token leaves the output
// unchanged.
orvo::Error Encoder::Write(const Token& t) {
  if (auto* s = std::get_if<StartElement>(&t)) return Start(*s);
  if (auto* e = std::get_if<EndElement>(&t)) return End(*e);
  if (auto* c = std::get_if<CharData>(&t)) {
    Escape(out_, c->Data, false);
    return nullptr;
  }
  if (auto* c = std::get_if<Comment>(&t)) {
    // XML forbids two hyphens inside a comment, and a hyphen at the end would join the closing
    // mark as "--->".
    if (c->Data.find("--") != std::string::npos || (!c->Data.empty() && c->Data.back() == '-'))
      return NewError("xml: comment with -- cannot be written");
    out_ += "<!--" + c->Data + "-->";
    return nullptr;
  }
  if (auto* p = std::get_if<ProcInst>(&t)) {
    // This target is reserved for the XML declaration in any letter case.
    if (p->Target.empty() || util::ToLower(p->Target) == "xml")
      return Wrapf("xml: processing instruction target {} cannot be written",
                   util::GoQuote(p->Target));
    if (p->Inst.find("?>") != std::string::npos)
      return NewError("xml: processing instruction with ?> cannot be written");
    out_ += "<?" + p->Target;
    if (!p->Inst.empty()) out_ += " " + p->Inst;
    out_ += "?>";
    return nullptr;
  }
  const auto& d = std::get<Directive>(t);
  // A ">" would end the directive early. One that also has a "[" is let through, since a DOCTYPE
  // may hold whole declarations between brackets.
  if (d.Data.find('>') != std::string::npos && d.Data.find('[') == std::string::npos)
    return NewError("xml: directive with > cannot be written");
  out_ += "<!" + d.Data + ">";
  return nullptr;
}

// Writes nothing: it only confirms that every element was closed.
orvo::Error Encoder::Flush() {
  if (!open_.empty()) return Wrapf("xml: unclosed tag <{}>", open_.back().name.Local);
  return nullptr;
}

TokenReader::TokenReader(const RawXMLValue& v) : doc_(v.doc()), node_(v.node_), bare_(v.bare_) {}

// The stack holds the elements whose end tag is still due. End tags are not stored as nodes; one
// is made up when the position reaches the end of the innermost element. "<a><b/>x</a>" gives
// start a, start b, end b, x, end a, and then nothing.
std::optional<internal::Token> TokenReader::Token() {
  if (ended_ || !doc_) return std::nullopt;
  const auto& nodes = doc_->nodes;
  if (!started_) {
    started_ = true;
    // A value that is no element is a single token with no end tag to follow.
    if (nodes[node_].kind != XMLDoc::kElement) {
      ended_ = true;
      return doc_->TokenOf(node_, false);
    }
    open_.push_back(node_);
    pos_ = node_ + 1;
    return doc_->TokenOf(node_, bare_);
  }
  uint32_t top = open_.back();
  // A bare element skips its content and goes straight to its end tag.
  if (!bare_ && pos_ < nodes[top].end) {
    uint32_t n = pos_;
    if (nodes[n].kind == XMLDoc::kElement) open_.push_back(n);
    pos_ = n + 1;
    return doc_->TokenOf(n, false);
  }
  open_.pop_back();
  if (open_.empty()) ended_ = true;
  pos_ = nodes[top].end;
  return EndElement{doc_->NameOf(nodes[top].space, nodes[top].local)};
}

// Builds a new document and copies the children into it, so the result shares nothing with them.
// The token may not be an end tag, as no element is open for it; children are ignored unless it is
// a start tag.
RawXMLValue::RawXMLValue(Token tok, std::vector<RawXMLValue> children) {
  DocBuilder b;
  b.Add(tok);
  if (std::holds_alternative<StartElement>(tok)) {
    for (const auto& c : children) b.Copy(c);
    b.End();
  }
  ref_ = b.Done();
}

RawXMLValue RawXMLValue::MarshalOnly(std::function<orvo::Error(Encoder&)> write) {
  RawXMLValue v;
  // The reference now owns a function instead of an XMLDoc, and the flag below is what tells the
  // two apart.
  v.ref_ = std::make_shared<const std::function<orvo::Error(Encoder&)>>(std::move(write));
  v.marshal_ = true;
  return v;
}

bool RawXMLValue::IsElement() const {
  return doc() && doc()->nodes[node_].kind == XMLDoc::kElement;
}

std::optional<Name> RawXMLValue::XMLName() const {
  if (!IsElement()) return std::nullopt;
  const auto& n = doc()->nodes[node_];
  return doc()->NameOf(n.space, n.local);
}

std::optional<internal::Token> RawXMLValue::Tok() const {
  if (!doc()) return std::nullopt;
  return doc()->TokenOf(node_, bare_);
}

// The children share this value's document, so only indexes and a reference are copied, not the
// XML.
std::vector<RawXMLValue> RawXMLValue::Children() const {
  std::vector<RawXMLValue> out;
  ChildCursor c(*this);
  while (auto v = c.Next()) out.push_back(std::move(*v));
  return out;
}

RawXMLValue RawXMLValue::EmptyElement() const {
  if (!IsElement()) return {};
  // Points at the same node, but as a bare value: the name remains while attributes and content
  // are hidden.
  return RawXMLValue(ref_, node_, true);
}

orvo::Result<TokenReader> RawXMLValue::TokenReader() const {
  if (marshal_)
    return Fail(NewError("webdav: called RawXMLValue.TokenReader on a marshal-only XML value"));
  return internal::TokenReader(*this);
}

orvo::Error RawXMLValue::MarshalXML(Encoder& enc) const {
  // The cast relies on MarshalOnly being what set the flag, together with a function of exactly
  // this type.
  if (marshal_) return (*static_cast<const std::function<orvo::Error(Encoder&)>*>(ref_.get()))(enc);
  auto r = TokenReader();
  if (!r) return r.error();
  while (auto t = r->Token())
    if (auto err = enc.EncodeToken(*t)) return err;
  return nullptr;
}

// Keeps a pointer to the element, which must outlive the cursor. A bare value or one that is no
// element leaves nothing to visit.
ChildCursor::ChildCursor(const RawXMLValue& el) : el_(&el) {
  if (el.IsElement() && !el.bare_) {
    pos_ = el.node_ + 1;
    end_ = el.doc()->nodes[el.node_].end;
  }
}

std::optional<RawXMLValue> ChildCursor::Next() {
  if (pos_ >= end_) return std::nullopt;
  uint32_t n = pos_;
  // Jumps over the child's own descendants to its next sibling. Texts and comments are returned as
  // children too, so callers filter by name.
  pos_ = el_->doc()->nodes[n].end;
  return RawXMLValue(el_->ref_, n);
}

RawXMLValue NewRawXMLElement(Name name, std::vector<Attr> attrs,
                             std::vector<RawXMLValue> children) {
  return RawXMLValue(StartElement{std::move(name), std::move(attrs)}, std::move(children));
}

std::vector<RawXMLValue> ChildElements(const RawXMLValue& el, const Name& name) {
  std::vector<RawXMLValue> out;
  ChildCursor c(el);
  while (auto v = c.Next()) {
    auto n = v->XMLName();
    // An empty namespace in the wanted name matches any namespace.
    if (n && n->Local == name.Local && (name.Space.empty() || n->Space == name.Space))
      out.push_back(std::move(*v));
  }
  return out;
}

std::optional<RawXMLValue> FirstChildElement(const RawXMLValue& el, const Name& name) {
  ChildCursor c(el);
  // Matches as ChildElements does but stops at the first hit, so later siblings are not visited.
  while (auto v = c.Next()) {
    auto n = v->XMLName();
    if (n && n->Local == name.Local && (name.Space.empty() || n->Space == name.Space)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> AttrValue(const RawXMLValue& el, std::string_view local) {
  if (!el.IsElement() || el.bare_) return std::nullopt;
  const XMLDoc& d = *el.doc();
  const auto& n = d.nodes[el.node_];
  // Only an attribute without a namespace matches. One that is present but empty gives an empty
  // string, unlike a missing one.
  for (uint32_t a = n.off; a < n.off + n.attrs; a++)
    if (d.names[d.attrs[a].space].empty() && d.names[d.attrs[a].local] == local)
      return std::string(d.Text(d.attrs[a].off, d.attrs[a].len));
  return std::nullopt;
}

std::string CharText(const RawXMLValue& el) {
  std::string s;
  if (!el.IsElement() || el.bare_) return s;
  const XMLDoc& d = *el.doc();
  // Steps from sibling to sibling, so text in child elements is left out: "<a>x<b>y</b>z</a>"
  // gives "xz".
  for (uint32_t i = el.node_ + 1; i < d.nodes[el.node_].end; i = d.nodes[i].end)
    if (d.nodes[i].kind == XMLDoc::kCharData) s += d.Text(d.nodes[i].off, d.nodes[i].len);
  return s;
}

orvo::Result<RawXMLValue> ReadXML(std::string_view doc) {
  static std::once_flag initOnce;
  // libxml2's global state must be set up before several threads parse, hence once for the whole
  // process.
  std::call_once(initOnce, [] { xmlInitParser(); });
  if (util::TrimSpace(doc).empty()) return Fail(NewError("EOF"));
  // The parser takes the size as an int, and the 32-bit offsets of XMLDoc depend on this bound as
  // well.
  if (doc.size() > size_t(INT32_MAX)) return Fail(NewError("XML syntax error: document too large"));

  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    xmlFreeParserCtxt);
  if (!ctxt) return Fail(NewError("XML parser: out of memory"));
  // No DTD is loaded, no entity substituted, nothing fetched; the default
  // limits on nesting depth and entity expansion stay on (no XML_PARSE_HUGE).
  // CDATA sections arrive as character data.
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The parser's own handlers keep the DTD (for its well-formedness
  // checks); the elements go straight into the compact form instead of a
  // libxml2 tree.
  xmlSAXHandler* sax = ctxt->sax;
  sax->startElementNs = Reading::StartElementNs;
  sax->endElementNs = Reading::EndElementNs;
  sax->characters = Reading::Characters;
  // White space the parser considers ignorable is kept like other text, so a captured value is
  // written back with it.
  sax->ignorableWhitespace = Reading::Characters;
  // With no handler for them, libxml2 passes CDATA sections to the characters callback.
  sax->cdataBlock = nullptr;
  sax->comment = Reading::CommentNode;
  sax->processingInstruction = Reading::PI;
  sax->reference = Reading::Reference;
  Reading r;
  r.ctxt = ctxt.get();
  r.b.Reserve(doc);
  Reading::current = &r;
  // Owns whatever document the parser's remaining handlers built, so that it is freed on every
  // return. The result itself is not tested; the context's flags below decide.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> dtdDoc(
      xmlCtxtReadMemory(ctxt.get(), doc.data(), int(doc.size()), nullptr, nullptr, kOptions),
      xmlFreeDoc);
  Reading::current = nullptr;
  // Checked before the refused reference, so a document with both problems reports the syntax
  // error.
  if (!ctxt->wellFormed || !ctxt->nsWellFormed) return Fail(NewError(LastErrorText(ctxt.get())));
  if (r.refused) return Fail(r.refused);
  if (r.b.Empty()) return Fail(NewError("EOF"));
  return RawXMLValue(std::shared_ptr<const void>(r.b.Done()), 0);
}

orvo::Result<std::string> MarshalToString(const RawXMLValue& v) {
  std::string out;
  Encoder enc(out);
  if (auto err = v.MarshalXML(enc)) return Fail(err);
  // Catches a marshal-only function that left an element open, which would otherwise return broken
  // XML.
  if (auto err = enc.Flush()) return Fail(err);
  return out;
}

}  // namespace orvo::engines::web::dav::webdav::internal
