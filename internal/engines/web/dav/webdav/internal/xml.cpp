#include "internal/engines/web/dav/webdav/internal/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::engines::web::dav::webdav::internal {

namespace util = orvo::common::util;

namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Escapes the markup characters; characters that XML cannot carry (control
// characters, broken UTF-8) become U+FFFD.
void Escape(std::string& out, std::string_view s, bool attr) {
  while (!s.empty()) {
    util::Rune d = util::DecodeRune(s);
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
          out += "&#xD;";
          break;
        case '"':
          out += attr ? "&#34;" : "\"";
          break;
        case '\n':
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

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The namespace URI of a node. Without entity substitution libxml2 keeps an
// ampersand of a namespace declaration as "&#38;" and an entity reference
// as it was written: the first is an ampersand, the second refuses the
// document.
orvo::Result<std::string> NodeNS(const xmlNs* ns, const xmlNode* at) {
  std::string href = ns ? Str(ns->href) : "";
  if (href.find('&') == std::string::npos) return href;
  std::string out;
  for (size_t i = 0; i < href.size(); i++) {
    if (href[i] != '&') {
      out += href[i];
    } else if (href.compare(i, 5, "&#38;") == 0) {
      out += '&';
      i += 4;
    } else {
      size_t end = href.find(';', i);
      return Fail(Wrapf("XML syntax error on line {}: invalid character entity {}", at->line,
                        href.substr(i, end == std::string::npos ? end : end - i + 1)));
    }
  }
  return out;
}

orvo::Error EntityError(const xmlNode* n) {
  // Entity references carry no line of their own: the element's is taken.
  unsigned line = 0;
  for (const xmlNode* p = n; p && line == 0; p = p->parent)
    if (p->type == XML_ELEMENT_NODE || p == n) line = p->line;
  return Wrapf("XML syntax error on line {}: invalid character entity &{};", line, Str(n->name));
}

// The captured form of a parsed element; entity references refuse it.
orvo::Result<RawXMLValue> Capture(const xmlNode* n) {
  auto space = NodeNS(n->ns, n);
  if (!space) return Fail(space.error());
  StartElement start{{std::move(*space), Str(n->name)}, {}};
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    auto attrSpace = NodeNS(a->ns, n);
    if (!attrSpace) return Fail(attrSpace.error());
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next) {
      if (c->type == XML_ENTITY_REF_NODE) return Fail(EntityError(c));
      if (c->type == XML_TEXT_NODE) value += Str(c->content);
    }
    start.Attr.push_back({{std::move(*attrSpace), Str(a->name)}, std::move(value)});
  }
  std::vector<RawXMLValue> children;
  for (const xmlNode* c = n->children; c; c = c->next) {
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        auto child = Capture(c);
        if (!child) return child;
        children.push_back(std::move(*child));
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: {
        std::string text = Str(c->content);
        // Adjacent text (a CDATA section beside plain text) is one run.
        if (!children.empty()) {
          const Token* last = children.back().Tok();
          if (last && std::holds_alternative<CharData>(*last)) {
            CharData merged = std::get<CharData>(*last);
            merged.Data += text;
            children.back() = RawXMLValue(std::move(merged));
            break;
          }
        }
        children.emplace_back(CharData{std::move(text)});
        break;
      }
      case XML_COMMENT_NODE:
        children.emplace_back(Comment{Str(c->content)});
        break;
      case XML_PI_NODE:
        children.emplace_back(ProcInst{Str(c->name), Str(c->content)});
        break;
      case XML_ENTITY_REF_NODE:
        return Fail(EntityError(c));
      default:
        break;
    }
  }
  return RawXMLValue(std::move(start), std::move(children));
}

std::string LastErrorText(xmlParserCtxt* ctxt) {
  const xmlError* e = xmlCtxtGetLastError(ctxt);
  if (!e || !e->message) return "XML syntax error";
  std::string msg = e->message;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return fmt::format("XML syntax error on line {}: {}", e->line, msg);
}

}  // namespace

