/*
 * Converts text between named charsets and UTF-8, either whole or as a stream of pieces. A name is
 * looked up in several registries and becomes a Charset of one of three kinds; the converter then
 * checks UTF-8 and ASCII itself and leaves the rest to iconv. A character cut at the end of a
 * piece is carried over to the next call, so a stream must end with a final call. When decoding,
 * bytes that make no sense are replaced, while encoding to ASCII or through iconv fails on a
 * character the charset lacks. The body readers and writers stack this conversion on the transfer
 * encoding.
 */
#include "internal/common/rawmessage/charset.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/rawmessage/ascii.h"
#include "internal/common/rawmessage/charset_names.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

// The most bytes converted in one step of a stream. A piece may end in the middle of a character,
// which is what the converter's carry is for.
constexpr size_t kStageBuffer = 4096;

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether iconv converts between UTF-8 and the named charset; asked once
// per name.
bool iconvKnows(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, bool, std::less<>> known;
  // Held during the probe as well, so two threads asking for a new name do not both open it.
  std::lock_guard lock(mu);
  if (auto it = known.find(name); it != known.end()) return it->second;
  std::string n(name);
  bool ok = true;
  // Both directions must open, because the same Charset may be used to read a body and to write
  // one.
  for (auto [to, from] : {std::pair{n.c_str(), "UTF-8"}, std::pair{"UTF-8", n.c_str()}}) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      ok = false;
      break;
    }
    iconv_close(cd);
  }
  // Failures are remembered too, so an unknown name in many messages is probed just once.
  known.emplace(n, ok);
  return ok;
}

// A target of the name tables made usable; nothing when it has no
// conversion.
std::optional<Charset> usable(std::optional<std::string_view> target) {
  if (!target || target->empty()) return std::nullopt;
  // These two do not go through iconv: the converter has its own code for them.
  if (*target == "UTF-8") return Charset{Charset::Kind::UTF8, {}};
  if (*target == "US-ASCII") return Charset{Charset::Kind::ASCII, {}};
  if (!iconvKnows(*target)) return std::nullopt;
  return Charset{Charset::Kind::Iconv, std::string(*target)};
}

