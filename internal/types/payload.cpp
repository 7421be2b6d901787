#include "internal/types/payload.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::types {

namespace rm = common::rawmessage;
using common::trace::Trace;

namespace {

orvo::Error parseHeader(std::string_view block, rm::Header& into) {
  rm::BufReader br(rm::StringReader::View(block));
  return rm::ReadHeader(br, into);
}

std::string lowest(const rm::Header& h, std::string_view key) {
  std::vector<std::string> v = h.Values(key);
  return v.empty() ? std::string() : v.back();
}

// A text part: a media type of "text/..." and no "attachment" in the value
// of the lowest Content-Disposition field.
bool isTextPart(const rm::RawEntity& e) {
  return e.mediaType.starts_with("text/") &&
         lowest(e.Header, "Content-Disposition").find("attachment") == std::string::npos;
}

// The text without NUL bytes and without invalid UTF-8 sequences.
std::string cleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    common::util::Rune r = common::util::DecodeRune(s);
    bool bad = r.r == common::util::kRuneError && r.width == 1;
    if (!bad && s[0] != '\0') out.append(s.substr(0, static_cast<size_t>(r.width)));
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

orvo::Result<std::string> decode(const rm::RawEntity& e) {
  auto cs = e.mediaParams.find("charset");
  std::string charset = cs == e.mediaParams.end() ? "us-ascii" : cs->second;
  std::string cte = lowest(e.Header, "Content-Transfer-Encoding");
  if (cte.empty()) cte = "7bit";
  rm::TextReader r = rm::TextBodyReader(cte, charset, e.Body);
  if (r.err) return orvo::Fail(Trace(r.err));
  std::string text;
  if (orvo::Error err = rm::ReadAll(*r.r, text)) return orvo::Fail(Trace(err));
  return cleanText(text);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Prepares a header for a text written anew in UTF-8: 7bit becomes 8bit,
// an existing charset parameter becomes UTF-8. A text beyond ASCII under a
// header without charset gets one: readers would take it for US-ASCII.
void modifyHeadersforTextEncode(rm::Header& h, std::string_view text) {
  std::string cte = lowest(h, "Content-Transfer-Encoding");
  if (cte == "7bit" || cte.empty()) h.Set("Content-Transfer-Encoding", "8bit");
  rm::MediaType mt = h.ContentType();
  if (auto it = mt.params.find("charset"); it != mt.params.end())
    it->second = "UTF-8";
  else if (!mt.err && !isASCII(text))
    mt.params["charset"] = "UTF-8";
  std::string value = mt.type;
  if (!mt.params.empty()) {
    value += ";";
    // A value with line breaks or beyond ASCII (as RFC 2231 decoding gives)
    // is written RFC 2231-encoded again: raw, it would break the field.
    for (const auto& [k, v] : mt.params) value += fmt::format(" {};", rm::FormatMediaParam(k, v));
  }
  h.Set("Content-Type", value);
}

orvo::Error encodeText(const std::string& text, const rm::Header& h, rm::Output& out) {
  rm::MediaType mt = h.ContentType();
  auto cs = mt.params.find("charset");
  std::string charset = cs == mt.params.end() ? "UTF-8" : cs->second;
  std::string cte = lowest(h, "Content-Transfer-Encoding");
  if (cte.empty()) cte = "8bit";
  rm::TextWriter w = rm::TextBodyWriter(
      cte, charset, std::shared_ptr<rm::Output>(std::shared_ptr<rm::Output>(), &out));
  if (w.err) return w.err;
  if (orvo::Error e = w.w->Write(text)) return e;
  return w.w->Close();
}

orvo::Error notEnoughTexts(size_t given) {
  return orvo::NewError(fmt::format("more text parts than the {} texts given", given));
}

// A value as one header line. Parsed values never hold line breaks; one
// added later (a milter's multi-line value) is written as continuation
// lines, so that it cannot start a field of its own or end the header.
void appendValue(std::string& out, std::string_view v) {
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  bool first = true;
  while (!v.empty()) {
    size_t br = v.find_first_of("\r\n");
    std::string_view line = v.substr(0, br);
    v = br == std::string_view::npos ? std::string_view() : v.substr(br + 1);
    if (line.empty()) continue;
    if (!first) {
      out += "\r\n";
      if (line[0] != ' ' && line[0] != '\t') out += ' ';
    }
    out += line;
    first = false;
  }
}

}  // namespace

Payload::Payload() {
  buf.reserve(8192);
  body.reserve(8192);
}

orvo::Error Payload::WriteLine(std::string_view line) {
  if (headersReaded) {
    body.append(line);
    return nullptr;
  }
  buf.append(line);
  if (line != "\r\n" && line != "\n") return nullptr;
  headersReaded = true;
  orvo::Error err = parseHeader(buf, headers);
  if (err) return err;
  buf.clear();
  return nullptr;
}

orvo::Error Payload::WriteAll(std::string_view msg) {
  while (!msg.empty()) {
    size_t nl = msg.find('\n');
    if (nl == std::string_view::npos) break;
    if (orvo::Error err = WriteLine(msg.substr(0, nl + 1))) return err;
    msg.remove_prefix(nl + 1);
  }
  if (orvo::Error err = WriteLine(msg)) return err;
  if (!headersReaded && !buf.empty()) {
    // The message is all header: RFC 5322 allows leaving out the empty line.
    headersReaded = true;
    if (orvo::Error err = parseHeader(buf, headers)) return err;
    buf.clear();
  }
  return nullptr;
}

orvo::Result<Payload::DecodedText> Payload::GetDecodedText() const {
  return GetDecodedText(headers);
}

orvo::Result<Payload::DecodedText> Payload::GetDecodedText(const rm::Header& header) const {
  DecodedText out;
  rm::RawEntity e = rm::RawNew(header, rm::StringReader::View(body));
  auto add = [&](const rm::RawEntity& part) -> orvo::Error {
    auto text = decode(part);
    if (!text) return text.error();
    out.Texts.push_back(std::move(*text));
    out.MediaTypes.push_back(part.mediaType);
    return nullptr;
  };
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto part = mr->NextPart();
      if (!part) break;
      if (!isTextPart(*part)) continue;
      if (orvo::Error err = add(*part)) return orvo::Fail(err);
    }
  } else if (e.mediaType.starts_with("text/")) {
    if (orvo::Error err = add(e)) return orvo::Fail(err);
  }
  return out;
}

