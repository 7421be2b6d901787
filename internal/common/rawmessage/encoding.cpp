/*
 * Decodes and encodes base64 and quoted-printable bodies as streams, choosing the coder by the
 * lower-cased encoding name. The two readers pull raw bytes or lines from a source and append the
 * decoded text in Next. The two writers gather output in a buffer, pass it on once it reaches 8192
 * bytes, and hold back an unfinished group or line until more input or Close settles it, so
 * without Close the end of the text is lost.
 */
#include "internal/common/rawmessage/encoding.h"

#include "internal/common/rawmessage/ascii.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/util/base64.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

class base64Reader : public ChunkReader {
 public:
  explicit base64Reader(std::shared_ptr<Reader> src)
      : src_(std::move(src)), dec_(util::Base64Alphabet::Std) {}

 protected:
  // Bytes that arrive together with an error are decoded before the error is looked at. dec_ keeps
  // an incomplete group between calls, so input that ends inside one, such as "SGVsbG8", yields
  // "Hel" and then ErrUnexpectedEOF.
  orvo::Error Next(std::string& out) override {
    char in[4096];
    ReadResult res = src_->Read(in);
    if (orvo::Error e = dec_.Feed(std::string_view(in, res.n), out)) return e;
    if (res.err == ErrEOF) return dec_.Complete() ? ErrEOF : ErrUnexpectedEOF;
    return res.err;
  }

 private:
  std::shared_ptr<Reader> src_;
  util::Base64Decoder dec_;
};

bool isQPSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Quoted-printable decoding, lenient the way mail in the wild needs: white
// space at line ends is dropped (RFC 2045), "=" with blanks after it before
// the line end is a soft break, an "=" not followed by two hex digits is
// taken literally, and other bytes pass unchanged.
class qpReader : public ChunkReader {
 public:
  explicit qpReader(std::shared_ptr<BufReader> src) : src_(std::move(src)) {}

 protected:
  // The line is decoded even when ReadLine fails, because a last line without LF can arrive
  // together with ErrEOF.
  orvo::Error Next(std::string& out) override {
    line_.clear();
    orvo::Error err = src_->ReadLine(line_);
    decodeLine(out);
    return err;
  }

 private:
  void decodeLine(std::string& out) {
    std::string_view l = line_;
    // The line end has to be noted before trimming, since isQPSpace also strips CR and LF.
    bool hasLF = !l.empty() && l.back() == '\n';
    bool hasCRLF = l.size() >= 2 && l.substr(l.size() - 2) == "\r\n";
    while (!l.empty() && isQPSpace(l.back())) l.remove_suffix(1);
    bool soft = !l.empty() && l.back() == '=';
    if (soft) l.remove_suffix(1);
    for (size_t i = 0; i < l.size(); i++) {
      // Two characters must follow the "=", so "=4" at the end of a line stays literal.
      if (l[i] == '=' && i + 2 < l.size()) {
        int h = Unhex(l[i + 1]), lo = Unhex(l[i + 2]);
        if (h >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(h << 4 | lo));
          i += 2;
          continue;
        }
      }
      out.push_back(l[i]);
    }
    if (!soft && hasLF) out += hasCRLF ? "\r\n" : "\n";
  }

  std::shared_ptr<BufReader> src_;
  std::string line_;
};

class base64Writer : public OutputCloser {
 public:
  explicit base64Writer(std::shared_ptr<Output> w) : w_(std::move(w)) {}

  orvo::Error Write(std::string_view p) override {
    // Bytes left from the last call are completed first, or padding would land in mid-stream. With
    // writes of 7 and 93 bytes, the first encodes 6 and carries 1; the second takes 2 to fill the
    // carry, encodes 90 and carries 1 for Close.
    size_t i = 0;
    while (nCarry_ > 0 && nCarry_ < 3 && i < p.size()) carry_[nCarry_++] = p[i++];
    if (nCarry_ == 3) {
      group(carry_, 3);
      nCarry_ = 0;
    }
    for (; i + 3 <= p.size(); i += 3) {
      group(p.data() + i, 3);
      if (buf_.size() >= 8192)
        if (orvo::Error e = flush()) return e;
    }
    while (i < p.size()) carry_[nCarry_++] = p[i++];
    return nullptr;
  }

  orvo::Error Close() override {
    if (nCarry_ > 0) group(carry_, nCarry_);
    nCarry_ = 0;
    return flush();
  }

 private:
  void put(char c) {
    // Breaking before the 77th character, not after the 76th, leaves no CRLF behind a final full
    // line.
    if (col_ == 76) {
      buf_ += "\r\n";
      col_ = 0;
    }
    buf_.push_back(c);
    col_++;
  }

