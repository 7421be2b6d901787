#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/rfc822/rfc822.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {

namespace {

namespace rm = common::rawmessage;
namespace util = common::util;
namespace journal = common::journal;

// A text under construction. Literals are kept apart from the rest so that
// their byte counts are taken on the bytes finally sent, after the charset
// conversion; pieces already converted (those of parts and of attached
// messages) are not converted a second time.
struct Piece {
  std::string text;
  bool literal = false;
  bool converted = false;
};

class Text {
 public:
  Text& operator<<(std::string_view s) {
    if (pieces_.empty() || pieces_.back().literal || pieces_.back().converted)
      pieces_.push_back({});
    pieces_.back().text.append(s);
    return *this;
  }
  Text& operator<<(Text&& t) {
    for (auto& p : t.pieces_) pieces_.push_back(std::move(p));
    return *this;
  }
  void Literal(std::string s) { pieces_.push_back({std::move(s), true, false}); }

  // The charset is detected on the text not yet converted, as one text.
  void ConvertToUtf8() {
    std::string whole;
    size_t pending = 0;
    for (const auto& p : pieces_)
      if (!p.converted) whole += p.text, pending++;
    if (pending == 0) return;
    util::mailnet::Utf8Text res = util::mailnet::ToUtf8(whole);
    if (res.err) {
      journal::Debug(
          fmt::format("get encoding: {}. Detected charset: {}", res.err.Text(), res.charset));
    }
    bool utf8 = util::ToLower(res.charset) == "utf-8";
    for (auto& p : pieces_) {
      if (p.converted) continue;
      p.converted = true;
      if (res.err) {
        p.text = safeText(p.text);
        continue;
      }
      if (pending == 1) {
        p.text = res.text;
        continue;
      }
      if (!utf8) {
        if (auto d = rm::DecodeCharset(res.charset, p.text)) {
          p.text = util::mailnet::CleanUTF8(*d);
          continue;
        }
      }
      p.text = util::mailnet::CleanUTF8(p.text);
    }
  }

  // What is sent. Text left unconverted (a failed detection, the items of a
  // multipart itself) still has to be valid UTF-8 without NUL bytes to be
  // stored and sent.
  std::string Render() && {
    std::string out;
    for (auto& p : pieces_) {
      std::string s = p.converted ? std::move(p.text) : safeText(p.text);
      if (p.literal) out += fmt::format("{{{}}}\r\n", s.size());
      out += s;
    }
    return out;
  }

 private:
  static std::string safeText(std::string_view s) {
    std::string v = util::ValidUTF8(s);
    std::erase(v, '\0');
    return v;
  }

  std::vector<Piece> pieces_;
};

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

struct TypeSplit {
  std::string type, subtype;
};

// Type and subtype exactly as written: neither trimmed nor changed in case.
TypeSplit splitContentType(std::string v) {
  if (v.empty() || v.find('/') == std::string::npos) v = "text/plain";
  v = v.substr(0, v.find(';'));
  size_t slash = v.find('/');
  TypeSplit out{v.substr(0, slash), {}};
  std::string rest = v.substr(slash + 1);
  out.subtype = rest.substr(0, rest.find('/'));
  return out;
}

// ("name" "value" ...) of the parameters with a value, or NIL.
std::string paramList(const rm::Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    out += out.empty() ? "(" : " ";
    out += quote(name) + " " + quote(value);
  }
  return out.empty() ? "NIL" : out + ")";
}

std::string addressList(const std::string& value) {
  if (value.empty()) return "NIL";
  // The repair works on characters: bytes that are not UTF-8 become U+FFFD.
  std::string text = util::ValidUTF8(value);
  std::string normalized = rm::NormalizeAddressList(text);
  auto list = rm::ParseAddressList(normalized);
  // The repair rewrites every entry with an angle address on its own, which
  // splits a group such as "Team: Ann <ann@x.org>;"; such a list reads as
  // written.
  if (!list) {
    if (auto asWritten = rm::ParseAddressList(text)) list = std::move(asWritten);
  }
  if (!list) {
    journal::Debug(fmt::format(
        "parse Address list: {}, Original address list: [{}], Normalized address list: [{}]",
        list.error().Text(), value, normalized));
    return "NIL";
  }
  if (list->empty()) return "NIL";
  std::string out = "(";
  for (const auto& a : *list) {
    std::string_view addr = a.Address;
    size_t at = addr.find('@');
    std::string_view mailbox = addr.substr(0, at);
    std::string_view host = at == std::string_view::npos ? std::string_view() : addr.substr(at + 1);
    host = host.substr(0, host.find('@'));
    out += "(" + (a.Name.empty() ? std::string("NIL") : quote(a.Name)) + " NIL " +
           quote(util::TrimSpace(mailbox)) + " " + quote(util::TrimSpace(host)) + ")";
  }
  return out + ")";
}