// The number of bytes at the end of s that begin a character still missing
// its last bytes. Carrying a sequence that turns out invalid is harmless:
// its bytes are replaced the same way in the next piece.
size_t incompleteTail(std::string_view s) {
  size_t n = s.size();
  // Looks back three bytes at most, as a UTF-8 character has no more than four and a complete one
  // needs no carrying. For "a" E2 82 the byte 82 is a continuation, then E2 at distance 2 needs 3
  // bytes, so 2 is returned.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = s[n - back];
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c >= 0xF0 && c <= 0xF4   ? 4
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xC2 && c <= 0xDF ? 2
                                           : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Converts between a charset and UTF-8, piece by piece.
class converter {
 public:
  converter(Charset cs, bool toUTF8, std::string name)
      : cs_(std::move(cs)), toUTF8_(toUTF8), name_(std::move(name)) {
    // Opening may fail, and a constructor has no result to say so. Callers must ask Ok() before
    // the first Convert.
    if (cs_.kind == Charset::Kind::Iconv) {
      cd_ = toUTF8 ? iconv_open("UTF-8", cs_.iconvName.c_str())
                   : iconv_open(cs_.iconvName.c_str(), "UTF-8");
    }
  }
  ~converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  // The destructor closes the iconv handle, so a copy would close it a second time.
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;

  bool Ok() const {
    return cs_.kind != Charset::Kind::Iconv || cd_ != reinterpret_cast<iconv_t>(-1);
  }

  // Appends the conversion of in to out; at the end (final) completes what
  // is pending.
  orvo::Error Convert(std::string_view in, bool final, std::string& out) {
    std::string joined;
    // The carried bytes go in front of the new ones. The joined string lives outside this block
    // because the view points into it until the conversion is done.
    if (!carry_.empty()) {
      joined = std::move(carry_) + std::string(in);
      carry_.clear();
      in = joined;
    }
    switch (cs_.kind) {
      case Charset::Kind::UTF8:
        return utf8(in, final, out);
      case Charset::Kind::ASCII:
        return ascii(in, out);
      case Charset::Kind::Iconv:
        return iconvert(in, final, out);
    }
    return nullptr;
  }

 private:
  orvo::Error utf8(std::string_view in, bool final, std::string& out) {
    // At the end nothing is held back, so a cut character stays in the text and is replaced as
    // invalid.
    if (!final) {
      size_t tail = incompleteTail(in);
      carry_.assign(in.substr(in.size() - tail));
      in.remove_suffix(tail);
    }
    if (util::IsValidUTF8(in)) {
      out.append(in);
    } else {
      out += util::ValidUTF8(in);
    }
    return nullptr;
  }

  orvo::Error ascii(std::string_view in, std::string& out) {
    // Each high byte becomes a replacement character of its own. The other direction stops at the
    // first character outside ASCII.
    if (toUTF8_) {
      for (unsigned char c : in) {
        if (c < 0x80)
          out.push_back(static_cast<char>(c));
        else
          util::AppendRune(out, util::kRuneError);
      }
      return nullptr;
    }
    for (size_t i = 0; i < in.size(); i++) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return unencodable(in.substr(i));
      out.push_back(in[i]);
    }
    return nullptr;
  }

  orvo::Error iconvert(std::string_view in, bool final, std::string& out) {
    // iconv takes a pointer to non-const text but only reads from it.
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
      size_t old = out.size();
      // Makes room for four output bytes per input byte and some spare: 10 bytes left give 56. If
      // that is not enough, iconv reports E2BIG and the loop goes on with fresh room for the rest.
      out.resize(old + left * 4 + 16);
      char* dst = out.data() + old;
      size_t room = out.size() - old;
      size_t rc = iconv(cd_, &src, &left, &dst, &room);
      // Saved at once, since the resize below may change errno.
      int err = errno;
      // Cuts off the part that iconv did not fill.
      out.resize(out.size() - room);
      if (rc != static_cast<size_t>(-1)) break;
      if (err == E2BIG) continue;
      if (err == EINVAL) {
        // The input ends inside a character: wait for the rest.
        if (!final) {
          // iconv has already moved src past the converted part, so just the bytes of the cut
          // character are kept.
          carry_.assign(src, left);
          return nullptr;
        }
        if (!toUTF8_) return unencodable(std::string_view(src, left));
        // The whole unfinished tail becomes one replacement character.
        util::AppendRune(out, util::kRuneError);
        break;
      }
      // EILSEQ: a byte sequence the charset does not define.
      if (!toUTF8_) return unencodable(std::string_view(src, left));
      // Replaces one byte and tries again from the next, so a good character right after a bad
      // byte is not lost.
      util::AppendRune(out, util::kRuneError);
      src++;
      left--;
    }
    if (final) {
      // Stateful charsets (ISO-2022-JP) return to their initial state.
      char buf[64];
      char* dst = buf;
      size_t room = sizeof buf;
      // Without input, iconv writes the bytes that lead back to the initial state, such as the
      // escape to ASCII, and resets the handle.
      iconv(cd_, nullptr, nullptr, &dst, &room);
      out.append(buf, sizeof buf - room);
    }
    return nullptr;
  }

  orvo::Error unencodable(std::string_view at) {
    // Errors of this kind arise only when encoding, so the text here is UTF-8 and its first rune
    // is the one to name; the euro sign shows as U+20AC.
    util::Rune r = util::DecodeRune(at);
    return orvo::NewError(fmt::format("charset {}: character U+{:04X} cannot be encoded",
                                      util::GoQuote(name_), static_cast<uint32_t>(r.r)));
  }

  Charset cs_;
  bool toUTF8_;
  std::string name_;
  // The value iconv_open returns on failure; it also stands for no handle with the kinds that need
  // none.
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string carry_;
};

class charsetReader : public ChunkReader {
 public:
  charsetReader(std::unique_ptr<converter> conv, std::shared_ptr<Reader> src)
      : conv_(std::move(conv)), src_(std::move(src)) {}

 protected:
  orvo::Error Next(std::string& out) override {
    char in[kStageBuffer];
    ReadResult res = src_->Read(in);
    bool final = res.err == ErrEOF;
    // The end may come together with the last bytes or alone. In both cases the converter must run
    // once with final set, or a carried character would vanish.
    if (res.n > 0 || final) {
      if (orvo::Error e = conv_->Convert(std::string_view(in, res.n), final, out)) return e;
    }
    // Passed on after the conversion, so bytes that arrived together with an error are still
    // delivered.
    return res.err;
  }

 private:
  std::unique_ptr<converter> conv_;
  std::shared_ptr<Reader> src_;
};

class charsetWriter : public OutputCloser {
 public:
  charsetWriter(std::unique_ptr<converter> conv, std::shared_ptr<Output> out)
      : conv_(std::move(conv)), out_(std::move(out)) {}