  // Takes 1 to 3 bytes as the top of a 24-bit number and cuts it into four 6-bit letters, with "="
  // for missing bytes. For "l" (0x6c) v is 0x6c0000, the letters are numbers 27 and 0, and the
  // result is "bA==".
  void group(const char* b, int n) {
    uint32_t v = static_cast<unsigned char>(b[0]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(b[1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(b[2]);
    const char* al = util::Base64Letters(util::Base64Alphabet::Std);
    put(al[v >> 18 & 63]);
    put(al[v >> 12 & 63]);
    put(n > 1 ? al[v >> 6 & 63] : '=');
    put(n > 2 ? al[v & 63] : '=');
  }

  orvo::Error flush() {
    if (buf_.empty()) return nullptr;
    orvo::Error e = w_->Write(buf_);
    // Cleared on failure as well, so the same bytes are not sent twice.
    buf_.clear();
    return e;
  }

  std::shared_ptr<Output> w_;
  char carry_[3] = {};
  int nCarry_ = 0;
  int col_ = 0;
  std::string buf_;
};

// Quoted-printable encoding: lines of at most 76 characters, the last of a
// soft-broken line being "="; line ends of the text become CRLF, blanks
// before them are encoded.
class qpWriter : public OutputCloser {
 public:
  explicit qpWriter(std::shared_ptr<Output> w) : w_(std::move(w)) {}

  orvo::Error Write(std::string_view p) override {
    for (unsigned char b : p) {
      if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\r' || b == '\n')
        literal(b);
      else
        encode(b);
      if (out_.size() >= 8192)
        if (orvo::Error e = flush()) return e;
    }
    return nullptr;
  }

  // A blank at the very end is encoded too, so it must be checked before endLine empties line_.
  orvo::Error Close() override {
    checkLastByte();
    endLine();
    return flush();
  }

 private:
  static constexpr size_t kMax = 76;

  void literal(unsigned char b) {
    if (b == '\r' || b == '\n') {
      // CRLF is one line end; so is a CR or an LF alone.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      checkLastByte();
      // Set after checkLastByte, because encode clears cr_ when it rewrites a blank.
      cr_ = b == '\r';
      line_ += "\r\n";
      endLine();
      return;
    }
    // Column 76 is reserved for the "=" of a soft break, so line_ holds at most 75 characters.
    if (line_.size() == kMax - 1) softBreak();
    line_.push_back(static_cast<char>(b));
    cr_ = false;
  }

  void encode(unsigned char b) {
    // An escape is never split over two lines: with 72 characters in line_ it still fits, from 73
    // on the line is broken first. As line_ stays within 75, the unsigned subtraction cannot wrap.
    if (kMax - 1 - line_.size() < 3) softBreak();
    line_.push_back('=');
    line_.push_back(kUpperHex[b >> 4]);
    line_.push_back(kUpperHex[b & 15]);
    cr_ = false;
  }

  // A blank at the end of a line would be lost in transport: encode it.
  void checkLastByte() {
    if (line_.empty()) return;
    unsigned char b = line_.back();
    if (b == ' ' || b == '\t') {
      line_.pop_back();
      encode(b);
    }
  }

  void softBreak() {
    line_ += "=\r\n";
    endLine();
  }

  void endLine() {
    out_ += line_;
    line_.clear();
  }

  orvo::Error flush() {
    if (out_.empty()) return nullptr;
    orvo::Error e = w_->Write(out_);
    out_.clear();
    return e;
  }

  std::shared_ptr<Output> w_;
  std::string line_, out_;
  bool cr_ = false;
};

bool isIdentity(const std::string& enc) {
  return enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary";
}

orvo::Error unhandled(std::string_view enc) {
  return orvo::NewError(fmt::format("unhandled encoding {}", util::GoQuote(enc)));
}

}  // namespace

orvo::Result<std::shared_ptr<Reader>> TransferEncodingReader(std::string_view enc,
                                                             std::shared_ptr<Reader> r) {
  std::string e = AsciiLower(enc);
  if (isIdentity(e)) return r;
  if (e == "base64") return std::make_shared<base64Reader>(std::move(r));
  if (e == "quoted-printable") {
    auto br = std::dynamic_pointer_cast<BufReader>(r);
    if (!br || br->Size() < BufReader::kDefaultSize) br = std::make_shared<BufReader>(std::move(r));
    return std::make_shared<qpReader>(std::move(br));
  }
  return orvo::Fail(unhandled(enc));
}

orvo::Result<std::shared_ptr<OutputCloser>> transferEncodingWriter(std::string_view enc,
                                                                   std::shared_ptr<Output> w) {
  std::string e = AsciiLower(enc);
  if (isIdentity(e)) return NopCloser(std::move(w));
  if (e == "base64") return std::make_shared<base64Writer>(std::move(w));
  if (e == "quoted-printable") return std::make_shared<qpWriter>(std::move(w));
  return orvo::Fail(unhandled(enc));
}

}  // namespace orvo::common::rawmessage