Text envelope(types::ImapMessageHeader& h) {
  Text t;
  t << "(" << quoteOrNil(h.Get("Date")) << " ";
  std::string subject = h.Get("Subject");
  if (subject.empty())
    t << "NIL";
  else if (subject.size() <= 100)
    t << quote(subject);
  else
    t.Literal(common::helpers::StringCrlf(subject));
  std::string from = addressList(h.Get("From"));
  std::string sender = h.Get("Sender"), replyTo = h.Get("Reply-To");
  t << " " << from << " " << (sender.empty() ? from : addressList(sender)) << " "
    << (replyTo.empty() ? from : addressList(replyTo)) << " " << addressList(h.Get("To")) << " "
    << addressList(h.Get("Cc")) << " " << addressList(h.Get("Bcc")) << " "
    << quoteOrNil(h.Get("In-Reply-To")) << " " << quoteOrNil(h.Get("Message-Id")) << ")";
  t.ConvertToUtf8();
  return t;
}

// An attached message is read from memory; what read its bytes there is no
// longer needed once its body has been read.
void dropBody(types::ImapMessage& msg) {
  if (auto* raw = dynamic_cast<rfc822::RawRfc822message*>(&msg); raw && !raw->Rw)
    raw->Msg->Body = std::make_shared<rm::StringReader>(std::string());
}

std::shared_ptr<types::ImapMessage> innerMessage(std::string bytes, bool readable) {
  if (readable) {
    if (auto e = rm::Read(std::make_shared<rm::StringReader>(std::move(bytes))))
      return std::make_shared<rfc822::RawRfc822message>(
          nullptr, std::make_shared<rm::RawEntity>(std::move(*e)), nullptr);
  }
  return std::make_shared<rfc822::RawRfc822message>(
      nullptr,
      std::make_shared<rm::RawEntity>(
          rm::RawNew(rm::Header(), std::make_shared<rm::StringReader>(std::string()))),
      nullptr);
}

// The body structure in the forms asked for, made in one walk of the
// message: both forms get the same pieces, the extended one (BODYSTRUCTURE)
// the extension data as well, and each is converted on its own.
struct Forms {
  bool plain = false, extended = false;
  Text p, e;

  Forms& operator<<(std::string_view s) {
    if (plain) p << s;
    if (extended) e << s;
    return *this;
  }
  Forms& operator<<(Forms&& f) {
    if (plain) p << std::move(f.p);
    if (extended) e << std::move(f.e);
    return *this;
  }
  // A text made once for both forms.
  Forms& operator<<(const Text& t) {
    if (plain) p << Text(t);
    if (extended) e << Text(t);
    return *this;
  }
  // Text only the extended form has; the plain form gets the empty text in
  // its place, as a walk for it alone did.
  Forms& Ext(std::string_view s) {
    if (plain) p << std::string_view();
    if (extended) e << s;
    return *this;
  }
  void ConvertToUtf8() {
    if (plain) p.ConvertToUtf8();
    if (extended) e.ConvertToUtf8();
  }
};

Forms bodyStruct(types::ImapMessage& msg, bool plain, bool extended, int depth);