  orvo::Error Write(std::string_view p) override {
    while (!p.empty()) {
      std::string_view piece = p.substr(0, kStageBuffer);
      p.remove_prefix(piece.size());
      buf_.clear();
      if (orvo::Error e = conv_->Convert(piece, false, buf_)) return e;
      // A short piece may be nothing but the start of a character, and then there is nothing to
      // write yet.
      if (!buf_.empty())
        if (orvo::Error e = out_->Write(buf_)) return e;
    }
    return nullptr;
  }

  orvo::Error Close() override {
    buf_.clear();
    // An empty final piece flushes the carry and the closing escape sequence. Text written without
    // a Close may lack its end.
    if (orvo::Error e = conv_->Convert({}, true, buf_)) return e;
    return buf_.empty() ? nullptr : out_->Write(buf_);
  }

 private:
  std::unique_ptr<converter> conv_;
  std::shared_ptr<Output> out_;
  std::string buf_;
};

// Closes the charset stage, then the transfer stage.
class stackedWriter : public OutputCloser {
 public:
  stackedWriter(std::shared_ptr<OutputCloser> top, std::shared_ptr<OutputCloser> below)
      : top_(std::move(top)), below_(std::move(below)) {}
  orvo::Error Write(std::string_view p) override { return top_->Write(p); }
  orvo::Error Close() override {
    orvo::Error e = top_->Close();
    // Runs after the upper stage, whose Close may still write into this one, and runs even if that
    // failed. The first error is the one reported.
    orvo::Error e2 = below_->Close();
    return e ? e : e2;
  }

 private:
  std::shared_ptr<OutputCloser> top_, below_;
};

orvo::Result<std::unique_ptr<converter>> open(std::string_view cs, bool toUTF8) {
  auto found = LookupCharset(cs);
  if (!found) return orvo::Fail(found.error());
  auto conv = std::make_unique<converter>(std::move(*found), toUTF8, std::string(cs));
  if (!conv->Ok())
    return orvo::Fail(
        orvo::NewError(fmt::format("charset {}: unsupported charset", util::GoQuote(cs))));
  return conv;
}

}  // namespace

orvo::Result<Charset> LookupCharset(std::string_view name) {
  // This table is asked first and with the name untrimmed; the registries below get it without
  // surrounding blanks.
  if (auto c = usable(charsetnames::Table(AsciiLower(name)))) return *c;
  std::string trimmed = AsciiLower(trimBlanks(name));
  // Each registry lookup leaves the reason it found nothing; the last one
  // is reported.
  std::string reason;
  for (auto target : {charsetnames::IANA(trimmed), charsetnames::IANA("cs" + trimmed),
                      charsetnames::WHATWG(trimmed)}) {
    if (auto c = usable(target)) return *c;
    // A name the registry does not list is invalid; one it lists without a usable conversion is
    // unsupported. As WHATWG comes last, a name known only to IANA and not convertible is still
    // reported as invalid.
    reason = target ? std::string() : "invalid encoding name";
  }
  if (reason.empty()) reason = "unsupported charset";
  return orvo::Fail(orvo::NewError(fmt::format("charset {}: {}", util::GoQuote(name), reason)));
}

std::optional<Charset> LookupEncodingLabel(std::string_view label) {
  // Asks the WHATWG labels alone, so a name that only the other tables know gives nothing here.
  return usable(charsetnames::WHATWG(AsciiLower(trimBlanks(label))));
}

orvo::Result<std::string> DecodeWith(const Charset& cs, std::string_view bytes) {
  converter conv(cs, true, cs.iconvName);
  if (!conv.Ok())
    return orvo::Fail(orvo::NewError(
        fmt::format("charset {}: unsupported charset", util::GoQuote(cs.iconvName))));
  std::string out;
  // The bytes are the whole text, hence final: a character cut at their end is replaced and not
  // waited for.
  if (orvo::Error e = conv.Convert(bytes, true, out)) return orvo::Fail(e);
  return out;
}

orvo::Result<std::shared_ptr<Reader>> bodyReader(std::string_view cs, std::shared_ptr<Reader> inp) {
  auto conv = open(cs, true);
  if (!conv) return orvo::Fail(conv.error());
  return std::make_shared<charsetReader>(std::move(*conv), std::move(inp));
}

orvo::Result<std::shared_ptr<OutputCloser>> bodyWriter(std::string_view cs,
                                                       std::shared_ptr<Output> out) {
  auto conv = open(cs, false);
  if (!conv) return orvo::Fail(conv.error());
  return std::make_shared<charsetWriter>(std::move(*conv), std::move(out));
}

TextReader TextBodyReader(std::string_view cte, std::string_view cs, std::shared_ptr<Reader> inp) {
  auto dec = TransferEncodingReader(cte, inp);
  // On failure the caller gets the source itself along with the error and can still read the raw
  // body. That is why the source is copied into the decoder above and not moved. An unknown
  // charset also gives the raw body, not the transfer-decoded one.
  if (!dec) return {std::move(inp), dec.error()};
  auto text = bodyReader(cs, std::move(*dec));
  if (!text) return {std::move(inp), text.error()};
  return {std::move(*text), nullptr};
}

TextWriter TextBodyWriter(std::string_view cte, std::string_view cs, std::shared_ptr<Output> out) {
  // The charset stage writes into this one, so text is converted first and transfer-encoded
  // second. On an error the plain output is returned in a wrapper.
  auto enc = transferEncodingWriter(cte, out);
  if (!enc) return {NopCloser(std::move(out)), enc.error()};
  auto text = bodyWriter(cs, *enc);
  if (!text) return {NopCloser(std::move(out)), text.error()};
  return {std::make_shared<stackedWriter>(std::move(*text), std::move(*enc)), nullptr};
}

orvo::Result<std::string> DecodeCharset(std::string_view cs, std::string_view bytes) {
  auto conv = open(cs, true);
  if (!conv) return orvo::Fail(conv.error());
  std::string out;
  if (orvo::Error e = (*conv)->Convert(bytes, true, out)) return orvo::Fail(e);
  return out;
}

namespace {

// HZ (RFC 1843) as EUC-CN: "~{" and "~}" switch between ASCII and GB 2312
// pairs written with the high bits cleared; "~~" is a tilde and "~" before a
// line end joins the lines. A line end also ends a GB 2312 run.
std::string HzToEucCn(std::string_view in) {
  std::string out;
  // Enough for any input, as no step writes more bytes than it reads.
  out.reserve(in.size());
  bool gb = false;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '~' && i + 1 < in.size()) {
      char n = in[i + 1];
      if (n == '{' || n == '}') {
        // "~{VP~}" turns the mode on, sets the high bits of 56 and 50 to give D6 D0, and turns it
        // off again.
        gb = n == '{';
        i++;
        continue;
      }
      // Applies to ASCII mode only. Inside a GB 2312 run a tilde without a brace is taken as the
      // first byte of a pair.
      if (!gb && (n == '~' || n == '\n')) {
        if (n == '~') out += '~';
        i++;
        continue;
      }
    }
    if (c == '\n' || c == '\r') gb = false;
    // A last byte without a partner is copied unchanged.
    if (gb && i + 1 < in.size() && c >= 0x21 && c <= 0x7e) {
      out += static_cast<char>(c | 0x80);
      out += static_cast<char>(in[++i] | 0x80);
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

orvo::Result<std::string> DecodeDetectedCharset(std::string_view name, std::string_view bytes) {
  // The registries go first; what follows is only for names they cannot resolve.
  if (LookupCharset(name)) return DecodeCharset(name, bytes);
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "HZ-GB-2312") return DecodeCharset("gb2312", HzToEucCn(bytes));
  // The iconv name of each detector name that no registry lists.
  static constexpr std::pair<std::string_view, std::string_view> kDetectorNames[] = {
      {"UHC", "CP949"},
      {"EUC-TW", "EUC-TW"},
      {"MAC-CYRILLIC", "MAC-CYRILLIC"},
      {"MAC-CENTRALEUROPE", "MAC-CENTRALEUROPE"},
      {"CP737", "CP737"},
      {"GEORGIAN-PS", "GEORGIAN-PS"},
      {"GEORGIAN-ACADEMY", "GEORGIAN-ACADEMY"},
  };
  for (auto [detected, iconvName] : kDetectorNames) {
    if (upper != detected) continue;
    auto cs = usable(iconvName);
    // Leaves the loop for the last line when iconv on this platform lacks the charset.
    if (!cs) break;
    converter conv(std::move(*cs), true, std::string(name));
    if (!conv.Ok()) break;
    std::string out;
    if (orvo::Error e = conv.Convert(bytes, true, out)) return orvo::Fail(e);
    return out;
  }
  // The lookup has already failed for this name, so this call produces the usual error text with
  // the name as it was given.
  return DecodeCharset(name, bytes);
}

}  // namespace orvo::common::rawmessage