orvo::Error Encoder::Start(const StartElement& s) {
  if (s.Name.Local.empty()) return NewError("xml: start tag with no name");
  Scope sc{s.Name, open_.empty() ? std::string() : open_.back().defaultNS, {}};
  out_ += '<';
  out_ += s.Name.Local;
  if (s.Name.Space != sc.defaultNS) {
    out_ += " xmlns=\"";
    Escape(out_, s.Name.Space, true);
    out_ += '"';
    sc.defaultNS = s.Name.Space;
  }
  std::string attrs;
  for (const auto& a : s.Attr) {
    if (a.Name.Local.empty()) continue;
    attrs += ' ';
    if (a.Name.Space == kXMLNamespace) {
      attrs += "xml:";
    } else if (!a.Name.Space.empty()) {
      std::string prefix;
      for (const auto& [uri, p] : sc.prefixes)
        if (uri == a.Name.Space) prefix = p;
      for (auto it = open_.rbegin(); prefix.empty() && it != open_.rend(); ++it)
        for (const auto& [uri, p] : it->prefixes)
          if (uri == a.Name.Space) prefix = p;
      if (prefix.empty()) {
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
  if (open_.back().name != e.Name)
    return Wrapf("xml: end tag </{}> does not match start tag <{}>", e.Name.Local,
                 open_.back().name.Local);
  out_ += "</" + e.Name.Local + ">";
  open_.pop_back();
  return nullptr;
}

orvo::Error Encoder::EncodeToken(const Token& t) {
  if (auto* s = std::get_if<StartElement>(&t)) return Start(*s);
  if (auto* e = std::get_if<EndElement>(&t)) return End(*e);
  if (auto* c = std::get_if<CharData>(&t)) {
    Escape(out_, c->Data, false);
    return nullptr;
  }
  if (auto* c = std::get_if<Comment>(&t)) {
    if (c->Data.find("--") != std::string::npos || (!c->Data.empty() && c->Data.back() == '-'))
      return NewError("xml: comment with -- cannot be written");
    out_ += "<!--" + c->Data + "-->";
    return nullptr;
  }
  if (auto* p = std::get_if<ProcInst>(&t)) {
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
  if (d.Data.find('>') != std::string::npos && d.Data.find('[') == std::string::npos)
    return NewError("xml: directive with > cannot be written");
  out_ += "<!" + d.Data + ">";
  return nullptr;
}

orvo::Error Encoder::Flush() {
  if (!open_.empty()) return Wrapf("xml: unclosed tag <{}>", open_.back().name.Local);
  return nullptr;
}

std::optional<internal::Token> TokenReader::Token() {
  if (ended_) return std::nullopt;
  const internal::Token* tok = v_->Tok();
  if (!tok) {
    ended_ = true;
    return std::nullopt;
  }
  const auto* start = std::get_if<StartElement>(tok);
  if (!start) {
    ended_ = true;
    return *tok;
  }
  if (!started_) {
    started_ = true;
    return *tok;
  }
  const auto& children = v_->Children();
  while (child_ < children.size()) {
    if (!childReader_) childReader_ = std::make_unique<TokenReader>(children[child_]);
    if (auto t = childReader_->Token()) return t;
    childReader_.reset();
    child_++;
  }
  ended_ = true;
  return EndElement{start->Name};
}

RawXMLValue RawXMLValue::MarshalOnly(std::function<orvo::Error(Encoder&)> write) {
  RawXMLValue v;
  v.out_ = std::make_shared<const std::function<orvo::Error(Encoder&)>>(std::move(write));
  return v;
}

std::optional<Name> RawXMLValue::XMLName() const {
  if (!tok_) return std::nullopt;
  if (const auto* s = std::get_if<StartElement>(&*tok_)) return s->Name;
  return std::nullopt;
}

orvo::Result<TokenReader> RawXMLValue::TokenReader() const {
  if (out_)
    return Fail(NewError("webdav: called RawXMLValue.TokenReader on a marshal-only XML value"));
  return internal::TokenReader(*this);
}

orvo::Error RawXMLValue::MarshalXML(Encoder& enc) const {
  if (out_) return (*out_)(enc);
  auto r = TokenReader();
  if (!r) return r.error();
  while (auto t = r->Token())
    if (auto err = enc.EncodeToken(*t)) return err;
  return nullptr;
}

RawXMLValue NewRawXMLElement(Name name, std::vector<Attr> attrs,
                             std::vector<RawXMLValue> children) {
  return RawXMLValue(StartElement{std::move(name), std::move(attrs)}, std::move(children));
}

std::vector<const RawXMLValue*> ChildElements(const RawXMLValue& el, const Name& name) {
  std::vector<const RawXMLValue*> out;
  for (const auto& c : el.Children()) {
    auto n = c.XMLName();
    if (n && n->Local == name.Local && (name.Space.empty() || n->Space == name.Space))
      out.push_back(&c);
  }
  return out;
}

const RawXMLValue* FirstChildElement(const RawXMLValue& el, const Name& name) {
  auto all = ChildElements(el, name);
  return all.empty() ? nullptr : all.front();
}

std::optional<std::string> AttrValue(const RawXMLValue& el, std::string_view local) {
  const auto* start = el.Tok() ? std::get_if<StartElement>(el.Tok()) : nullptr;
  if (!start) return std::nullopt;
  for (const auto& a : start->Attr)
    if (a.Name.Space.empty() && a.Name.Local == local) return a.Value;
  return std::nullopt;
}

std::string CharText(const RawXMLValue& el) {
  std::string s;
  for (const auto& c : el.Children())
    if (const auto* t = c.Tok())
      if (const auto* d = std::get_if<CharData>(t)) s += d->Data;
  return s;
}

orvo::Result<RawXMLValue> ReadXML(std::string_view doc) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  if (util::TrimSpace(doc).empty()) return Fail(NewError("EOF"));
  if (doc.size() > size_t(INT32_MAX)) return Fail(NewError("XML syntax error: document too large"));

  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    xmlFreeParserCtxt);
  if (!ctxt) return Fail(NewError("XML parser: out of memory"));
  // No DTD is loaded, no entity substituted, nothing fetched; the default
  // limits on nesting depth and entity expansion stay on (no XML_PARSE_HUGE).
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> d(
      xmlCtxtReadMemory(ctxt.get(), doc.data(), int(doc.size()), nullptr, nullptr, kOptions),
      xmlFreeDoc);
  if (!d || !ctxt->wellFormed || !ctxt->nsWellFormed)
    return Fail(NewError(LastErrorText(ctxt.get())));
  const xmlNode* root = xmlDocGetRootElement(d.get());
  if (!root) return Fail(NewError("EOF"));
  return Capture(root);
}

orvo::Result<std::string> MarshalToString(const RawXMLValue& v) {
  std::string out;
  Encoder enc(out);
  if (auto err = v.MarshalXML(enc)) return Fail(err);
  if (auto err = enc.Flush()) return Fail(err);
  return out;
}

}  // namespace orvo::engines::web::dav::webdav::internal