Forms multipartStruct(types::ImapMessage& msg, types::ImapMessageMultipartReader& reader,
                      bool plain, bool extended, int depth) {
  auto h = msg.GetHeader();
  Forms t{plain, extended, {}, {}};
  t << "(";
  int parts = 0;
  while (depth < kMaxNesting) {
    auto part = reader.NextPart();
    if (!part) {
      if (std::string err = part.error().Text(); err.find("EOF") == std::string::npos)
        journal::Debug(fmt::format("multipart: reading parts: {}", err));
      break;
    }
    t << bodyStruct(**part, plain, extended, depth + 1);
    parts++;
  }
  t << " " << quote(splitContentType(h->Get("Content-Type")).subtype);
  if (extended && parts > 0)
    t.Ext(" " + toolBparams(*h) + " " + toolBdisp(*h) + " " + toolBlang(*h) + " " +
          toolBloc(*h));
  t << ")";
  return t;
}

Forms bodyStruct(types::ImapMessage& msg, bool plain, bool extended, int depth) {
  if (auto reader = msg.MultipartReader())
    return multipartStruct(msg, *reader, plain, extended, depth);
  auto h = msg.GetHeader();
  std::string contentType = h->Get("Content-Type");
  TypeSplit split = splitContentType(contentType);
  std::string encoding = h->Get("Content-Transfer-Encoding");
  if (encoding.empty()) encoding = "7bit";
  std::string ext;
  if (extended) ext = " NIL " + toolBdisp(*h) + " " + toolBlang(*h) + " " + toolBloc(*h);

  Forms t{plain, extended, {}, {}};
  t << "(" << quote(split.type) << " " << quote(split.subtype) << " " << toolBparams(*h) << " "
    << quoteOrNil(h->Get("Content-Id")) << " " << quoteOrNil(h->Get("Content-Description")) << " "
    << quote(encoding) << " ";
  std::string body;
  {
    // A read error (a truncated part) leaves the bytes read before it.
    rfc822::BodyBytes raw = rfc822::ReadBody(msg);
    body = common::helpers::BytesCrlf(raw.bytes);
  }
  dropBody(msg);
  size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
  t << std::to_string(body.size());
  if (contentType == "message/rfc822") {
    auto inner = innerMessage(std::move(body), depth + 1 < kMaxNesting);
    t << " " << envelope(*inner->GetHeader()) << " "
      << bodyStruct(*inner, plain, extended, depth + 1) << " " << std::to_string(lines);
  } else if (util::ToLower(split.type) == "text") {
    t << " " << std::to_string(lines);
  }
  t.Ext(ext) << ")";
  t.ConvertToUtf8();
  return t;
}

}  // namespace

std::string quoteOrNil(std::string_view v) { return v.empty() ? "NIL" : quote(v); }

std::string toolBparams(types::ImapMessageHeader& h) {
  if (h.Get("Content-Type").empty()) return "NIL";
  auto [mt, err] = h.ContentType();
  if (err) return "NIL";
  return paramList(mt.params);
}

std::string toolBdisp(types::ImapMessageHeader& h) {
  std::string v = h.Get("Content-Disposition");
  if (v.empty()) return "NIL";
  rm::MediaType mt = rm::ParseMediaType(v);
  if (mt.err) return "NIL";
  return "(" + quote(mt.type) + " " + paramList(mt.params) + ")";
}

std::string toolBlang(types::ImapMessageHeader& h) {
  std::string out;
  for (auto f = h.FieldsByKey("Content-Language"); f->Next();) {
    std::string v = f->Value();
    for (size_t i = 0; i < v.size();) {
      size_t j = v.find_first_of(",|;", i);
      if (j == std::string::npos) j = v.size();
      if (j > i) {
        out += out.empty() ? "(" : " ";
        out += quote(std::string_view(v).substr(i, j - i));
      }
      i = j + 1;
    }
  }
  return out.empty() ? "NIL" : out + ")";
}

std::string toolBloc(types::ImapMessageHeader& h) { return quoteOrNil(h.Get("Content-Location")); }

std::string ToolBodyStruct(const common::Context&, types::ImapMessage& msg, bool extended) {
  Forms f = bodyStruct(msg, !extended, extended, 0);
  return extended ? std::move(f.e).Render() : std::move(f.p).Render();
}

BodyStructs ToolBodyStructs(const common::Context&, types::ImapMessage& msg) {
  Forms f = bodyStruct(msg, true, true, 0);
  return {std::move(f.p).Render(), std::move(f.e).Render()};
}

std::string EnvelopeFields(const common::Context&, types::ImapMessageHeader& h) {
  return envelope(h).Render();
}

}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools
