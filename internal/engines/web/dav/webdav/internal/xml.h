// XML for the WebDAV core: namespace-qualified tokens, a reader that turns a
// request body into one captured element, the raw value that keeps any
// element as received and writes it back, and the writer of answers.
//
// Request bodies come from anyone, so the reader loads no DTD, substitutes
// no entity and fetches nothing; an entity reference other than the five
// predefined ones and character references refuses the document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::engines::web::dav::webdav::internal {

// An element or attribute name: the namespace URI (empty for none) and the
// local name.
struct Name {
  std::string Space;
  std::string Local;
  auto operator<=>(const Name&) const = default;
};

struct Attr {
  internal::Name Name;
  std::string Value;
  bool operator==(const Attr&) const = default;
};

struct StartElement {
  internal::Name Name;
  std::vector<internal::Attr> Attr;  // namespace declarations are not kept
  bool operator==(const StartElement&) const = default;
};
struct EndElement {
  internal::Name Name;
  bool operator==(const EndElement&) const = default;
};
struct CharData {
  std::string Data;
  bool operator==(const CharData&) const = default;
};
struct Comment {
  std::string Data;
  bool operator==(const Comment&) const = default;
};
struct ProcInst {
  std::string Target;
  std::string Inst;
  bool operator==(const ProcInst&) const = default;
};
// A markup declaration "<!...>", kept as its text without the brackets.
struct Directive {
  std::string Data;
  bool operator==(const Directive&) const = default;
};

using Token = std::variant<StartElement, EndElement, CharData, Comment, ProcInst, Directive>;

// Writes tokens as XML text onto a string. Each element whose namespace
// differs from the default namespace in force declares its own default
// namespace; a namespaced attribute gets a prefix declared on its element.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  orvo::Error EncodeToken(const Token& t);
  // Fails when an element is still open.
  orvo::Error Flush();
  // Runs drain after each token written, so that the text written so far
  // can be taken off the string (sent) even within one element; its error
  // is the token's.
  void SetDrain(std::function<orvo::Error()> drain) { drain_ = std::move(drain); }

 private:
  struct Scope {
    internal::Name name;
    std::string defaultNS;
    std::vector<std::pair<std::string, std::string>> prefixes;  // URI, prefix
  };
  orvo::Error Start(const StartElement& s);
  orvo::Error End(const EndElement& e);
  orvo::Error Write(const Token& t);
  std::string& out_;
  std::function<orvo::Error()> drain_;
  std::vector<Scope> open_;
  int nextPrefix_ = 0;
};

class RawXMLValue;
struct XMLDoc;

// The tokens of a captured value in document order: its start tag, its
// children's tokens, its end tag, then the end of the stream (none). The
// value must outlive the reader.
class TokenReader {
 public:
  explicit TokenReader(const RawXMLValue& v);
  std::optional<internal::Token> Token();

 private:
  const XMLDoc* doc_ = nullptr;
  uint32_t node_ = 0;
  bool bare_ = false;
  bool started_ = false;
  bool ended_ = false;
  uint32_t pos_ = 0;
  std::vector<uint32_t> open_;
};

// Any element as received (captured), or a record to be written
// (marshal-only).
//
// A captured value is a view of one node of a compact document shared by
// every value taken from it: a request body of a million elements is one
// array of small nodes and one text buffer, and handing its elements around
// (into a Prop, a filter) copies no subtree.
class RawXMLValue {
 public:
  RawXMLValue() = default;
  // A captured value: an element with its children, or one non-element
  // token (without children).
  RawXMLValue(Token tok, std::vector<RawXMLValue> children = {});
  // A marshal-only value: write writes the record's element.
  static RawXMLValue MarshalOnly(std::function<orvo::Error(Encoder&)> write);

  bool IsMarshalOnly() const { return marshal_; }
  // The element name of a captured element; none otherwise.
  std::optional<Name> XMLName() const;
  // The captured token (a start tag for an element); none when marshal-only.
  std::optional<internal::Token> Tok() const;
  // The children of a captured element in order.
  std::vector<RawXMLValue> Children() const;
  // An element of this one's name without attributes or children.
  RawXMLValue EmptyElement() const;

  // Writes the value: a record under its own element name, a captured
  // element as it came.
  orvo::Error MarshalXML(Encoder& enc) const;
  orvo::Result<internal::TokenReader> TokenReader() const;
  // Reads a captured element into the record T (defined in mapping.h).
  template <class T>
  orvo::Error Decode(T& v) const;

 private:
  friend class internal::TokenReader;
  friend class ChildCursor;
  friend std::string CharText(const RawXMLValue& el);
  friend std::optional<std::string> AttrValue(const RawXMLValue& el, std::string_view local);
  friend orvo::Result<RawXMLValue> ReadXML(std::string_view doc);
  RawXMLValue(std::shared_ptr<const void> ref, uint32_t node, bool bare = false)
      : ref_(std::move(ref)), node_(node), bare_(bare) {}
  const XMLDoc* doc() const { return marshal_ ? nullptr : static_cast<const XMLDoc*>(ref_.get()); }
  bool IsElement() const;

  // The captured document, or the writer of a marshal-only value: one
  // pointer, as a request may hold a million values.
  std::shared_ptr<const void> ref_;
  uint32_t node_ = 0;
  bool bare_ = false;  // the start tag's name only
  bool marshal_ = false;
};

// The child elements of a captured element, one at a time: what the record
// decoder walks, without materialising the list of children.
class ChildCursor {
 public:
  explicit ChildCursor(const RawXMLValue& el);
  // The next child (element or token), or none at the end.
  std::optional<RawXMLValue> Next();

 private:
  const RawXMLValue* el_;
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
};

// A captured element with that start tag and those children.
RawXMLValue NewRawXMLElement(Name name, std::vector<Attr> attrs, std::vector<RawXMLValue> children);

// The child elements of el with that name; an empty namespace matches any.
std::vector<RawXMLValue> ChildElements(const RawXMLValue& el, const Name& name);
// The first of them, or none.
std::optional<RawXMLValue> FirstChildElement(const RawXMLValue& el, const Name& name);
// The value of an attribute without a namespace, none when absent.
std::optional<std::string> AttrValue(const RawXMLValue& el, std::string_view local);
// The character data directly inside el.
std::string CharText(const RawXMLValue& el);

// Reads a whole document and captures its root element; what precedes and
// follows the root (declaration, DOCTYPE, comments) is passed over.
orvo::Result<RawXMLValue> ReadXML(std::string_view doc);

// The text of the value (declaration-less) as the encoder writes it.
orvo::Result<std::string> MarshalToString(const RawXMLValue& v);

}  // namespace orvo::engines::web::dav::webdav::internal