orvo::Error Payload::SetEncodedText(const std::vector<std::string>& texts, rm::Header& header) {
  rm::RawEntity e = rm::RawNew(header, rm::StringReader::View(body));
  std::string result;
  rm::StringOutput out(&result);
  if (auto mr = e.MultipartReader()) {
    std::string b = mr->GetBoundary();
    size_t next = 0;
    for (bool first = true;; first = false) {
      auto part = mr->NextPart();
      if (!part) {
        if (part.error() == rm::ErrEOF) break;
        // Parts that cannot be read would be lost: keep the body as it is.
        return Trace(part.error());
      }
      if (orvo::Error err = out.Write((first ? "--" : "\r\n--") + b + "\r\n")) return Trace(err);
      if (!isTextPart(*part)) {
        if (orvo::Error err = part->WriteTo(out)) return Trace(err);
        continue;
      }
      if (next == texts.size()) return Trace(notEnoughTexts(texts.size()));
      modifyHeadersforTextEncode(part->Header, texts[next]);
      if (orvo::Error err = rm::WriteHeader(out, part->Header)) return Trace(err);
      if (orvo::Error err = encodeText(texts[next++], part->Header, out)) return Trace(err);
    }
    if (orvo::Error err = out.Write(fmt::format("\r\n--{}--\r\n", b))) return Trace(err);
  } else if (e.mediaType.starts_with("text/")) {
    if (texts.empty()) return Trace(notEnoughTexts(0));
    modifyHeadersforTextEncode(header, texts[0]);
    if (orvo::Error err = encodeText(texts[0], header, out)) return Trace(err);
  } else {
    return nullptr;
  }
  body = std::move(result);
  return nullptr;
}

std::string Payload::GetFullPayload() const {
  const rm::Header* h = &headers;
  rm::Header pending;
  if (!headersReaded && !buf.empty()) {
    // The header has not ended yet: what was received must not be lost.
    // It ends early: the fields read up to there are kept.
    std::ignore = parseHeader(buf, pending);
    h = &pending;
  }
  std::string out;
  out.reserve(body.size() + 1024);
  for (size_t i = 0; i < h->Len(); i++) {
    const rm::Field& f = h->At(i);
    // A received field keeps its lines as they came: unfolded, a long field
    // would pass the line limits of mail and change what a DKIM signature
    // with simple canonicalisation covers.
    if (!f.raw.empty()) {
      out += f.raw;
      continue;
    }
    out += f.key;
    out += ": ";
    appendValue(out, f.value);
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

void Payload::Destroy() {
  buf = std::string();
  headers = rm::Header();
  body = std::string();
}

}  // namespace orvo::types
